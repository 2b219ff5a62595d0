/*
 * Checks the bridge between the page and the native window: folders dropped on the window and the
 * folder dialog. The fixture replaces the operations in SHELL_OPS with recorders, then binds the
 * native events, which hands it the drop handler. Tests call that handler with made-up events, or
 * call pick_folder on a DesktopApi, and look at the recorded scripts, dialog starts and log text.
 * No real window or dialog is involved. SHELL_OPS, WINDOW_SHELL and KL_LOG are globals, saved
 * before each test and restored after it.
 */
#include "desktop/desktop_api.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
using Json = nlohmann::ordered_json;

// The shell's operations replaced by recorders; a stand-in window that is only ever compared.
class Bridge : public test::TempDirTest {
protected:
    int window_token = 0;
    // The address of an int serves as a unique window handle. It must never be dereferenced, as no
    // ShellWindow lives there.
    ShellWindow* const window = reinterpret_cast<ShellWindow*>(&window_token);
    std::vector<std::pair<ShellWindow*, std::string>> scripts;
    DropHandler drop;                        // what bind_native_events registered
    ShellWindow* drop_window = nullptr;
    std::vector<std::string> dialog_starts;
    // The default answer has no chosen paths, which stands for a cancelled dialog.
    FolderChoice dialog_answer;
    bool dialog_throws = false;

    ShellOps saved_ops;
    bool saved_shell = false;
    std::string saved_log;

    void SetUp() override {
        TempDirTest::SetUp();
        saved_ops = SHELL_OPS;
        saved_shell = WINDOW_SHELL;
        saved_log = KL_LOG;
        KL_LOG = path("server.log");
        WINDOW_SHELL = true;
        // The recorders capture this, so they must not outlive the fixture; TearDown puts the
        // saved operations back.
        SHELL_OPS.evaluate_script = [this](ShellWindow* w, std::string const& s) { scripts.emplace_back(w, s); };
        SHELL_OPS.add_drop_handler = [this](ShellWindow* w, DropHandler h) { drop_window = w; drop = std::move(h); };
        SHELL_OPS.folder_dialog = [this](ShellWindow* w, std::string const& start) {
            EXPECT_EQ(w, window);
            // Recorded before the throw, so a dialog that fails still counts as opened.
            dialog_starts.push_back(start);
            if (dialog_throws) throw std::runtime_error("нет дисплея");
            return dialog_answer;
        };
        // Must come after the recorders are in place, because binding calls add_drop_handler and
        // that call fills drop and drop_window.
        bind_native_events(window);
    }
    void TearDown() override {
        SHELL_OPS = saved_ops;
        WINDOW_SHELL = saved_shell;
        KL_LOG = saved_log;
        TempDirTest::TearDown();
    }
    std::string mkdir(std::string const& name) {
        std::string const p = path(name);
        std::filesystem::create_directories(to_native(p));
        return p;
    }
    // A missing log file reads as empty text, since tests that expect no log line may never have
    // created the file.
    std::string log() const {
        std::error_code ec;
        return std::filesystem::exists(to_native(KL_LOG), ec) ? test::read_file(KL_LOG) : "";
    }
    // Builds a drop event in the shape the handler reads: dataTransfer.files, one object per file.
    // A nullopt entry becomes an object without the path member, unlike an empty string, which
    // gives a member with empty text.
    static Json event_of(std::vector<std::optional<std::string>> const& paths) {
        Json files = Json::array();
        for (auto const& p : paths) files.push_back(p ? Json{{DROP_PATH_MEMBER, *p}} : Json::object());
        return Json{{"dataTransfer", {{"files", files}}}};
    }
};

// The path inside "window.KlipsorUseFolder(...)", read back as JSON; nullopt for another script.
std::optional<std::string> folder_of(std::string const& script) {
    std::string const head = "window.KlipsorUseFolder(";
    if (!script.starts_with(head) || !script.ends_with(")")) return std::nullopt;
    // Drops the head and the closing bracket, leaving only the argument. With exceptions turned
    // off, bad JSON gives a discarded value, which fails the string test below.
    auto const arg = Json::parse(script.substr(head.size(), script.size() - head.size() - 1), nullptr, false);
    if (!arg.is_string()) return std::nullopt;
    return arg.get<std::string>();
}
} // namespace

TEST(PageCall, IsAJsonStringWithQuotesAndBackslashesEscapedAndCyrillicAsItIs) {
    // Each backslash and double quote gains one backslash, while the apostrophe and the Cyrillic
    // letters pass unchanged.
    EXPECT_EQ(use_folder_script("C:\\Users\\Аня\\it's \"мой\""),
              "window.KlipsorUseFolder(\"C:\\\\Users\\\\Аня\\\\it's \\\"мой\\\"\")");
}

TEST_F(Bridge, DropsHandTheFirstExistingFolderToThePageWithOneLogLine) {
    std::string const plain = mkdir("plain");
    std::string const second = mkdir("second");
    std::string const cyrillic = mkdir("Мои видео 2024");
    std::string const apostrophe = mkdir("it's Лёша's");
    std::string const nested = mkdir(join_path("a", "b"));
    std::string const file = path("clip.mp4");
    test::write_file(file, "not a folder");

    struct Case {
        std::string name;
        Json event;
        std::string want;   // the folder the page gets; "" for the drop error
    };
    // The first eight rows hold no usable folder: events of the wrong shape, files, missing paths,
    // or a path that is not text. The last row checks normalising: "/a//./b/../b/" must come out
    // as the nested folder a/b under dir.
    std::vector<Case> const cases = {
        {"no dataTransfer", Json::object(), ""},
        {"not a mapping", Json("drop"), ""},
        {"dataTransfer empty", Json{{"dataTransfer", Json::object()}}, ""},
        {"files not a list", Json{{"dataTransfer", {{"files", "x"}}}}, ""},
        {"files empty", event_of({}), ""},
        {"files only", event_of({file, file}), ""},
        {"entries without a path, empty or missing",
         event_of({std::nullopt, std::string(), path("missing")}), ""},
        {"path not text", Json{{"dataTransfer", {{"files", Json::array({Json{{DROP_PATH_MEMBER, 7}}, 3})}}}}, ""},
        {"a file then a folder", event_of({file, plain}), plain},
        {"two folders: the first", event_of({second, plain}), second},
        {"spaces and Cyrillic", event_of({cyrillic}), cyrillic},
        {"apostrophes", event_of({apostrophe}), apostrophe},
        {"forward slashes, doubled, trailing, dot segments",
         event_of({dir + "/a//./b/../b/"}), nested},
    };
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop_window, window);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scripts.clear();
        // The log starts afresh for each case, so the line count below covers this drop alone.
        std::filesystem::remove(to_native(KL_LOG));
        drop(c.event);
        // A drop is answered by exactly one call to the page, whether a folder was found or not.
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(scripts[0].first, window);
        if (c.want.empty()) {
            EXPECT_EQ(scripts[0].second, "window.KlipsorDropError()");
            // A drop without a folder is reported to the page only and leaves no line in the log.
            EXPECT_EQ(log(), "");
            continue;
        }
        EXPECT_EQ(folder_of(scripts[0].second), c.want) << scripts[0].second;
        // The last name (Cyrillic, apostrophes, spaces) stands in the call as it is, unescaped.
        EXPECT_NE(scripts[0].second.find(base_name(c.want) + "\")"), std::string::npos) << scripts[0].second;
        std::string const text = log();
        EXPECT_NE(text.find("] Папка получена перетаскиванием: " + c.want + TEXT_LINE_END), std::string::npos) << text;
        // One newline in the whole text means one line was logged.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

TEST_F(Bridge, PickFolderOpensAtAnExistingFolderElseAtHome) {
    std::string const folder = mkdir("Папка");
    std::string const file = path("clip.mp4");
    test::write_file(file, "x");
    struct Case { std::string name, current, start; };
    // Only an existing folder is taken as the starting place; an empty text, a missing path and a
    // file fall back to the home directory.
    std::vector<Case> const cases = {
        {"empty", "", home_dir()},
        {"missing folder", path("missing"), home_dir()},
        {"a file", file, home_dir()},
        {"an existing folder", folder, folder},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        dialog_starts.clear();
        DesktopApi api;
        api.window = window;
        EXPECT_EQ(api.pick_folder(c.current), "{\"path\": \"\"}");   // the dialog was cancelled
        EXPECT_EQ(dialog_starts, std::vector<std::string>{c.start});
    }
    DesktopApi api;
    api.window = window;
    dialog_starts.clear();
    // Without an argument the dialog starts at home, just as it does for an empty text.
    api.pick_folder();
    EXPECT_EQ(dialog_starts, std::vector<std::string>{home_dir()});
}

TEST_F(Bridge, PickFolderAnswersTheFirstChosenPathNormalised) {
    mkdir(join_path("Мои видео", "it's"));
    // The first path carries a doubled slash, a dot segment and a trailing slash, all of which
    // must be gone from the answer. The second must be ignored.
    dialog_answer.paths = {dir + "//Мои видео/./it's/", path("other")};
    DesktopApi api;
    api.window = window;
    std::string const answer = api.pick_folder(dir);
    auto const parsed = Json::parse(answer, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << answer;
    EXPECT_EQ(parsed, (Json{{"path", join_path(join_path(dir, "Мои видео"), "it's")}}));
    // The parsed comparison above does not see spacing or escapes, so the raw text is checked too:
    // a space after the colon here, and unescaped Cyrillic below.
    EXPECT_TRUE(answer.starts_with("{\"path\": \"")) << answer;
    EXPECT_NE(answer.find("Мои видео"), std::string::npos) << answer;
    EXPECT_EQ(log(), "");
}

TEST_F(Bridge, PickFolderFailuresAreLoggedAndAnsweredEmpty) {
    DesktopApi api;
    api.window = window;

    // Two kinds of failure are covered: a dialog that returns an error text, and one that throws.
    // Both give the page the same empty path as a cancelled dialog and differ only in the log.
    dialog_answer.ok = false;
    dialog_answer.error = "имя папки не в UTF-8";
    EXPECT_EQ(api.pick_folder(dir), "{\"path\": \"\"}");
    // dialog_answer still holds the first error, but the recorder throws before returning it, so
    // the second log line must carry the exception's text.
    dialog_throws = true;
    EXPECT_EQ(api.pick_folder(dir), "{\"path\": \"\"}");
    std::string const text = log();
    EXPECT_NE(text.find("] Нативный выбор папки не открылся: имя папки не в UTF-8"), std::string::npos) << text;
    EXPECT_NE(text.find("] Нативный выбор папки не открылся: нет дисплея"), std::string::npos) << text;

    // Without a window, or without the window shell, no dialog opens at all.
    dialog_starts.clear();
    // The window member is left unset here. The next call has a window but turns the shell off, so
    // each condition is tested by itself.
    DesktopApi no_window;
    EXPECT_EQ(no_window.pick_folder(dir), "{\"path\": \"\"}");
    WINDOW_SHELL = false;
    EXPECT_EQ(api.pick_folder(dir), "{\"path\": \"\"}");
    // The recorder notes every start before anything else can fail, so an empty list proves that
    // the dialog was not called.
    EXPECT_TRUE(dialog_starts.empty());
}
} // namespace klipsor
