/*
 * Copies, moves and removes files and directories and picks unused names. A move is first tried as
 * a rename and becomes copy, flush and delete only when the target is on another volume. Failures
 * come back as a FileResult naming the file concerned, or through an optional error string.
 */
#include "core/file_ops.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <system_error>
#include <vector>

#include "core/file_reader.hpp"
#include "core/paths.hpp"

namespace klipsor {
namespace fs = std::filesystem;

namespace {
FileResult failed(std::string const& error, std::string const& filename) { return {false, error, filename}; }
} // namespace

// Reads 1 MiB blocks at an explicit offset until a read returns 0. An existing target is
// truncated, and after a failure a partly written one stays behind for the caller to remove, as
// move_file does.
FileResult copy_content(std::string const& from, std::string const& to) {
    std::string error;
    auto in = ReadOnlyFile::open(from, &error);
    if (!in) return failed(error, from);
    std::ofstream out(to_native(to), std::ios::binary | std::ios::trunc);
    if (!out) return failed("не удалось создать файл", to);
    std::vector<char> buf(1 << 20);
    std::uint64_t offset = 0;
    while (true) {
        long long const n = in->read_at(offset, buf.data(), buf.size());
        if (n < 0) return failed(last_os_error(), from);
        if (n == 0) break;
        out.write(buf.data(), n);
        if (!out) return failed("ошибка записи (нет места на диске?)", to);
        offset += static_cast<std::uint64_t>(n);
    }
    // The stream may still hold buffered data, so a full disk can show up only at close; hence the
    // second check.
    out.close();
    if (!out) return failed("ошибка записи (нет места на диске?)", to);
    return {true, "", ""};
}

FileResult move_file(std::string const& from, std::string const& to) {
    std::error_code ec;
    fs::rename(to_native(from), to_native(to), ec);
    if (!ec) return {true, "", ""};
    // Any other rename error is final, and the source stays where it was.
    if (ec != std::errc::cross_device_link) return failed(ec.message(), from);
    // Another volume: the copy is flushed before the source goes.
    FileResult const copied = copy_content(from, to);
    if (!copied.ok) {
        // The result of this removal is ignored, so the caller gets the error of the copy.
        fs::remove(to_native(to), ec);
        return copied;
    }
    // If the flush fails, the source is kept along with the copy.
    if (!flush_file(to)) return failed("не удалось сбросить файл на диск", to);
    fs::remove(to_native(from), ec);
    if (ec) return failed(ec.message(), from);
    return {true, "", ""};
}

// Returns the created directory, or "" with the reason in error. A taken name leaves ec clear and
// leads to another random suffix, up to 50 times; the generator is per thread and needs no lock.
std::string make_unique_dir(std::string const& base, std::string const& prefix, std::string* error) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char const* const letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::error_code ec;
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::string suffix;
        for (int i = 0; i < 10; ++i) suffix += letters[rng() % 36];
        std::string const dir = join_path(base, prefix + suffix);
        if (create_private_dir(dir, ec)) return dir;
        if (ec) break;  // not merely a name that was taken
    }
    if (error) *error = ec ? ec.message() : "все имена заняты";
    return "";
}

bool remove_tree(fs::path const& dir, std::string* error) {
#ifdef _WIN32
    // Windows refuses to delete files that another process holds open, so removal is retried every
    // 20 ms for up to 2 s. Elsewhere the deadline has already come and one attempt decides.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
#else
    auto const deadline = std::chrono::steady_clock::now();
#endif
    while (true) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!ec) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = ec.message();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The number goes before the last extension: "a.tar.gz" becomes "a.tar (2).gz". A leading dot
// starts no extension, so ".cfg" becomes ".cfg (2)". Nothing is created, so the name is not
// reserved.
std::string free_name(std::string const& path) {
    std::error_code ec;
    if (!fs::exists(to_native(path), ec) && !ec) return path;
    std::string const dir = dir_name(path);
    std::string const name = base_name(path);
    auto const dot = name.rfind('.');
    std::string const stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string const ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 2;; ++n) {
        std::string const candidate = join_path(dir, stem + " (" + std::to_string(n) + ")" + ext);
        if (!fs::exists(to_native(candidate), ec) && !ec) return candidate;
    }
}
} // namespace klipsor
