// The head of one request (request line and header fields): where it ends in the bytes read so
// far, its parsing, and the header lookups the guards and routes use.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klipsor {
using Headers = std::vector<std::pair<std::string, std::string>>;   // in the order received

inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

// Just past the blank line that ends the head, searching from `from` (an earlier search's
// stopping point); std::string_view::npos while the head is incomplete.
std::size_t head_end(std::string_view bytes, std::size_t from = 0);

struct RequestHead {
    enum Problem { none, unparsable, bad_transfer_encoding } problem = none;
    std::string method;
    std::string target;
    Headers headers;
};
// Parses a complete head (up to and including its blank line). Content-Length fields are taken
// as they are, without judging their values: only a request that reads a body (a POST) decides
// what a malformed length means.
RequestHead parse_head(std::string_view head);

// The first value of a header (name compared without case), "" when absent.
std::string header_value(Headers const& headers, std::string_view name);
// How many times a header occurs.
std::size_t header_count(Headers const& headers, std::string_view name);
} // namespace klipsor
