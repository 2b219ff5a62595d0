/*
 * Sets up a private copy of the program for each test and builds the environment that keeps its
 * files in the test's folder. SetUp lays out the copy, env() describes the surroundings, and
 * start() launches the copy with them. A test can change the page or the map in between without
 * touching the build folder.
 */
#include "program_fixture.hpp"

#include <filesystem>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"

namespace klipsor::test {
void ProgramTest::SetUp() {
    TempDirTest::SetUp();
    std::string const bin = path("bin");
    // Creates bin and assets together; the copies and page() below need both to exist.
    std::filesystem::create_directories(to_native(join_path(bin, "assets")));
    program = join_path(bin, base_name(program_path()));
    std::filesystem::copy_file(to_native(program_path()), to_native(program));
    std::filesystem::copy_file(to_native(join_path(join_path(build_dir(), "assets"), "logo.png")),
                               to_native(join_path(join_path(bin, "assets"), "logo.png")));
    // The page mixes CRLF, a lone CR and a lone LF, and write_file's binary mode keeps each as it
    // is.
    page("<!DOCTYPE html>\r\n<title>Клипсор</title>\r\nстрока\rконец\n");
    log_path = path("server.log");
}

void ProgramTest::page(std::string const& bytes) {
    write_file(join_path(join_path(path("bin"), "assets"), "klipsor_ui.html"), bytes);
}

std::string ProgramTest::log() const { return read_file(log_path); }

// Reads the whole log anew on each call, so it can be polled while the program runs.
bool ProgramTest::log_has(std::string const& text) const { return log().find(text) != std::string::npos; }

std::map<std::string, std::string> ProgramTest::env(std::string const& port) const {
    std::map<std::string, std::string> e = {
        {"KL_LOG", log_path},
        {"KL_PORT", port},
        // No browser exists under these bases, and no desktop opener is found on PATH.
        {"ProgramFiles", path("none")}, {"ProgramFiles(x86)", path("none")},
        {"LOCALAPPDATA", path("appdata")}, {"TMPDIR", dir},
        // No display: these tests are about browser mode, also on a desktop with one.
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
    };
    if (!IS_WINDOWS) e["PATH"] = path("empty-path");
    // Absolute tool paths, since PATH no longer finds them.
    e["FFMPEG_BIN"] = env_get("KL_TEST_FFMPEG").value_or(IS_WINDOWS ? FFMPEG : "/usr/bin/ffmpeg");
    e["FFPROBE_BIN"] = env_get("KL_TEST_FFPROBE").value_or(IS_WINDOWS ? FFPROBE : "/usr/bin/ffprobe");
    return e;
}

std::unique_ptr<Process> ProgramTest::start(std::map<std::string, std::string> const& e, std::vector<std::string> args) {
    Launch l;
    l.argv = {program};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.env_set = e;
    return Process::start(l);
}

// Has to agree with env(): the base lies under its LOCALAPPDATA on Windows and under its TMPDIR
// elsewhere.
std::string ProgramTest::work_base() const {
    return join_path(IS_WINDOWS ? join_path(path("appdata"), "Клипсор") : join_path(dir, "klipsor-windows-dev"), "work");
}
} // namespace klipsor::test
