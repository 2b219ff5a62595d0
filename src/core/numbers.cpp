/*
 * Converts between numbers and text without depending on the locale, using std::to_chars and
 * std::from_chars. Rounding goes through decimal text: round_places reads back what fixed wrote,
 * so a shown and a stored rounding agree. shortest_real takes the shortest scientific form apart
 * and lays its digits out again, and the two parsers accept a text only when all of it is a
 * number.
 */
#include "core/numbers.hpp"

#include "os/paths.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace klipsor {

// std::to_chars with a precision is exact: it rounds the exact binary value, and an exact tie
// goes to the even digit, on both builds (the same libstdc++ code).
std::string fixed(double x, int places) {
    // The largest double has 309 digits before the point; with sign and point, 89 places still
    // fit.
    char buf[400];
    auto const r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, places);
    return std::string(buf, r.ptr);
}

// Scaling by a power of ten would round twice: 2.675 is stored slightly below its name, yet times
// 100 it gives exactly 267.5 and would go up to 2.68. NaN and infinities are returned unchanged.
double round_places(double x, int places) {
    if (!std::isfinite(x)) return x;
    std::string const text = fixed(x, places);
    double out = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

std::string shortest_real(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto const r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, r.ptr);  // d[.ddd]e[+-]XX, the shortest digits that read back to x
    auto const e = sci.find('e');
    int const exp10 = std::atoi(sci.c_str() + e + 1);
    std::string mantissa = sci.substr(0, e);
    bool const negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    // The sign is taken from the text, so negative zero keeps it.
    std::string out = negative ? "-" : "";
    size_t const n = digits.size();
    if (exp10 >= -4 && exp10 < 16) {
        if (exp10 < 0) {
            // 0.00012 arrives as digits "12" with exponent -4: three zeros go after the point.
            out.append("0.").append(static_cast<size_t>(-exp10 - 1), '0').append(digits);
        } else if (n <= static_cast<size_t>(exp10) + 1) {
            // 100 arrives as "1" with exponent 2: two zeros and ".0" are added.
            out.append(digits).append(static_cast<size_t>(exp10) + 1 - n, '0').append(".0");
        } else {
            // 1234.5 arrives as "12345" with exponent 3, so the point goes after four digits.
            size_t const point = static_cast<size_t>(exp10) + 1;
            out.append(digits, 0, point).append(".").append(digits, point, std::string::npos);
        }
        return out;
    }
    out.append(digits, 0, 1);
    if (n > 1) out.append(".").append(digits, 1, std::string::npos);
    char expbuf[16];
    std::snprintf(expbuf, sizeof expbuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return out + expbuf;
}

std::optional<long long> parse_integer(std::string_view whole) {
    std::string const trimmed = trim_space(whole);
    std::string_view text = trimmed;
    // from_chars takes a leading minus but no plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long v = 0;
    auto const r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Checking the end pointer refuses "12abc" and "12.0"; a value beyond long long sets r.ec and
    // is refused too.
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// Exponents are accepted, and so are the words "inf" and "nan", so a result need not be finite.
std::optional<double> parse_real(std::string_view whole) {
    std::string const trimmed = trim_space(whole);
    std::string_view text = trimmed;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0.0;
    auto const r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}
} // namespace klipsor
