/*
 * Holds the steps of starting and reading a child that need no system call: checking a launch,
 * wording failures and splitting output into lines. run_captured lets nothing reach capture_child,
 * which does the platform's work, until check_launch has returned an empty text.
 */
#include "os/process.hpp"

#include "os/process_shared.hpp"

namespace klipsor {
void (*CHILD_CREATED_PROBE)(std::vector<std::string> const& argv) = nullptr;
unsigned long (*CHILD_CREATION_FAILURE_PROBE)() = nullptr;

namespace {
// Whole seconds are given in seconds, the rest in milliseconds: 2000 gives "2 с", 1500 gives "1500
// мс".
std::string timeout_text(std::chrono::milliseconds timeout) {
    auto const ms = timeout.count();
    if (ms % 1000 == 0) return "превышено время ожидания (" + std::to_string(ms / 1000) + " с)";
    return "превышено время ожидания (" + std::to_string(ms) + " мс)";
}
} // namespace

std::string check_launch(Launch const& launch) {
    if (launch.argv.empty() || launch.argv[0].empty()) return "не задана программа для запуска";
    // A NUL byte would silently cut an argument or a variable short in the native call.
    for (auto const& a : launch.argv)
        if (a.find('\0') != std::string::npos) return "аргумент содержит нулевой символ";
    // The length 2 keeps the NUL in the search set; without it the string would end after "=".
    for (auto const& [name, value] : launch.env_set)
        if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos)
            return "недопустимая переменная окружения: " + name;
    if (launch.stderr_path.find('\0') != std::string::npos) return "путь содержит нулевой символ";
    return "";
}

std::string start_failure(std::string const& program, std::string const& reason) {
    return "не удалось запустить " + program + ": " + reason;
}

// Bytes after the returned line stay in `buffer`, so the caller passes the same `buffer` and
// `open` each time. Input "a\r\nb" yields "a", then "b", then false.
bool next_line(std::string& buffer, bool& open, std::function<long long(char*, size_t)> const& read_chunk,
               std::string& line) {
    while (true) {
        if (auto const nl = buffer.find('\n'); nl != std::string::npos) {
            size_t end = nl;
            if (end > 0 && buffer[end - 1] == '\r') --end;
            line.assign(buffer, 0, end);
            buffer.erase(0, nl + 1);
            return true;
        }
        if (!open) {
            if (buffer.empty()) return false;
            buffer += '\n';  // the last line had no line end
            continue;
        }
        char chunk[4096];
        long long const got = read_chunk(chunk, sizeof chunk);
        // A read error counts as the end, so buffered text still comes out as a last line.
        if (got <= 0) open = false;
        else buffer.append(chunk, static_cast<size_t>(got));
    }
}

Captured run_captured(Launch const& launch, std::chrono::milliseconds timeout) {
    Captured c;
    if (auto const bad = check_launch(launch); !bad.empty()) {
        c.error = bad;
        return c;
    }
    capture_child(launch, timeout, c);
    // Output already captured stays in `c` beside the error.
    if (c.timed_out) {
        c.ran = false;
        c.error = timeout_text(timeout);
    }
    return c;
}
} // namespace klipsor
