// The program's start-up sequence and lifetime: the page, the port, the server, the start and
// tool lines, then window or browser mode.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klipsor {
// Runs the whole program after the settings are settled; `args` are the arguments after the
// program name, as UTF-8. Returns the exit status. Start-up failures throw std::runtime_error.
int run_app(std::vector<std::string> const& args);

// The report path of the first argument beginning "--self-test=" (everything after its "=").
std::optional<std::string> self_test_switch(std::vector<std::string> const& args);
// The control page file as text: valid UTF-8 required, CR LF and lone CR turned into LF.
std::string read_page(std::string const& path);
// KL_PORT when set and not 0, else a free port. Throws when KL_PORT is no decimal integer.
long choose_port();
// A TCP port that was free on 127.0.0.1 a moment ago (bind to port 0, read, close).
uint16_t free_port();
// The tool version check of start-up: one log line per tool, the probe program first.
void log_tool_versions();
} // namespace klipsor
