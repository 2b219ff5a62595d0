// The request body and the conversions of its values shared by the server and the routes. A value
// that cannot be converted throws BadValue, which ends the request without an answer (the
// server's rule for a handler failure); routes that must not fail that way test with the try_
// forms first.
#pragma once
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace klipsor {
struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The largest body a request may announce; the page's own bodies are a few hundred bytes.
inline constexpr unsigned long long MAX_BODY_BYTES = 1024 * 1024;
// The deepest nesting of a body value that is ever formatted or walked. Formatting recurses once
// per level, and a body of nothing but brackets would exhaust a request thread's stack.
inline constexpr std::size_t MAX_VALUE_DEPTH = 64;

// The body length a POST announces: the count of its one Content-Length header (0 when it has
// none). nullopt for a value that is not a decimal integer (digits only), for a negative one, for one above
// MAX_BODY_BYTES and for several headers: such a body is not read at all.
std::optional<unsigned long long> body_length(std::size_t header_count, std::string const& value);
// The body bytes as the routes see them: "" gives {}, text that is not JSON an empty object.
// nullopt (the request ends unanswered) for bytes that are not UTF-8 and JSON that is no object.
std::optional<nlohmann::ordered_json> parse_body(std::string const& bytes);

// A value's JSON text (5, true, null, ["a"]); nullopt when it is nested deeper than MAX_VALUE_DEPTH.
std::optional<std::string> bounded_dump(nlohmann::ordered_json const& v);

// A body value as the POST log line shows it: a string as its text, an absent key as nothing,
// any other value as its JSON text (5, true, null, ["a"]), one nested too deeply as [...] or {...}.
std::string shown(nlohmann::ordered_json const& body, char const* key);
// The text under key, or `fallback` when the key is absent. A value that is not a text is
// shown as its JSON form, and one too deeply nested for that as "" (it names no folder).
std::string body_text(nlohmann::ordered_json const& body, char const* key, std::string const& fallback);
// The folder that "dir" names: its text (as body_text), or "" (no folder) when the key is absent
// or the text holds a NUL, which every system call would take for the name's end.
std::string body_folder(nlohmann::ordered_json const& body);
// A real: a JSON number, or a text that holds a decimal number. nullopt otherwise.
std::optional<double> try_real(nlohmann::ordered_json const& v);
// A whole number: a JSON number cut toward zero (15.9 gives 15), or a text holding a whole number.
std::optional<long long> try_whole(nlohmann::ordered_json const& v);
// The truth value: false, null, 0, "", [] and {} are false, everything else true.
bool truth(nlohmann::ordered_json const& v);

// The value under key converted, `fallback` when absent; throws BadValue when it does not convert.
double body_real(nlohmann::ordered_json const& body, char const* key, double fallback);
} // namespace klipsor
