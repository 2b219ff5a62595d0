#include "server/request_guard.hpp"

#include <string_view>

#include "core/log.hpp"

namespace klipsor {
namespace {
// "scheme://authority" of an absolute URL; "" when the text is none.
std::string_view url_origin(std::string_view url) {
    auto const scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "";
    auto const end = url.find_first_of("/?#", scheme_end + 3);
    return url.substr(0, end);
}

// The header is absent, or present once with a value that `ok` accepts.
template <typename Ok>
bool absent_or(Headers const& headers, std::string_view name, Ok ok) {
    auto const n = header_count(headers, name);
    return n == 0 || (n == 1 && ok(header_value(headers, name)));
}
} // namespace

bool request_allowed(Headers const& headers, int port) {
    auto const p = std::to_string(port);
    auto const own_origin = [&](std::string_view origin) {
        return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
    };
    if (header_count(headers, "Host") != 1) return false;
    auto const host = header_value(headers, "Host");
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    return absent_or(headers, "Origin", own_origin) &&
           absent_or(headers, "Sec-Fetch-Site", [](std::string const& v) { return v == "same-origin" || v == "none"; }) &&
           absent_or(headers, "Referer", [&](std::string const& v) { return own_origin(url_origin(v)); });
}

std::string refusal_line(std::string const& method, std::string const& target, Headers const& headers) {
    std::string line = "Отклонён запрос " + log_clip(method) + " " + log_clip(target) +
                       ": Host=" + log_clip(header_value(headers, "Host")) +
                       " Origin=" + log_clip(header_value(headers, "Origin"));
    for (char const* name : {"Sec-Fetch-Site", "Referer"})
        if (header_count(headers, name) > 0) line += std::string(" ") + name + "=" + log_clip(header_value(headers, name));
    return line;
}

std::string owner_refusal_line(std::string const& method, std::string const& target, Headers const& headers,
                               SocketOwner owner) {
    return refusal_line(method, target, headers) +
           (owner == SocketOwner::other_user ? " — соединение другого пользователя" : " — владелец соединения не найден");
}
} // namespace klipsor
