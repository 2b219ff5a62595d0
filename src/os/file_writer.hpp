// A file created (or emptied) for writing, with no buffering of its own, whose failures tell a
// full drive from every other cause. Built from file_writer_posix.cpp or file_writer_win32.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace klipsor {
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
