// What process.cpp shares with the platform files process_posix.cpp and process_win32.cpp; not
// part of the interface.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "os/process.hpp"

namespace klipsor {
std::string check_launch(Launch const& launch);  // "" when it can be started
std::string start_failure(std::string const& program, std::string const& reason);
// The next line of standard output: whole lines out of `buffer`, refilled by `read_chunk`
// (bytes read, or 0 once the output has ended, after which `open` turns false); a last line
// without a line end still counts.
bool next_line(std::string& buffer, bool& open, std::function<long long(char*, size_t)> const& read_chunk,
               std::string& line);
// The platform half of run_captured: both streams on pipes, read until they end or the time-out
// passes; then the child is killed and reaped and `timed_out` set. Once the child has ended,
// its streams are read for EXITED_CHILD_DRAIN more at most: a process it left behind may hold
// them open.
inline constexpr std::chrono::milliseconds EXITED_CHILD_DRAIN{1000};
void capture_child(Launch const& launch, std::chrono::milliseconds timeout, Captured& c);
} // namespace klipsor
