#include "server/routes_page.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "os/paths.hpp"
#include "core/settings.hpp"

namespace klipsor {
std::string HTML;

namespace {
constexpr std::string_view PAGE_TYPE = "text/html; charset=utf-8";
constexpr std::string_view LOGO_TYPE = "image/png";

// A directory opens as a stream on POSIX and reads as empty, so only a regular file counts.
std::optional<std::string> read_bytes(std::string const& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(to_native(path), ec)) return std::nullopt;
    std::ifstream in(to_native(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}
} // namespace

void route_page(H& h) { h._send(200, HTML, PAGE_TYPE); }

void route_logo(H& h) {
    // Read on every request and never cached, so a replaced logo shows at once.
    std::optional<std::string> bytes;
    try {
        bytes = read_bytes(join_path(ASSET_DIR, "logo.png"));
    } catch (...) {
        bytes.reset();
    }
    if (!bytes) return h._send(404, NOT_FOUND_BODY);
    h._send(200, *bytes, LOGO_TYPE);
}
} // namespace klipsor
