#include "desktop/window_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "desktop/startup.hpp"
#include "program_fixture.hpp"
#include "test_support.hpp"

// Linux only: the program loads its window shell from klipsor-window.so, beside it, and goes on in
// browser mode whenever that module cannot give it a window.
namespace klipsor {
namespace {
using namespace std::chrono_literals;

constexpr char const* FALLBACK_LINE = "] WebKitGTK не загрузился — открываю запасной браузерный режим";

// The shared libraries an ELF file names as NEEDED, read by readelf.
std::set<std::string> needed_libraries(std::string const& file) {
    Launch l;
    l.argv = {"readelf", "--dynamic", "--wide", file};
    Captured const c = run_captured(l, 60s);
    EXPECT_TRUE(c.ran && c.exit_status == 0) << c.error << c.err;
    std::set<std::string> names;
    std::istringstream lines(c.out);
    for (std::string line; std::getline(lines, line);) {
        auto const open = line.find("(NEEDED)");
        auto const from = line.find('[', open), to = line.find(']', from);
        if (open != std::string::npos && to != std::string::npos) names.insert(line.substr(from + 1, to - from - 1));
    }
    return names;
}

// The mapped files of a running process that contain `name` in their path.
bool maps_file(int pid, std::string const& name) {
    return test::read_file("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

// An X display and a Wayland socket that nothing serves.
std::string absent_x_display() {
    for (int n = 4242;; ++n)
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
}
constexpr char const* ABSENT_WAYLAND = "klipsor-no-such-wayland-display";

class WindowModule : public test::ProgramTest {
protected:
    std::string module_path() const { return join_path(path("bin"), KLIPSOR_WINDOW_MODULE_FILE); }
    void place_module(std::string const& source) {
        std::filesystem::remove(module_path());
        if (!source.empty()) std::filesystem::copy_file(source, module_path());
    }
};
} // namespace

TEST(WindowModuleLinks, TheProgramLinksOnlyTheCRuntimesAndTheModuleCarriesTheShell) {
    std::set<std::string> const runtimes = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6",
                                            "ld-linux-x86-64.so.2"};
    for (auto const& lib : needed_libraries(test::program_path()))
        EXPECT_TRUE(runtimes.contains(lib)) << "build/klipsor needs " << lib;
    if (std::string(KL_WINDOW_MODULE).empty()) GTEST_SKIP() << "this build has no window module (no WebKitGTK)";
    auto const module_libs = needed_libraries(KL_WINDOW_MODULE);
    EXPECT_TRUE(std::any_of(module_libs.begin(), module_libs.end(),
                            [](std::string const& l) { return l.starts_with("libwebkit2gtk-4.1.so"); }));
}

// Every way the module can fail to give a window: browser mode, with the fallback line and the
// page served, and the process still running. Whether the module got mapped at all shows that it
// is loaded exactly when a display is named.
TEST_F(WindowModule, WithoutAWindowStartUpGoesOnInBrowserMode) {
    std::string const x_display = absent_x_display();
    std::string const text_file = path("not-a-library.so");
    test::write_file(text_file, "это не библиотека\n");
    struct Case {
        std::string name;
        std::string module;          // copied beside the program; "" for none
        std::string display, wayland;
        bool real_module = false;    // the case needs the real module (skipped without it)
        int mapped = -1;             // 1 / 0: the module is / is not mapped; -1: not looked at
    };
    std::vector<Case> const cases = {
        {"no module", "", x_display, ABSENT_WAYLAND},
        {"a text file in its place", text_file, x_display, ABSENT_WAYLAND},
        {"a library without the entry point", KL_WINDOW_MODULE_1, x_display, ""},
        {"a table of another version", KL_WINDOW_MODULE_2, x_display, ""},
        {"a table with a function missing", KL_WINDOW_MODULE_3, "", ABSENT_WAYLAND},
        {"a library whose dependency is missing", KL_WINDOW_MODULE_4, x_display, "", false, 0},
        {"no display named", KL_WINDOW_MODULE, "", "", true, 0},
        {"an X display that does not open", KL_WINDOW_MODULE, x_display, "", true, 1},
        {"a Wayland display that does not open", KL_WINDOW_MODULE, "", ABSENT_WAYLAND, true, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.real_module && std::string(KL_WINDOW_MODULE).empty()) continue;
        place_module(c.module);
        log_path = path("server-" + std::to_string(&c - cases.data()) + ".log");
        int const port = free_port();
        auto e = env(std::to_string(port));
        e["DISPLAY"] = c.display;
        e["WAYLAND_DISPLAY"] = c.wayland;
        auto child = start(e);
        ASSERT_TRUE(child);
        ASSERT_TRUE(test::wait_until([&] { return log_has(FALLBACK_LINE) || child->has_exited(); }, 60s)) << log();
        ASSERT_FALSE(child->has_exited()) << log();
        EXPECT_NE(test::http_get(port, "/").find("200 OK"), std::string::npos);
        if (c.mapped >= 0) {
            EXPECT_EQ(maps_file(child->pid(), KLIPSOR_WINDOW_MODULE_FILE), c.mapped == 1);
            EXPECT_EQ(maps_file(child->pid(), "libwebkit2gtk"), c.mapped == 1 && c.real_module);
        }
        EXPECT_FALSE(child->has_exited());
    }
}
} // namespace klipsor
