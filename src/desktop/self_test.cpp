/*
 * Runs the installation checks in a fixed order, gathers the findings in one Report, and turns
 * that into a JSON file and an exit status. A check that finds a fault leaves its flag false and
 * the next one still runs; one that throws ends the run, and the flags not reached yet stay false.
 * The report is written in both cases, because the exception is caught between the checks and the
 * writing.
 */
#include "desktop/self_test.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "os/env.hpp"
#include "os/file_ops.hpp"
#include "core/json_writer.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "core/tools.hpp"
#include "core/work_dirs.hpp"
#include "desktop/folder_picker.hpp"
#include "media/mp4_reader.hpp"

namespace klipsor {
namespace {
namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char const* PLATFORM = "win32";
#else
constexpr char const* PLATFORM = "linux";
#endif

constexpr auto VERSION_TIMEOUT = std::chrono::seconds(30);
constexpr auto CLIP_TIMEOUT = std::chrono::seconds(60);

struct Report {
    bool ok = false;
    bool ffmpeg = false;
    bool ffprobe = false;
    bool assets = false;
    bool encode = false;
    bool folder_picker = false;
    std::optional<std::string> error;
};

// A failure that stops the remaining checks; its text becomes the report's "error".
struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The error_code form makes a missing or unreachable path answer false instead of throwing, so the
// remaining checks still run.
bool regular_file(std::string const& path) {
    std::error_code ec;
    return fs::is_regular_file(to_native(path), ec);
}

// The version query; a tool that starts and ends with any status is an answer, not a failure.
bool tool_answers(std::string const& tool) {
    Captured const c = version_query(tool, VERSION_TIMEOUT);
    // The throw skips what follows: when ffmpeg cannot be run, the ffprobe and encode flags stay
    // false without having been tried.
    if (!c.ran) throw CheckFailed(c.timed_out ? tool + ": " + c.error : c.error);
    return c.exit_status == 0;
}

std::string make_temp_dir() {
    std::string const base = temp_dir();
    std::string error;
    std::string const dir = make_live_dir(base, SELF_TEST_DIR_PREFIX, &error);
    if (dir.empty()) throw CheckFailed("не удалось создать временную папку в " + base + ": " + error);
    return dir;
}

// The test clip, made and measured in a directory of its own that is removed on every way out;
// a removal that fails is a failure of the check even when the clip was fine.
bool clip_encodes() {
    std::string const dir = make_temp_dir();
    bool passed = false;
    // Held back rather than thrown at once, so that the directory is removed first.
    std::optional<std::string> failure;
    try {
        std::string const sample = join_path(dir, "sample.mp4");
        Captured const c = test_clip_run(sample, CLIP_TIMEOUT);
        if (!c.ran) {
            failure = c.timed_out ? FFMPEG + ": " + c.error : c.error;
        } else {
            FileInfo const info = file_info(sample);
            // The clip should last one second, and 0.2 s either way is accepted: 1.04 passes, 0.5
            // gives false without an error text.
            passed = c.exit_status == 0 && info.size > 0 && info.duration >= 0.8 && info.duration <= 1.2;
        }
    } catch (std::exception const& e) {
        failure = e.what();
    }
    std::string removal_error;
    bool const removed = remove_live_dir(dir, &removal_error);
    // The clip's own failure comes first; when the removal fails as well, only the clip's is
    // reported.
    if (failure) throw CheckFailed(*failure);
    if (!removed) throw CheckFailed("не удалось удалить временную папку " + dir + ": " + removal_error);
    return passed;
}

void run_checks(Report& r, bool (*folder_picker_check)()) {
    std::string const page = join_path(ASSET_DIR, "klipsor_ui.html");
    std::string const logo = join_path(ASSET_DIR, "logo.png");
    r.assets = regular_file(page) && regular_file(logo);
    // Stands before the tool checks, which can throw, so its finding reaches the report even when
    // a tool is missing.
    r.folder_picker = folder_picker_check();
    r.ffmpeg = tool_answers(FFMPEG);
    r.ffprobe = tool_answers(FFPROBE);
    r.encode = clip_encodes();
    r.ok = r.ffmpeg && r.ffprobe && r.assets && r.encode && r.folder_picker;
}

std::string report_text(Report const& r) {
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // The second of each pair is finished JSON text: bare true or false, or a string already
    // quoted by json_string.
    std::vector<std::pair<std::string, std::string>> members = {
        {"ok", b(r.ok)},
        {"platform", json_string(PLATFORM)},
        {"ffmpeg", b(r.ffmpeg)},
        {"ffprobe", b(r.ffprobe)},
        {"assets", b(r.assets)},
        {"encode", b(r.encode)},
        {"folder_picker", b(r.folder_picker)},
    };
    // Present only after an exception. A report with "ok" false and no "error" means that a check
    // ran and its flag is false.
    if (r.error) members.emplace_back("error", json_string(*r.error));
    std::string text = std::string("{") + TEXT_LINE_END;
    for (size_t i = 0; i < members.size(); ++i) {
        text += "  " + json_string(members[i].first) + ": " + members[i].second;
        if (i + 1 < members.size()) text += ",";
        text += TEXT_LINE_END;
    }
    return text + "}";
}

// "" when written, else the reason.
std::string write_report(std::string const& path, std::string const& text) {
    if (path.empty()) return "путь к отчёту пуст";
    // Binary mode writes the line ends exactly as report_text built them.
    std::ofstream out(to_native(path), std::ios::binary | std::ios::trunc);
    if (!out) return "файл не открывается для записи";
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Tested after close, because buffered bytes may reach the disk only then, and a full disk
    // would go unnoticed before.
    if (!out) return "запись не удалась";
    return "";
}
} // namespace

int run_self_test(std::string const& report_path) { return run_self_test(report_path, native_folder_picker_available); }

int run_self_test(std::string const& report_path, bool (*folder_picker_check)()) {
    Report r;
    try {
        run_checks(r, folder_picker_check);
    } catch (std::exception const& e) {
        r.ok = false;
        // Exception texts may carry bytes that are not UTF-8, which would make the JSON invalid.
        r.error = drop_invalid_utf8(e.what());
    }
    std::string const failure = write_report(report_path, report_text(r));
    if (!failure.empty()) {
        std::cerr << "Клипсор: не удалось записать отчёт самотеста «" << report_path << "»: " << failure << std::endl;
        // Takes precedence over the outcome of the checks, since nobody could read that outcome.
        return 2;
    }
    return r.ok ? 0 : 1;
}
} // namespace klipsor
