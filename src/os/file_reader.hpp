// A file opened for reading bytes at offsets, with no buffering of its own: each read_at is one
// read of the operating system. Built from file_reader_posix.cpp or file_reader_win32.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "os/error_text.hpp"  // last_os_error, which the reader's users report

namespace klipsor {
// The reason given when a path names something other than a regular file (a pipe, a device).
inline constexpr char const* NOT_A_FILE = "не обычный файл";

class ReadOnlyFile {
public:
    // Null when the path is not a regular file or cannot be opened; `error` then holds the
    // reason. Opening never waits: a named pipe or a device is refused and never read.
    static std::unique_ptr<ReadOnlyFile> open(std::string const& path, std::string* error = nullptr);
    // Takes over a descriptor or HANDLE of a regular file opened for reading elsewhere in this layer.
    static std::unique_ptr<ReadOnlyFile> adopt(std::intptr_t handle) {
        return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(handle));
    }
    std::intptr_t native_handle() const { return handle_; }
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile const&) = delete;
    ReadOnlyFile& operator=(ReadOnlyFile const&) = delete;

    // The size of the open file; false when it cannot be asked.
    bool size(std::uint64_t& out) const;
    // Reads up to n bytes at offset; returns how many came back (fewer near the end, 0 past it),
    // or -1 when the read failed.
    long long read_at(std::uint64_t offset, void* buf, std::size_t n);
    // How many reads this file has made, and all files of the process together (for the
    // benchmark's count).
    unsigned reads() const { return reads_; }
    static std::uint64_t total_reads();

private:
    explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
    void count_read();       // file_reader.cpp: this file's count and the process-wide one
    std::intptr_t handle_;   // a file descriptor or a HANDLE
    unsigned reads_ = 0;
};
} // namespace klipsor
