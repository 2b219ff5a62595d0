#include "server/refusal_log.hpp"

#include <mutex>

#include "core/log.hpp"

namespace klipsor {
RefusalLimiter::Decision RefusalLimiter::admit(Clock::time_point now) {
    Decision d;
    if (pending_ > 0 && now - summarised_ >= SUMMARY_EVERY) {
        d.summary = pending_;
        pending_ = 0;
        summarised_ = now;
    }
    if (!started_ || (pending_ == 0 && now - last_ >= SUMMARY_EVERY)) lines_left_ = FULL_LINES;
    started_ = true;
    last_ = now;
    if (lines_left_ > 0) {
        if (--lines_left_ == 0) summarised_ = now;
        d.full_line = true;
    } else {
        ++pending_;
    }
    return d;
}

std::uint64_t RefusalLimiter::take_pending() {
    auto const n = pending_;
    pending_ = 0;
    started_ = false;
    return n;
}

std::string refusal_summary_line(std::uint64_t count) {
    return "Отклонено ещё запросов, не записанных по отдельности: " + std::to_string(count);
}

namespace {
// A leaf lock: the decision is taken under it, the lines are written after it is released.
std::mutex LIMITER_LOCK;
RefusalLimiter LIMITER;   // guarded by LIMITER_LOCK
} // namespace

void log_refusal(std::string const& line) {
    RefusalLimiter::Decision d;
    {
        std::scoped_lock lock(LIMITER_LOCK);
        d = LIMITER.admit(RefusalLimiter::Clock::now());
    }
    if (d.summary > 0) logline(refusal_summary_line(d.summary));
    if (d.full_line) logline(line);
}

void log_refusal_summary() {
    std::uint64_t n;
    {
        std::scoped_lock lock(LIMITER_LOCK);
        n = LIMITER.take_pending();
    }
    if (n > 0) logline(refusal_summary_line(n));
}
} // namespace klipsor
