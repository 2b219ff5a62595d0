// Fuzz target for the request path: the bytes a client sends on one connection, through the
// head's parsing, the guard and its log line, the body's length and parsing, the POST log line's
// values and the conversions of the route that the path selects, as the server runs them (no
// socket, and no route that acts: nothing is scanned, started or quit).
// Build: cmake -DKLIPSOR_FUZZ=ON with clang (see scripts/test.sh).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "os/paths.hpp"
#include "server/body_values.hpp"
#include "server/request_guard.hpp"
#include "server/request_head.hpp"
#include "server/routes_job.hpp"

namespace {
constexpr int PORT = 48213;   // the port of the seed requests

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A log line may carry a few hundred characters of client text per value, never more.
void check_log_text(std::string const& line, std::size_t values) {
    check(line.size() <= 64 + values * (klipsor::MAX_LOGGED_CHARS * 4 + 3));
}

void post_route(std::string const& target, nlohmann::ordered_json const& body) {
    using namespace klipsor;
    std::string const dir = shown(body, "dir");
    std::string const mode = shown(body, "mode");
    check_log_text("POST " + log_clip(target) + " dir=" + log_clip(dir) + " mode=" + log_clip(mode), 3);
    std::string const folder = body_text(body, "dir", "");
    check(valid_utf8(json_string(folder)));
    try {
        if (target == "/scan") {
            (void)body_real(body, "threshold", 18);
            (void)body_real(body, "bitrate", 15);
        } else if (target == "/start") {
            (void)read_start_options(body);
        }
    } catch (BadValue const&) {
        // The request ends unanswered, as the server's rule for a value that does not convert.
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace klipsor;
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    auto const end = head_end(bytes);
    if (end == std::string_view::npos || end > MAX_HEADER_BYTES) return 0;
    RequestHead const head = parse_head(bytes.substr(0, end));
    if (head.problem != RequestHead::none) return 0;
    if (!request_allowed(head.headers, PORT)) {
        check_log_text(refusal_line(head.method, head.target, head.headers), 6);
        return 0;
    }
    if (head.method != "POST") return 0;
    auto const length = body_length(header_count(head.headers, "Content-Length"),
                                    header_value(head.headers, "Content-Length"));
    if (!length) return 0;
    check(*length <= MAX_BODY_BYTES);
    std::string const body(bytes.substr(end, static_cast<std::size_t>(*length)));
    auto const parsed = parse_body(body);
    if (!parsed) return 0;
    check(parsed->is_object());
    post_route(head.target, *parsed);
    return 0;
}
