#include "desktop/folder_picker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "server/routes_pick.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
using namespace std::chrono_literals;

// The method names of an interface's body in declaration order: the word before each "(" that
// opens a declaration line (attributes in "[...]" are skipped).
std::vector<std::string> declared_methods(std::string const& script, std::string const& interface_line) {
    auto const start = script.find(interface_line);
    if (start == std::string::npos) return {};
    auto const open = script.find("{", start);
    auto const close = script.find("\n    }", open);
    std::string const body = script.substr(open + 1, close - open - 1);
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < body.size()) {
        auto const eol = std::min(body.find('\n', pos), body.size());
        std::string line = body.substr(pos, eol - pos);
        pos = eol + 1;
        line.erase(0, line.find_first_not_of(' '));
        if (line.empty() || line[0] == '[') continue;
        auto const paren = line.find('(');
        if (paren == std::string::npos) continue;
        auto const space = line.rfind(' ', paren);
        names.push_back(line.substr(space + 1, paren - space - 1));
    }
    return names;
}

// The diagnostic log in the test's folder, and our own PATH restored afterwards.
class FolderPicker : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        saved_log_ = KL_LOG;
        KL_LOG = path("server.log");
        saved_path_ = env_get("PATH");
    }
    void TearDown() override {
        if (saved_path_) env_put("PATH", *saved_path_);
        KL_LOG = saved_log_;
        test::settle_for_tests();
        TempDirTest::TearDown();
    }
    std::string log() const { return test::read_file(KL_LOG); }

private:
    std::string saved_log_;
    std::optional<std::string> saved_path_;
};
} // namespace

// What a fault would change and no compiler would see: the COM identities, the flag values and
// the output protocol. The C# compile stage of CI carries the rest of the script.
TEST(FolderPickerScript, KeepsTheIdentitiesTheSlotOrderTheFlagsAndTheOutputProtocol) {
    std::string const& s = folder_picker_script();
    for (std::string const text : {
             "[Guid(\"DC1C5A9C-E88A-4DDE-A5A1-60F82A20AEF7\")]\n    public class FileOpenDialogComObject",
             "[Guid(\"42F85136-DB7E-439C-85F1-E4075D135FC8\")]\n    [InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]\n"
             "    public interface IFileDialog\n",
             "[Guid(\"43826D1E-E718-42EE-BC55-A1E261C37BFE\")]\n    [InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]\n"
             "    public interface IShellItem\n",
             "PickFolders = 0x00000020",
             "ForceFileSystem = 0x00000040",
             "PathMustExist = 0x00000800",
             "DontAddToRecent = 0x02000000",
             "FileSystemPath = 0x80058000",
             "const int Cancelled = unchecked((int)0x800704C7);",
             "SetOptions(options | FileOpenOptions.PickFolders | FileOpenOptions.ForceFileSystem",
             "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false",
             "if ($env:KL_FOLDER_PICKER_COMPILE_ONLY -eq '1') {",
             "[Console]::Out.Write('ok')",
             "[Console]::Out.Write([Klipsor.NativeFolderPicker]::Pick())",
         }) {
        SCOPED_TRACE(text);
        EXPECT_NE(s.find(text), std::string::npos);
    }
    EXPECT_TRUE(s.starts_with("$ErrorActionPreference = 'Stop'"));
    EXPECT_TRUE(valid_utf8(s));

    EXPECT_EQ(declared_methods(s, "interface IFileDialog\n"),
              (std::vector<std::string>{"Show", "SetFileTypes", "SetFileTypeIndex", "GetFileTypeIndex", "Advise",
                                        "Unadvise", "SetOptions", "GetOptions", "SetDefaultFolder", "SetFolder",
                                        "GetFolder", "GetCurrentSelection", "SetFileName", "GetFileName", "SetTitle",
                                        "SetOkButtonLabel", "SetFileNameLabel", "GetResult"}));
    EXPECT_EQ(declared_methods(s, "interface IShellItem\n"),
              (std::vector<std::string>{"BindToHandler", "GetParent", "GetDisplayName", "GetAttributes", "Compare"}));
    // Only Show keeps its result code, and the display name comes back as a raw pointer.
    EXPECT_EQ(s.find("[PreserveSig]"), s.rfind("[PreserveSig]"));
    EXPECT_NE(s.find("[PreserveSig]\n        int Show(IntPtr owner);"), std::string::npos);
    EXPECT_NE(s.find("void GetDisplayName(ShellDisplayName kind, out IntPtr name);"), std::string::npos);
    // Nothing but the two Write calls produces output, and neither adds a line end.
    EXPECT_EQ(s.find("WriteLine"), std::string::npos);
    EXPECT_EQ(s.find("Write-Output"), std::string::npos);
    EXPECT_EQ(s.find("Write-Host"), std::string::npos);
}

TEST(FolderPickerScript, ArrivesUnchangedAsOneArgument) {
    Launch launch;
    launch.argv = {test::child_path(),    "args", "-NoProfile", "-NonInteractive", "-STA", "-Command",
                   folder_picker_script()};
    Captured const c = run_captured(launch, 60s);
    ASSERT_TRUE(c.ran) << c.error;
    EXPECT_EQ(c.exit_status, 0);
    EXPECT_EQ(c.out, "-NoProfile\n-NonInteractive\n-STA\n-Command\n" + folder_picker_script() + "\n");
}

TEST_F(FolderPicker, NotOnWindowsAnswersAtOnceAndStartsNothing) {
    if (IS_WINDOWS) GTEST_SKIP() << "the Windows build always runs the script";
    // A stand-in that would answer "ok" and leave a mark, first on PATH.
    std::string const bin = path("bin");
    std::filesystem::create_directories(to_native(bin));
    std::string const fake = join_path(bin, "powershell.exe");
    test::write_file(fake, "#!/bin/sh\ntouch '" + path("started") + "'\nprintf ok\n");
    std::filesystem::permissions(to_native(fake), std::filesystem::perms::owner_all);
    env_put("PATH", bin + ":" + env_get("PATH").value_or(""));

    EXPECT_FALSE(native_folder_picker_available());
    EXPECT_EQ(pick_folder(), "");
    EXPECT_FALSE(std::filesystem::exists(to_native(path("started"))));
    EXPECT_EQ(log(), "");
}

// The runners' rules, with the Windows build's launch run on Linux against a stand-in
// "powershell.exe" shell script on PATH: it records its arguments and
// KL_FOLDER_PICKER_COMPILE_ONLY, writes the given bytes and ends with the given status.
TEST_F(FolderPicker, RunnersFollowTheOutputProtocolWithAStandInChild) {
    if (IS_WINDOWS) GTEST_SKIP() << "a stand-in shell script cannot be started from a Windows program under Wine";
    std::string const bin = path("bin");
    std::filesystem::create_directories(to_native(bin));
    std::string const fake = join_path(bin, "powershell.exe");
    std::string script = R"(#!/bin/sh
printf '%s\n' "$@" > '@DIR@/args.txt'
printf '%s|' "${KL_FOLDER_PICKER_COMPILE_ONLY-<unset>}" >> '@DIR@/env.txt'
cat '@DIR@/out.bin'
exit $(cat '@DIR@/status.txt')
)";
    for (size_t at = 0; (at = script.find("@DIR@", at)) != std::string::npos; at += dir.size())
        script.replace(at, 5, dir);
    test::write_file(fake, script);
    std::filesystem::permissions(to_native(fake), std::filesystem::perms::owner_all);
    env_put("PATH", bin + ":" + env_get("PATH").value_or(""));
    auto const available = [] { return folder_picker_compiles(folder_picker_launch()); };
    auto const pick = [] { return folder_picker_answer(folder_picker_launch()); };

    struct Case {
        std::string name;
        std::string out;
        int status;
        bool available;
        std::string picked;
    };
    std::vector<Case> const cases = {
        {"compile-only answer with white space around it", " \r\nok\r\n ", 0, true, "ok"},
        {"a Cyrillic path keeps its inner white space", "\t C:\\Видео\\мои  папки \r\n", 0, false,
         "C:\\Видео\\мои  папки"},
        {"cancel: nothing at all", "", 0, false, ""},
        {"non-zero status hides the output", "ok", 1, false, ""},
        {"a failed compile", "", 5, false, ""},
        {"an invalid byte becomes U+FFFD",
         "D:\\a\xFF"
         "b",
         0, false,
         "D:\\a\xEF\xBF\xBD"
         "b"},
        {"answer other than ok", "okay", 0, false, "okay"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(path("out.bin"), c.out);
        test::write_file(path("status.txt"), std::to_string(c.status));
        test::write_file(path("env.txt"), "");
        EXPECT_EQ(available(), c.available);
        std::string const args = test::read_file(path("args.txt"));
        EXPECT_EQ(args, "-NoProfile\n-NonInteractive\n-STA\n-Command\n" + folder_picker_script() + "\n");
        EXPECT_EQ(pick(), c.picked);
        // The check sets the variable; the pick run passes our environment unchanged.
        EXPECT_EQ(test::read_file(path("env.txt")), "1|<unset>|");
    }
    EXPECT_EQ(log(), ""); // no outcome of a child that ran is logged

    // No powershell.exe on PATH: both runs log their line and answer neutrally.
    env_put("PATH", path("empty"));
    EXPECT_FALSE(available());
    EXPECT_EQ(pick(), "");
    std::string const text = log();
    EXPECT_NE(text.find("] Проверка системного диалога не удалась: не удалось запустить powershell.exe: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] Диалог выбора папки не открылся: не удалось запустить powershell.exe: "), std::string::npos)
        << text;
}

// Wine ships a powershell.exe that starts, prints nothing and ends with status 0: to the
// runners that is a check without "ok" and a cancelled dialog, neither worth a log line.
TEST_F(FolderPicker, UnderWineTheStubPowerShellIsNotAvailableAndPicksNothing) {
    if (!IS_WINDOWS) GTEST_SKIP() << "only the Windows build starts powershell.exe";
    EXPECT_FALSE(native_folder_picker_available());
    EXPECT_EQ(pick_folder(), "");
    EXPECT_EQ(log(), "");
}

// CreateProcessW finds a bare name in the program's folder, the system folders and then PATH;
// Windows PowerShell lives in a folder of its own that only PATH names.
TEST_F(FolderPicker, WithoutPowerShellOnTheSearchPathBothRunsLogTheirLine) {
    if (!IS_WINDOWS) GTEST_SKIP() << "covered with a stand-in child on Linux";
    std::string const windows = env_get("SystemRoot").value_or("C:\\windows");
    env_put("PATH", join_path(windows, "system32") + ";" + windows);
    EXPECT_FALSE(native_folder_picker_available());
    EXPECT_EQ(pick_folder(), "");
    std::string const text = log();
    EXPECT_NE(text.find("] Проверка системного диалога не удалась: не удалось запустить powershell.exe: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] Диалог выбора папки не открылся: не удалось запустить powershell.exe: "), std::string::npos)
        << text;
}

// The route with the real dialog runner behind it: on Linux it answers at once, under Wine the
// stub PowerShell ends at once; either way the page sees an empty path.
class PickRouteWithDialog : public test::ServerTest {
protected:
    void TearDown() override {
        set_folder_picker({});
        ServerTest::TearDown();
    }
};

TEST_F(PickRouteWithDialog, AnswersAnEmptyPath) {
    set_folder_picker(pick_folder);
    std::string const response = get("/pick");
    EXPECT_NE(response.find("HTTP/1.0 200 "), std::string::npos) << response;
    EXPECT_EQ(test::http_body(response), "{\"path\": \"\"}");
    EXPECT_NE(log().find("] GET /pick"), std::string::npos);
}
} // namespace klipsor
