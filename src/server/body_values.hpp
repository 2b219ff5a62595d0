// Conversions of request body values shared by the routes. A value that cannot be converted
// throws BadValue, which ends the request without an answer (the server's rule for a handler
// failure); routes that must not fail that way test with the try_ forms first.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace klipsor {
struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text under key, or `fallback` when the key is absent. A value that is not a text is
// shown as its JSON form.
std::string body_text(nlohmann::ordered_json const& body, char const* key, std::string const& fallback);
// A real: a JSON number, or a text that holds a decimal number. nullopt otherwise.
std::optional<double> try_real(nlohmann::ordered_json const& v);
// A whole number: a JSON number cut toward zero (15.9 gives 15), or a text holding a whole number.
std::optional<long long> try_whole(nlohmann::ordered_json const& v);
// The truth value: false, null, 0, "", [] and {} are false, everything else true.
bool truth(nlohmann::ordered_json const& v);

// The value under key converted, `fallback` when absent; throws BadValue when it does not convert.
double body_real(nlohmann::ordered_json const& body, char const* key, double fallback);
} // namespace klipsor
