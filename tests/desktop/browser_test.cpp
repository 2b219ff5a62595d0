/*
 * Checks which browser programs are tried for the app window, in which order, and what happens
 * when one cannot be started. The candidates are built from environment variables, so the fixture
 * saves those, lets each test point them into its own folder and restores them afterwards. The
 * outcome of opening a window is read back from the log, which the fixture also moves into the
 * test folder.
 */
#include "desktop/browser.hpp"

#include <gtest/gtest.h>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
class Browser : public test::TempDirTest {
protected:
    std::vector<std::string> const vars = {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA", "PATH"};
    std::map<std::string, std::optional<std::string>> saved;
    std::string saved_log;
    void SetUp() override {
        TempDirTest::SetUp();
        // A variable that was not set is kept as nullopt, so TearDown removes it again rather than
        // leaving it empty.
        for (auto const& v : vars) saved[v] = env_get(v);
        saved_log = KL_LOG;
        KL_LOG = path("server.log");
    }
    void TearDown() override {
        for (auto const& [k, v] : saved) v ? env_put(k, *v) : env_remove(k);
        KL_LOG = saved_log;
        TempDirTest::TearDown();
    }
    std::string log() const { return test::read_file(KL_LOG); }
};
} // namespace

TEST_F(Browser, CandidatesComeInTheirOrderFromTheThreeBases) {
    env_put("ProgramFiles", "C:\\PF");
    // The trailing backslash is deliberate: the expected paths hold a single separator after PF86.
    env_put("ProgramFiles(x86)", "C:\\PF86\\");
    env_put("LOCALAPPDATA", "C:\\Users\\Аня\\AppData\\Local");
    // The order of the bases differs by browser: Edge looks in the x86 folder first, Chrome and
    // Brave in ProgramFiles first, and Brave has no entry under LOCALAPPDATA.
    std::vector<std::string> const want = {
        "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\Users\\Аня\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
        "C:\\PF\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Users\\Аня\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\PF\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
        "C:\\PF86\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
    };
    EXPECT_EQ(browser_candidates(), want);

    // An unset base leaves the fixed parts alone: a path relative to the working directory.
    env_remove("ProgramFiles(x86)");
    // Positions 0, 4 and 7 are the three entries built on the x86 base. The list keeps its length
    // and order when that base is unset.
    auto const c = browser_candidates();
    EXPECT_EQ(c[0], "Microsoft\\Edge\\Application\\msedge.exe");
    EXPECT_EQ(c[4], "Google\\Chrome\\Application\\chrome.exe");
    EXPECT_EQ(c[7], "BraveSoftware\\Brave-Browser\\Application\\brave.exe");
}

TEST_F(Browser, AnUnstartableCandidateIsLoggedAndTheNextOneOpensTheApp) {
    // The bases are chosen so that base + "\Microsoft\..." names a file in the test folder on
    // both platforms (on Linux the backslashes are part of a single file name).
    std::string const bad_base = path("bad");
    std::string const good_base = path("good");
    env_put("ProgramFiles(x86)", bad_base);
    env_put("ProgramFiles", good_base);
    env_put("LOCALAPPDATA", path("none"));
    // The first two candidates are Edge under the x86 base and Edge under ProgramFiles, so the bad
    // one is tried before the good one.
    std::string const bad = browser_candidates()[0];
    std::string const good = browser_candidates()[1];
    if (IS_WINDOWS) std::filesystem::create_directories(to_native(dir_name(bad)));
    if (IS_WINDOWS) std::filesystem::create_directories(to_native(dir_name(good)));
    test::write_file(bad, "not a program");  // exists, but cannot be started
    std::string const record = path("args.txt");
    if (IS_WINDOWS) {
        std::filesystem::copy_file(to_native(test::child_path()), to_native(good));
    } else {
        test::write_file(good, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\n");
        std::filesystem::permissions(to_native(good), std::filesystem::perms::owner_all);
    }
    open_app_window("http://127.0.0.1:4567/");
    std::string const text = log();
    // The description after the colon names the error; the path stands once, before it.
    std::string const failed = "] Не удалось открыть " + bad + ": ";
    auto const at = text.find(failed);
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out what follows the failure prefix up to the end of that log line. The subtraction
    // drops both the offset of the line and the length of the prefix.
    std::string const description = text.substr(at + failed.size(), text.find('\n', at) - at - failed.size());
    EXPECT_FALSE(description.empty()) << text;
    EXPECT_EQ(description.find(bad), std::string::npos) << description;
    EXPECT_NE(text.find("] Окно открыто через " + good), std::string::npos) << text;
    EXPECT_EQ(text.find("по умолчанию"), std::string::npos) << text;
    if (!IS_WINDOWS) {
        // The started script runs on its own, so its record may appear only after open_app_window
        // has returned.
        ASSERT_TRUE(test::wait_until([&] { return test::read_file(record).size() > 0; }, std::chrono::seconds(20)));
        EXPECT_EQ(test::read_file(record), "--app=http://127.0.0.1:4567/\n--window-size=760,760\n");
    }
}

TEST_F(Browser, WithNoCandidateTheDefaultBrowserIsAsked) {
    // Each base names a folder that does not exist, so no candidate file can be found.
    for (auto const& v : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) env_put(v, path("none"));
    if (!IS_WINDOWS) env_put("PATH", path("empty-path"));  // no desktop opener is really started
    open_app_window("http://127.0.0.1:4567/");
    std::string const text = log();
    EXPECT_NE(text.find("] Окно открыто в браузере по умолчанию"), std::string::npos) << text;
    EXPECT_EQ(text.find("Окно открыто через"), std::string::npos);
}
} // namespace klipsor
