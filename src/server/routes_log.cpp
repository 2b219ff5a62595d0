#include "server/routes_log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/job_state.hpp"
#include "core/json_writer.hpp"

namespace klipsor {
namespace {
std::string_view query_of(std::string_view target) {
    auto const q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// A whole number of digits only; anything else (a sign, a fraction, an overflow) is no value.
std::optional<std::size_t> count_value(std::string_view text) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return static_cast<std::size_t>(std::stoull(std::string(text)));
}
} // namespace

bool is_log_target(std::string_view target) { return target == "/log" || target.starts_with("/log?"); }

LogPage read_log_page(std::string_view target) {
    LogPage page;
    std::string_view rest = query_of(target);
    while (!rest.empty()) {
        auto const amp = rest.find('&');
        std::string_view const pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        auto const eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        auto const value = count_value(pair.substr(eq + 1));
        if (!value) continue;
        if (pair.substr(0, eq) == "offset") page.offset = *value;
        else if (pair.substr(0, eq) == "limit") page.limit = std::min(*value, LOG_PAGE_MAX);
    }
    return page;
}

std::string log_page_json(LogPage page) {
    std::vector<LogEntry> entries;
    std::size_t total = 0;
    {
        // Only the page is copied under the lock; the text is written after it.
        std::scoped_lock lock(LOCK);
        total = STATE.log.size();
        auto const from = std::min(page.offset, total);
        auto const to = from + std::min(page.limit, total - from);
        entries.assign(STATE.log.begin() + static_cast<std::ptrdiff_t>(from), STATE.log.begin() + static_cast<std::ptrdiff_t>(to));
    }
    std::string list = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        LogEntry const& e = entries[i];
        if (i) list += ", ";
        list += JsonObject().add("name", e.name).add("status", e.status).add("detail", e.detail).add("path", e.path).add("why", e.why).str();
    }
    list += "]";
    return JsonObject().add("total", static_cast<unsigned long long>(total)).add_raw("entries", list).str();
}

void route_log(H& h) { h._send(200, log_page_json(read_log_page(h.path))); }
} // namespace klipsor
