/*
 * Describes Win32 error codes in two steps: a code of a common cause is turned into the errno
 * value with the same phrase, and any other is looked up among the system's messages. An empty
 * string means that a step found no text, and the bare number is the last resort.
 */
#include "os/error_text.hpp"
#include "os/paths.hpp"

#include <windows.h>

#include <cerrno>

namespace klipsor {
namespace {
// The Win32 codes of the common causes, by the Russian text they share with the errno values.
std::string common_win32_text(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return common_errno_text(ENOENT);
    case ERROR_ACCESS_DENIED: return common_errno_text(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return common_errno_text(ENOSPC);
    case ERROR_WRITE_PROTECT: return common_errno_text(EROFS);
    case ERROR_FILENAME_EXCED_RANGE: return common_errno_text(ENAMETOOLONG);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return common_errno_text(EEXIST);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return common_errno_text(EBUSY);
    case ERROR_NOT_SAME_DEVICE: return common_errno_text(EXDEV);
    case ERROR_IO_DEVICE:
    case ERROR_CRC: return common_errno_text(EIO);
    default: return "";
    }
}
} // namespace

std::string system_error_text(int code) {
    DWORD const c = static_cast<DWORD>(code);
    std::string const common = common_win32_text(c);
    if (!common.empty()) return common;
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text and stores its address through the
    // buffer argument, hence the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders
    // such as %1 as they are, since no arguments are passed.
    DWORD const n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, c, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n && text ? narrow(std::wstring_view(text, n)) : "";
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) out.pop_back();
    // c is unsigned, so a code of -1 without a message is shown as 4294967295.
    return out.empty() ? "ошибка Windows " + std::to_string(c) : out;
}

std::string last_os_error() { return system_error_text(static_cast<int>(GetLastError())); }
} // namespace klipsor
