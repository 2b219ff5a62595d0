// Number text forms and rounding shared by every place that shows or rounds a number.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace klipsor {
// The n-place decimal nearest to the exact value of x, an exact tie going to the even digit
// (0.125 -> 0.12, 0.375 -> 0.38, 2.675 -> 2.67), read back as a double.
double round_places(double x, int places);
// printf "%.nf" text of x, rounded the same way (locale-free).
std::string fixed(double x, int places);
// The shortest text that reads back to x, fixed notation for decimal exponents -4..15 and
// scientific otherwise ("1e+16", "1e-05"), always with a fraction or an exponent ("0.0", "-0.0").
std::string shortest_real(double x);
// Decimal integer / real parsing of a whole text (white space around it allowed); nullopt if not.
std::optional<long long> parse_integer(std::string_view text);
std::optional<double> parse_real(std::string_view text);
// "True" / "False", as the log lines write flags.
inline char const* py_bool(bool b) { return b ? "True" : "False"; }
} // namespace klipsor
