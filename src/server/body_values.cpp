#include "server/body_values.hpp"

#include <cmath>
#include <limits>

#include "core/numbers.hpp"

namespace klipsor {
std::string body_text(nlohmann::ordered_json const& body, char const* key, std::string const& fallback) {
    auto const it = body.find(key);
    if (it == body.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::optional<double> try_real(nlohmann::ordered_json const& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return parse_real(v.get<std::string>());
    return std::nullopt;
}

std::optional<long long> try_whole(nlohmann::ordered_json const& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double const d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (v.is_string()) return parse_integer(v.get<std::string>());
    return std::nullopt;
}

bool truth(nlohmann::ordered_json const& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<std::string const&>().empty();
    return !v.empty();  // a list or an object
}

double body_real(nlohmann::ordered_json const& body, char const* key, double fallback) {
    auto const it = body.find(key);
    if (it == body.end()) return fallback;
    auto const v = try_real(*it);
    if (!v) throw BadValue(std::string("не число: ") + key);
    return *v;
}
} // namespace klipsor
