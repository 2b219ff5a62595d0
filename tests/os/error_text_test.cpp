/*
 * Checks the Russian wording of common system errors, first by feeding codes straight to
 * error_text and system_error_text, then by provoking real failures. The codes come in both
 * standard categories, since the same cause can arrive as an errno value or as the platform's own
 * number. The real failures all use a path that does not exist, so a rename, a hard link, a copy
 * and a program start must agree on one text.
 */
#include "os/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "os/file_ops.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "os/process.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
class ErrorText : public test::TempDirTest {};

// The expected texts are spelled out here, so a change of wording in the program shows up as a
// failure.
std::string const NOT_FOUND = "файл или папка не найдены";
std::string const DENIED = "доступ запрещён";
std::string const NO_SPACE = "на диске нет места";
std::string const READ_ONLY = "диск доступен только для чтения";
std::string const TOO_LONG = "слишком длинное имя или путь";
std::string const EXISTS = "файл или папка с таким именем уже есть";
std::string const BUSY = "файл занят другой программой";
std::string const OTHER_VOLUME = "файл на другом диске или томе";
std::string const IO = "ошибка ввода-вывода";
} // namespace

TEST_F(ErrorText, TheCommonCausesAreRussianWhereverTheCodeComesFrom) {
    struct Case { int code; std::string text; };
    std::vector<Case> const errno_cases = {
        {ENOENT, NOT_FOUND}, {EACCES, DENIED}, {EPERM, DENIED}, {ENOSPC, NO_SPACE}, {EROFS, READ_ONLY},
        {ENAMETOOLONG, TOO_LONG}, {EEXIST, EXISTS}, {EBUSY, BUSY}, {EXDEV, OTHER_VOLUME}, {EIO, IO},
    };
    for (auto const& c : errno_cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(error_text(std::error_code(c.code, std::generic_category())), c.text);
    }
    // The platform's own codes: errno values on POSIX, Win32 codes on Windows.
#ifdef _WIN32
    std::vector<Case> const native_cases = {
        {2, NOT_FOUND}, {3, NOT_FOUND}, {5, DENIED}, {112, NO_SPACE}, {39, NO_SPACE}, {19, READ_ONLY},
        {206, TOO_LONG}, {80, EXISTS}, {183, EXISTS}, {32, BUSY}, {33, BUSY}, {17, OTHER_VOLUME}, {1117, IO},
    };
#else
    // On POSIX the system category uses errno values too, so the same table serves both loops.
    std::vector<Case> const native_cases = errno_cases;
#endif
    for (auto const& c : native_cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(error_text(std::error_code(c.code, std::system_category())), c.text);
        EXPECT_EQ(system_error_text(c.code), c.text);
    }
    // Any other cause as the system gives it.
    EXPECT_EQ(error_text(std::error_code(EINVAL, std::generic_category())), std::generic_category().message(EINVAL));
    // Neither code is in the tables above. The wording is the system's own, so only its presence
    // is checked.
    EXPECT_FALSE(system_error_text(IS_WINDOWS ? 87 : EINVAL).empty());
    // A default error_code holds 0, meaning success, and gives no text.
    EXPECT_EQ(error_text(std::error_code()), "");
}

TEST_F(ErrorText, RealFailuresOfTheFileSystemAndOfAStartSpeakRussian) {
    std::string const missing = path("нет такого.mp4");
    std::string error;
    EXPECT_EQ(rename_on_volume(missing, path("other.mp4"), &error), Renamed::failed);
    EXPECT_EQ(error, NOT_FOUND);
    std::error_code ec;
    // The overload with an error code reports the failure in ec instead of throwing.
    std::filesystem::create_hard_link(to_native(missing), to_native(path("link.mp4")), ec);
    EXPECT_EQ(error_text(ec), NOT_FOUND);
    EXPECT_EQ(copy_content(missing, path("copy.mp4")).error, NOT_FOUND);
    Launch l;
    l.argv = {path("нет программы")};
    EXPECT_EQ(Process::start(l, &error), nullptr);
    // Searched for rather than compared, so the message may say more than the cause.
    EXPECT_NE(error.find(NOT_FOUND), std::string::npos) << error;
}
} // namespace klipsor
