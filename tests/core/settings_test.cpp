#include "core/settings.hpp"

#include <gtest/gtest.h>

#include "os/env.hpp"
#include "core/log.hpp"
#include "os/paths.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace klipsor {
namespace {
// Each test settles the settings afresh in an environment of its own and puts everything back.
class Settings : public test::TempDirTest {
protected:
    std::vector<std::string> const vars = {"FFMPEG_BIN", "FFPROBE_BIN", "KL_LOG", "LOCALAPPDATA", "TMPDIR", "TEMP", "TMP"};
    std::map<std::string, std::optional<std::string>> saved;

    void SetUp() override {
        TempDirTest::SetUp();
        for (auto const& v : vars) saved[v] = env_get(v);
        env_remove("FFMPEG_BIN");
        env_remove("FFPROBE_BIN");
        env_remove("KL_LOG");
        // The data directory lands in the test folder on both platforms.
        env_put(IS_WINDOWS_BUILD ? "LOCALAPPDATA" : "TMPDIR", data_base());
        std::filesystem::create_directories(to_native(join_path(dir, "bin")));
        std::filesystem::create_directories(to_native(data_base()));
    }
    void TearDown() override {
        for (auto const& [k, v] : saved) v ? env_put(k, *v) : env_remove(k);
        test::settle_for_tests();
        TempDirTest::TearDown();
    }
    std::string data_base() const { return join_path(dir, "base"); }
    std::string fake_program() const { return join_path(join_path(dir, "bin"), IS_WINDOWS_BUILD ? "klipsor.exe" : "klipsor"); }
    std::string expected_appdata() const {
        return join_path(data_base(), IS_WINDOWS_BUILD ? "Клипсор" : "klipsor-windows-dev");
    }
#ifdef _WIN32
    static constexpr bool IS_WINDOWS_BUILD = true;
#else
    static constexpr bool IS_WINDOWS_BUILD = false;
#endif
};
} // namespace

TEST_F(Settings, DefaultsFollowTheProgramLocationAndCreateTheDataDirectories) {
    settle_settings(fake_program());
    EXPECT_EQ(IS_WINDOWS, IS_WINDOWS_BUILD);
    EXPECT_EQ(CREATE_NO_WINDOW, IS_WINDOWS_BUILD ? 0x08000000UL : 0UL);
    EXPECT_EQ(SOURCE_DIR, join_path(dir, "bin"));
    EXPECT_EQ(BUNDLE_DIR, SOURCE_DIR);
    EXPECT_EQ(ASSET_DIR, join_path(SOURCE_DIR, "assets"));
    EXPECT_EQ(FFMPEG, "ffmpeg");
    EXPECT_EQ(FFPROBE, "ffprobe");
    EXPECT_EQ(APPDATA, expected_appdata());
    EXPECT_TRUE(std::filesystem::is_directory(to_native(APPDATA)));
    EXPECT_EQ(KL_LOG, join_path(APPDATA, "server.log"));
    ASSERT_TRUE(WORKBASE.has_value());
    EXPECT_EQ(*WORKBASE, join_path(APPDATA, "work"));
    EXPECT_TRUE(std::filesystem::is_directory(to_native(*WORKBASE)));
    EXPECT_EQ(VIDEO_EXT.size(), 10u);
    EXPECT_FALSE(WINDOW_SHELL);
    if (!IS_WINDOWS_BUILD) EXPECT_FALSE(SUSPENSION_SUPPORT);
}

TEST_F(Settings, ToolsComeFromTheirVariablesOrBesideTheProgram) {
    std::string const exe = IS_WINDOWS_BUILD ? ".exe" : "";
    // A directory of the tool's name does not count; a regular file does.
    std::filesystem::create_directories(to_native(join_path(join_path(dir, "bin"), "ffprobe" + exe)));
    test::write_file(join_path(join_path(dir, "bin"), "ffmpeg" + exe), "");
    env_put("FFPROBE_BIN", "");  // empty counts as not set
    settle_settings(fake_program());
    EXPECT_EQ(FFMPEG, join_path(join_path(dir, "bin"), "ffmpeg" + exe));
    EXPECT_EQ(FFPROBE, "ffprobe");

    env_put("FFMPEG_BIN", "/opt/ff/ffmpeg");
    env_put("FFPROBE_BIN", "/opt/ff/ffprobe");
    settle_settings(fake_program());
    EXPECT_EQ(FFMPEG, "/opt/ff/ffmpeg");
    EXPECT_EQ(FFPROBE, "/opt/ff/ffprobe");
}

TEST_F(Settings, LogVariableIsTakenEvenWhenEmpty) {
    env_put("KL_LOG", "");
    settle_settings(fake_program());
    EXPECT_EQ(KL_LOG, "");
    env_put("KL_LOG", path("other.log"));
    settle_settings(fake_program());
    EXPECT_EQ(KL_LOG, path("other.log"));
}

TEST_F(Settings, AFileNamedWorkLeavesNoWorkbaseAndStartUpGoesOn) {
    std::filesystem::create_directories(to_native(expected_appdata()));
    test::write_file(join_path(expected_appdata(), "work"), "in the way");
    settle_settings(fake_program());
    EXPECT_FALSE(WORKBASE.has_value());
    EXPECT_FALSE(std::filesystem::exists(to_native(join_path(expected_appdata(), "server.log"))));
}

TEST_F(Settings, AnUncreatableDataDirectoryEndsStartUp) {
    test::write_file(expected_appdata(), "a file where the data directory should be");
    // Outside Windows a place that cannot be used is passed over for the user's own beside it.
    if (!IS_WINDOWS_BUILD) test::write_file(expected_appdata() + "-" + user_id(), "and one in its place");
    EXPECT_THROW(settle_settings(fake_program()), std::runtime_error);
}

TEST_F(Settings, TheTestRunHasATemporaryFolderOfItsOwn) {
    // Every test folder, and so every data area a test makes, lies in the run's private folder.
    std::string const run_dir = dir_name(dir);
    EXPECT_TRUE(base_name(run_dir).starts_with("klipsor-test-run-")) << dir;
    EXPECT_EQ(saved.at(IS_WINDOWS_BUILD ? "TMP" : "TMPDIR"), run_dir);
}


#ifndef _WIN32
namespace {
constexpr uid_t NOBODY = 65534;

// Runs `act` (plain system calls only) as user nobody in a child when we may switch users, else
// as ourselves. True when it ran and succeeded.
bool as_other_user(std::function<bool()> const& act) {
    if (::geteuid() != 0) return act();
    pid_t const pid = ::fork();
    if (pid == 0) {
        bool const ok = ::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0 && act();
        ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

mode_t mode_of(std::string const& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
uid_t owner_of(std::string const& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}
} // namespace

TEST_F(Settings, ADataPlaceThatIsNotOursAloneIsPassedOverForAPrivateOne) {
    // The shared place, as another user (nobody, when we may switch to it) has prepared it: a
    // link to a folder of theirs, a folder everyone may write to with a link where our log would
    // go, a folder of theirs. Nothing may be written through it; our data goes to a private
    // folder beside it. A folder of our own that others could only read is used and closed.
    struct Case {
        char const* name;
        bool needs_other_user;
        bool used;
        std::vector<std::string> planted;  // what the shared place holds, and must still hold alone
        std::function<bool(std::string const& place, std::string const& theirs, std::string const& victim)> prepare;
    };
    std::vector<Case> const cases = {
        {"link to their folder", false, false, {},
         [](auto const& place, auto const& theirs, auto const&) {
             return ::mkdir(theirs.c_str(), 0777) == 0 && ::chmod(theirs.c_str(), 0777) == 0 &&
                    ::symlink(theirs.c_str(), place.c_str()) == 0;
         }},
        {"writable by all, log link planted", false, false, {"server.log"},
         [](auto const& place, auto const&, auto const& victim) {
             std::string const log = place + "/server.log";
             return ::mkdir(place.c_str(), 0777) == 0 && ::chmod(place.c_str(), 0777) == 0 &&
                    ::symlink(victim.c_str(), log.c_str()) == 0;
         }},
        {"another user's folder", true, false, {},
         [](auto const& place, auto const&, auto const&) { return ::mkdir(place.c_str(), 0755) == 0; }},
        {"our own folder, readable by others", false, true, {}, nullptr},
    };
    // The other user must reach the shared place: the folders above it are opened for passing only.
    for (auto const& above : {dir_name(dir), dir}) ::chmod(above.c_str(), 0711);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_other_user && ::geteuid() != 0) continue;  // cannot act as another user here
        std::string const base = join_path(data_base(), c.name);
        std::filesystem::create_directories(to_native(base));
        ::chmod(base.c_str(), 01777);
        env_put("TMPDIR", base);
        std::string const place = join_path(base, "klipsor-windows-dev");
        std::string const theirs = join_path(base, "theirs");
        std::string const victim = path(std::string(c.name) + ".victim");
        test::write_file(victim, "the user's own file");
        if (c.prepare) ASSERT_TRUE(as_other_user([&] { return c.prepare(place, theirs, victim); }));
        else ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);

        settle_settings(fake_program());
        logline("проба");
        std::string const own = c.used ? place : place + "-" + user_id();
        EXPECT_EQ(APPDATA, own);
        EXPECT_EQ(owner_of(own), ::geteuid());
        EXPECT_EQ(mode_of(own), 0700u);
        ASSERT_TRUE(WORKBASE.has_value());
        EXPECT_EQ(mode_of(*WORKBASE), 0700u);
        std::string const log = test::read_file(join_path(own, "server.log"));
        EXPECT_NE(log.find("] проба"), std::string::npos);
        EXPECT_EQ(log.find("ВНИМАНИЕ: папка данных " + place + " не используется") != std::string::npos, !c.used) << log;
        EXPECT_EQ(test::read_file(victim), "the user's own file");
        if (!c.used) {
            std::error_code ec;
            std::string const foreign = std::filesystem::is_symlink(to_native(place), ec) ? theirs : place;
            std::vector<std::string> names;
            for (auto const& e : std::filesystem::directory_iterator(to_native(foreign), ec)) names.push_back(to_utf8(e.path().filename()));
            EXPECT_EQ(names, c.planted);
        }
    }
}

TEST_F(Settings, TheLogIsNeverWrittenThroughALink) {
    std::string const target = path("elsewhere.txt");
    test::write_file(target, "kept");
    std::string const link = path("server.log");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    env_put("KL_LOG", link);
    settle_settings(fake_program());
    logline("через ссылку");
    EXPECT_EQ(test::read_file(target), "kept");
}
#endif
} // namespace klipsor
