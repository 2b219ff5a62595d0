#include "core/work_dirs.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "os/env.hpp"
#include "os/file_metadata.hpp"
#include "os/file_lock.hpp"
#include "os/file_ops.hpp"
#include "core/log.hpp"
#include "os/error_text.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"

namespace klipsor {
namespace fs = std::filesystem;

namespace {
std::mutex MARKS_LOCK;
std::map<std::string, std::unique_ptr<FileLock>> MARKS;  // live directory -> its held mark
bool CLOSED = false;                                      // guarded by MARKS_LOCK

// Serialises directory creation and sweeps between our instances (and between threads of one).
std::unique_ptr<FileLock> lock_work_area() {
    return FileLock::take(join_path(APPDATA, WORK_LOCK_FILE), FileLock::Wait::yes);
}

// A new private directory `prefix` + a random suffix inside `base`; "" with `error` set when none
// can be made.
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
    if (error) *error = ec ? error_text(ec) : "все имена заняты";
    return "";
}

std::uintmax_t tree_bytes(fs::path const& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            auto const n = it->file_size(size_ec);
            if (!size_ec) total += n;
        }
    }
    return total;
}

bool starts_with_any(std::string const& name, std::vector<std::string> const& prefixes) {
    for (auto const& p : prefixes)
        if (name.starts_with(p)) return true;
    return false;
}
} // namespace

std::string make_live_dir(std::string const& base, std::string const& prefix, std::string* error) {
    auto const area = lock_work_area();  // without it (no APPDATA yet) the mark alone still protects
    {
        std::scoped_lock lock(MARKS_LOCK);
        if (CLOSED) {
            if (error) *error = "программа завершает работу";
            return "";
        }
    }
    std::string const dir = make_unique_dir(base, prefix, error);
    if (dir.empty()) return "";
    std::string why;
    auto mark = FileLock::take(join_path(dir, LIVE_MARK), FileLock::Wait::no, &why);
    if (!mark) {
        std::error_code ec;
        fs::remove_all(to_native(dir), ec);
        if (error) *error = why;
        return "";
    }
    std::scoped_lock lock(MARKS_LOCK);
    MARKS[dir] = std::move(mark);
    return dir;
}

bool remove_live_dir(std::string const& dir, std::string* error) {
    if (dir.empty()) return true;
    {
        // Windows cannot delete the mark while we hold it open: released first.
        std::scoped_lock lock(MARKS_LOCK);
        MARKS.erase(dir);
    }
    std::error_code const ec = remove_tree(dir);
    if (ec && error) *error = error_text(ec);
    return !ec;
}

std::vector<std::string> close_live_dirs() {
    auto const area = lock_work_area();  // held by make_live_dir while it makes one
    std::map<std::string, std::unique_ptr<FileLock>> marks;
    {
        std::scoped_lock lock(MARKS_LOCK);
        CLOSED = true;
        marks.swap(MARKS);
    }
    std::vector<std::string> dirs;
    for (auto& [dir, mark] : marks) dirs.push_back(dir);
    return dirs;  // the marks are released here, so that Windows lets the directories go
}

void reopen_live_dirs() {
    std::scoped_lock lock(MARKS_LOCK);
    CLOSED = false;
}

bool remove_dir_until_gone(std::string const& dir, std::chrono::milliseconds patience) {
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        remove_tree(dir);
        std::error_code ec;
        bool const gone = fs::symlink_status(to_native(dir), ec).type() == fs::file_type::not_found;
        if (gone || std::chrono::steady_clock::now() >= deadline) return gone;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Swept sweep_dead_dirs(std::string const& base, std::vector<std::string> const& prefixes, bool unmarked_too) {
    Swept swept;
    std::vector<fs::path> dead;
    {
        auto const area = lock_work_area();
        std::error_code ec;
        for (fs::directory_iterator it(to_native(base), ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            // A link or junction is never ours, and its removal would empty the folder it names:
            // the Windows build's standard library sees no link in a reparse point.
            if (!it->is_directory(type_ec) || is_link(it->path())) continue;
            if (!starts_with_any(to_utf8(it->path().filename()), prefixes)) continue;
            std::string const mark_path = join_path(to_utf8(it->path()), LIVE_MARK);
            std::error_code mark_ec;
            auto const mark = fs::symlink_status(to_native(mark_path), mark_ec);
            if (mark.type() == fs::file_type::not_found) {
                if (unmarked_too) dead.push_back(it->path());
                continue;
            }
            if (mark_ec) continue;
            // Taken and at once released: the run that held it is gone, and no one enters a dead
            // directory again.
            if (FileLock::take(mark_path, FileLock::Wait::no)) dead.push_back(it->path());
        }
    }
    for (auto const& dir : dead) {
        std::uintmax_t const bytes = tree_bytes(dir);
        if (remove_tree(to_utf8(dir))) continue;  // something is left: counted next time
        ++swept.dirs;
        swept.bytes += bytes;
    }
    return swept;
}

void sweep_dead_runs() {
    Swept total;
    auto add = [&](Swept const& s) {
        total.dirs += s.dirs;
        total.bytes += s.bytes;
    };
    if (WORKBASE) add(sweep_dead_dirs(*WORKBASE, {WORK_DIR_PREFIX}, true));
    add(sweep_dead_dirs(temp_dir(), {WORK_DIR_PREFIX, SELF_TEST_DIR_PREFIX}, false));
    logline("удалены рабочие папки прошлых запусков: " + std::to_string(total.dirs) + ", " + std::to_string(total.bytes) +
            " байт");
}
} // namespace klipsor
