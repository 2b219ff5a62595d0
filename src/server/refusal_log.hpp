// How refused requests reach the diagnostic log: a page of another site, or another user's
// program, can send refused requests without end, and a line for each would fill the disk. The
// first lines of a flood are written in full, the rest counted in one summary line a minute.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace klipsor {
// The rate rule on its own, with the time given by the caller.
class RefusalLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int FULL_LINES = 20;   // lines written in full at the start of a flood
    static constexpr auto SUMMARY_EVERY = std::chrono::minutes(1);

    struct Decision {
        std::uint64_t summary = 0;   // > 0: first write the summary line of this many refusals
        bool full_line = false;      // then write the refusal's own line
    };
    // One refusal at `now`. A flood ends after SUMMARY_EVERY without any refusal: the next one
    // is written in full again.
    Decision admit(Clock::time_point now);
    // The refusals counted and not yet summarised, now taken out of the count; the flood is
    // over, and the next refusal is written in full.
    std::uint64_t take_pending();

private:
    int lines_left_ = FULL_LINES;
    std::uint64_t pending_ = 0;
    bool started_ = false;
    Clock::time_point last_{};            // the latest refusal
    Clock::time_point summarised_{};      // when the count last started from 0
};

// Logs the refusal line `line`, or counts it, under one limiter for the whole program.
void log_refusal(std::string const& line);
// Writes the summary of refusals counted and not yet summarised, if any, and ends the flood (at
// the server's end).
void log_refusal_summary();
// The summary line's text.
std::string refusal_summary_line(std::uint64_t count);
} // namespace klipsor
