// The program's start-up sequence and lifetime: the page, the port, the server, the start and
// tool lines, then window or browser mode.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace klipsor {
// A start-up failure: what failed (`what()`) and what the user can do about it.
class StartupFailure : public std::runtime_error {
public:
    StartupFailure(std::string const& what, std::string advice) : std::runtime_error(what), advice(std::move(advice)) {}
    std::string advice;
};
// The text a user is shown for a failure that ended the start-up (any exception: a StartupFailure
// brings its advice).
std::string startup_failure_text(std::exception const& e);
// Shows that text where the user will see it: standard error on Linux, a message box on Windows
// when the process has an interactive desktop (never on a desktop nobody looks at, where the box
// would keep the process from ending). startup_failure_posix.cpp / startup_failure_win32.cpp.
void tell_startup_failure(std::string const& text);

// How long a second start waits for an instance that holds the lock but has not yet published a
// live address (it is itself starting).
inline constexpr std::chrono::seconds INSTANCE_WAIT{20};

// settle_settings, whose failure (no data directory) becomes a StartupFailure that says what to do.
void settle_start_settings(std::string const& program_path);

// Runs the whole program after the settings are settled; `args` are the arguments after the
// program name, as UTF-8. Returns the exit status. Start-up failures throw std::runtime_error.
int run_app(std::vector<std::string> const& args);

// The report path of the first argument beginning "--self-test=" (everything after its "=").
std::optional<std::string> self_test_switch(std::vector<std::string> const& args);
// The control page file as text: valid UTF-8 required, CR LF and lone CR turned into LF.
std::string read_page(std::string const& path);
// KL_PORT when set and not 0, else a free port. Throws a StartupFailure when KL_PORT is no decimal
// integer or out of the ports' range.
long choose_port();
// A TCP port that was free on 127.0.0.1 a moment ago (bind to port 0, read, close).
uint16_t free_port();
// The tool version check of start-up: one log line per tool, the probe program first.
void log_tool_versions();
} // namespace klipsor
