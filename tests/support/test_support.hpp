// Shared test helpers: a fresh temporary folder per test, waiting for a condition, helper paths.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace klipsor::test {
// Paths of the helper child program and of the program, from the build.
std::string child_path();
std::string program_path();
std::string build_dir();

// Settles the settings from the real environment as the program does, with the diagnostic log
// off. Runs once before every test suite, after TMPDIR (TMP, TEMP, LOCALAPPDATA on Windows) has
// been pointed at a fresh private folder of this run; tests that change settings call it again.
void settle_for_tests();

// Polls `cond` every 10 ms until it holds or `timeout` passes.
bool wait_until(std::function<bool()> const& cond, std::chrono::milliseconds timeout);

#ifndef _WIN32
// Makes a named pipe at `fifo` and runs `fn` on a thread of its own; true when `fn` returns
// within `timeout` without anyone writing to the pipe. When it does not, the pipe is opened for
// writing until `fn` has returned, so that a failing test still ends.
bool returns_beside_fifo(std::string const& fifo, std::function<void()> const& fn, std::chrono::milliseconds timeout);
#endif

// `base` joined with a relative path written with "/" (each part joined with the platform's separator).
std::string nested(std::string const& base, std::string const& rel);

// Reads / writes a whole file as bytes (UTF-8 path).
std::string read_file(std::string const& path);
void write_file(std::string const& path, std::string const& bytes);

// Sends raw request bytes to 127.0.0.1:port and returns everything the server sent until it
// closed the connection (or `timeout` passed). "" when the connection could not be made.
std::string http_exchange(int port, std::string const& request, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// A GET of `target` with a proper Host header; returns the whole response.
std::string http_get(int port, std::string const& target);
// A POST of a JSON body with a proper Host header; returns the whole response.
std::string http_post(int port, std::string const& target, std::string const& body);
// The body of a response (after the blank line).
std::string http_body(std::string const& response);

// A fresh folder below the system temporary directory for every test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir;   // UTF-8 path of the folder
    std::string path(std::string const& name) const;  // dir joined with name
};
} // namespace klipsor::test
