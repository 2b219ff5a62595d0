// Files opened for bytes, with no buffering of their own: a regular file read at offsets, where
// each read_at is one read of the operating system (ReadOnlyFile); a file created (or emptied)
// for writing, whose failures tell a full drive from every other cause (NewFile); and one append
// to a file (append_to_file). Built from file_io.cpp with file_io_posix.cpp or file_io_win32.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "os/error_text.hpp"  // last_os_error, which the users of these files report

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
    void count_read();       // file_io.cpp: this file's count and the process-wide one
    std::intptr_t handle_;   // a file descriptor or a HANDLE
    unsigned reads_ = 0;
};

struct WriteFailure {
    std::string error;      // the failure's description
    bool no_space = false;  // the drive, or the user's share of it, is full
};

class NewFile {
public:
    // Null when the file cannot be created; `failure` then holds the reason.
    static std::unique_ptr<NewFile> create(std::string const& path, WriteFailure* failure);
    // Takes over a descriptor or HANDLE of a file created for writing elsewhere in this layer.
    static std::unique_ptr<NewFile> adopt(std::intptr_t handle) { return std::unique_ptr<NewFile>(new NewFile(handle)); }
    std::intptr_t native_handle() const { return handle_; }
    ~NewFile();  // closes the file when close() was not called
    NewFile(NewFile const&) = delete;
    NewFile& operator=(NewFile const&) = delete;

    // Writes all n bytes, or returns false with `failure` set.
    [[nodiscard]] bool write_all(void const* data, std::size_t n, WriteFailure* failure);
    // False with `failure` set when the system reports a failure of the writes only now.
    [[nodiscard]] bool close(WriteFailure* failure);

private:
    explicit NewFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;  // a file descriptor or a HANDLE
    bool open_ = true;
};

// One append of `bytes` to the file at `path`, created when missing (opened, written, closed;
// false on any failure). Lines of different threads never overwrite each other. On POSIX a new
// file is readable by the user only, and a link at `path` is never followed.
bool append_to_file(std::string const& path, std::string const& bytes);
} // namespace klipsor
