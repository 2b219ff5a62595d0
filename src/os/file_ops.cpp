#include "os/file_ops.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <system_error>
#include <vector>

#include "os/file_io.hpp"
#include "os/file_metadata.hpp"
#include "os/tree_files.hpp"
#include "os/error_text.hpp"
#include "os/paths.hpp"

namespace klipsor {
namespace fs = std::filesystem;

namespace {
FileResult failed(std::string const& error, std::string const& filename, bool no_space = false) {
    return {false, error, filename, no_space};
}
} // namespace

FileResult copy_content(std::string const& from, std::string const& to) {
    std::string error;
    auto in = ReadOnlyFile::open(from, &error);
    if (!in) return failed(error, from);
    return copy_content(*in, from, to);
}

FileResult copy_content(ReadOnlyFile& in, std::string const& from, std::string const& to) {
    WriteFailure wf;
    auto out = NewFile::create(to, &wf);
    if (!out) return failed("не удалось создать файл: " + wf.error, to, wf.no_space);
    FileResult const copied = copy_content(in, from, *out, to);
    if (!copied.ok) return copied;
    if (!out->close(&wf)) return failed(wf.error, to, wf.no_space);
    return {true, "", ""};
}

FileResult copy_content(ReadOnlyFile& in, std::string const& from, NewFile& out, std::string const& to) {
    WriteFailure wf;
    std::vector<char> buf(1 << 20);
    std::uint64_t offset = 0;
    while (true) {
        long long const n = in.read_at(offset, buf.data(), buf.size());
        if (n < 0) return failed(last_os_error(), from);
        if (n == 0) break;
        if (!out.write_all(buf.data(), static_cast<size_t>(n), &wf)) return failed(wf.error, to, wf.no_space);
        offset += static_cast<std::uint64_t>(n);
    }
    return {true, "", ""};
}

FileResult move_file(std::string const& from, std::string const& to) {
    std::string error;
    Renamed const renamed = rename_on_volume(from, to, &error);
    if (renamed == Renamed::done) return {true, "", ""};
    if (renamed == Renamed::failed) return failed(error, from);
    std::error_code ec;
    // Another volume: the copy is flushed before the source goes.
    FileResult const copied = copy_content(from, to);
    if (!copied.ok) {
        fs::remove(to_native(to), ec);
        return copied;
    }
    if (!flush_file(to)) return failed("не удалось сбросить файл на диск", to);
    fs::remove(to_native(from), ec);
    if (ec) return failed(error_text(ec), from);
    return {true, "", ""};
}

std::string free_name(std::string const& path, std::string* error) {
    // A name is free only when the file system says plainly that nothing is there; any other
    // answer (no access, a name too long) ends the search at once.
    auto const is_free = [error](std::string const& candidate) {
        std::error_code ec;
        // Windows answers "not found" for a name longer than any it can hold.
        if (!name_fits(dir_name(candidate), base_name(candidate))) ec = std::make_error_code(std::errc::filename_too_long);
        bool const there = !ec && fs::exists(to_native(candidate), ec);
        if (ec && error) *error = error_text(ec) + ": " + candidate;
        return ec ? std::optional<bool>() : std::optional<bool>(!there);
    };
    auto const free = is_free(path);
    if (!free) return "";
    if (*free) return path;
    std::string const dir = dir_name(path);
    std::string const name = base_name(path);
    auto const dot = name.rfind('.');
    std::string const stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string const ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 2; n <= FREE_NAME_TRIES; ++n) {
        std::string const candidate = join_path(dir, stem + " (" + std::to_string(n) + ")" + ext);
        auto const candidate_free = is_free(candidate);
        if (!candidate_free) return "";
        if (*candidate_free) return candidate;
    }
    if (error) *error = "все имена заняты: " + path;
    return "";
}

namespace {
// The Windows build's standard library takes a reparse point for what it names, and its
// remove_all would empty a folder that a link inside the tree leads to; so the walk is ours.
// The first failure is kept, and the rest of the tree is still removed.
void remove_entry(fs::path const& p, std::error_code& first) {
    auto const keep = [&](std::error_code const& ec) {
        if (ec && !first) first = ec;
    };
    if (is_link(p)) return keep(remove_link_itself(to_utf8(p)));
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        std::vector<fs::path> children;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
        keep(ec);
        for (auto const& child : children) remove_entry(child, first);
    }
    ec.clear();
    fs::remove(p, ec);
    keep(ec);
}
} // namespace

std::error_code remove_tree(std::string const& dir) {
    // A child that has just ended can keep a file of the tree open for a moment on Windows, so
    // the removal is retried there for a while; POSIX removes open files at once.
#ifdef _WIN32
    constexpr auto retry_for = std::chrono::seconds(2);
#else
    constexpr auto retry_for = std::chrono::seconds(0);
#endif
    auto const deadline = std::chrono::steady_clock::now() + retry_for;
    std::error_code ec;
    if (dir.empty()) return ec;
    while (true) {
        ec.clear();
        remove_entry(to_native(dir), ec);
        if (!ec || std::chrono::steady_clock::now() >= deadline) return ec;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
} // namespace klipsor
