#include "server/body_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/numbers.hpp"
#include "os/paths.hpp"

namespace klipsor {
namespace {
// Nesting depth of a value, counted without recursion and only up to `limit` + 1.
std::size_t json_depth(nlohmann::ordered_json const& value, std::size_t limit) {
    std::vector<std::pair<nlohmann::ordered_json const*, std::size_t>> pending{{&value, 1}};
    std::size_t deepest = 0;
    while (!pending.empty()) {
        auto const [v, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > limit) break;
        if (v->is_structured())
            for (auto const& child : *v) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}
} // namespace

std::optional<unsigned long long> body_length(std::size_t header_count, std::string const& value) {
    if (header_count == 0) return 0;
    // Digits only, as the length's grammar has it: no sign, no list, no white space inside.
    bool const digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (header_count > 1 || !digits) return std::nullopt;
    auto const n = parse_integer(value);
    if (!n || *n < 0 || static_cast<unsigned long long>(*n) > MAX_BODY_BYTES) return std::nullopt;
    return static_cast<unsigned long long>(*n);
}

std::optional<nlohmann::ordered_json> parse_body(std::string const& bytes) {
    if (bytes.empty()) return nlohmann::ordered_json::object();
    if (!valid_utf8(bytes)) return std::nullopt;
    // Nothing deeper than one level past MAX_VALUE_DEPTH is built: the parser copies the members
    // of an object whenever it grows (their pairs cannot be moved), and a copy recurses once per
    // level. A member nested deeper keeps one level too many, so it still counts as too deep.
    // The callback's depth is that of the member values' own first level: 1.
    auto const not_too_deep = [](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        using E = nlohmann::ordered_json::parse_event_t;
        bool const opens = event == E::array_start || event == E::object_start;
        return !opens || depth <= static_cast<int>(MAX_VALUE_DEPTH) + 1;
    };
    auto parsed = nlohmann::ordered_json::parse(bytes, not_too_deep, false);
    if (parsed.is_discarded()) return nlohmann::ordered_json::object();
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<std::string> bounded_dump(nlohmann::ordered_json const& v) {
    if (json_depth(v, MAX_VALUE_DEPTH) > MAX_VALUE_DEPTH) return std::nullopt;
    return v.dump();
}

std::string shown(nlohmann::ordered_json const& body, char const* key) {
    auto const it = body.find(key);
    if (it == body.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    return bounded_dump(*it).value_or(it->is_array() ? "[...]" : "{...}");
}

std::string body_text(nlohmann::ordered_json const& body, char const* key, std::string const& fallback) {
    auto const it = body.find(key);
    if (it == body.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return bounded_dump(*it).value_or("");
}

std::string body_folder(nlohmann::ordered_json const& body) {
    std::string dir = body_text(body, "dir", "");
    return dir.find('\0') == std::string::npos ? dir : "";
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
