#include "core/settings.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/paths.hpp"
#include "test_support.hpp"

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
    EXPECT_THROW(settle_settings(fake_program()), std::runtime_error);
}
} // namespace klipsor
