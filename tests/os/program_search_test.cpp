#include "os/program_search.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/settings.hpp"
#include "os/env.hpp"
#include "os/paths.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
namespace fs = std::filesystem;
class ProgramSearch : public test::TempDirTest {};

// A program file as the platform runs one: an executable script, or a file named .exe.
std::string make_program(std::string const& path) {
    test::write_file(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(to_native(path), fs::perms::owner_all);
    return path;
}
} // namespace

TEST_F(ProgramSearch, FindsExactlyWhatAStartWouldRun) {
    std::string const ext = IS_WINDOWS ? ".exe" : "";
    std::string const bin = path("bin");
    fs::create_directories(to_native(bin));
    make_program(join_path(bin, "tool" + ext));
    fs::create_directories(to_native(join_path(bin, "folder" + ext)));
    test::write_file(join_path(bin, "plain"), "not a program");

    struct Case { char const* name; std::string program; bool found; };
    std::vector<Case> const cases = {
        {"a path to a program", join_path(bin, "tool" + ext), true},
        {"a path to nothing", join_path(bin, "missing" + ext), false},
        {"a path to a folder", join_path(bin, "folder" + ext), false},
        {"nothing at all", "", false},
        {"a bare name found in PATH", "tool", true},
        {"a bare name found nowhere", "klipsor-no-such-tool", false},
    };
    std::optional<std::string> const saved_path = env_get("PATH");
    env_put("PATH", bin);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(program_found(c.program), c.found) << c.program;
    }
    // The same name is looked for again on each call: the program put back counts at once.
    std::string const back = join_path(bin, "missing" + ext);
    make_program(back);
    EXPECT_TRUE(program_found(back));
    EXPECT_TRUE(program_found("missing"));
    if (!IS_WINDOWS) {
        EXPECT_FALSE(program_found(join_path(bin, "plain")));  // not executable
        EXPECT_FALSE(program_found("plain"));
    } else {
        EXPECT_TRUE(program_found(join_path(bin, "tool")));  // ".exe" appended, as a start does
    }
    if (saved_path) env_put("PATH", *saved_path);
}
} // namespace klipsor
