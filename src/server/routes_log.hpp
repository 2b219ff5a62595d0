// GET "/log": the whole list of the current job's entries, newest first, a page at a time.
#pragma once
#include <cstddef>
#include <string_view>

#include "server/http.hpp"

namespace klipsor {
// The target "/log" with an optional query; "/logo.png" and the like are not it.
bool is_log_target(std::string_view target);
void route_log(H& h);

inline constexpr std::size_t LOG_PAGE_DEFAULT = 200;
inline constexpr std::size_t LOG_PAGE_MAX = 1000;
struct LogPage {
    std::size_t offset = 0;
    std::size_t limit = LOG_PAGE_DEFAULT;
};
// `offset` and `limit` from the query; a value that is no whole number keeps its default, a limit
// above LOG_PAGE_MAX becomes LOG_PAGE_MAX.
LogPage read_log_page(std::string_view target);
// {"total": T, "entries": [...]}, each entry with name, status, detail, path and why.
std::string log_page_json(LogPage page);
} // namespace klipsor
