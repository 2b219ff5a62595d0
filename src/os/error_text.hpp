// Operating-system errors as the user reads them: the common causes (not found, access denied,
// no space, read-only, name too long, already there, busy, another volume, input/output) in
// Russian on every platform, any other cause as the system describes it. Built from
// error_text.cpp with error_text_posix.cpp or error_text_win32.cpp.
#pragma once
#include <string>
#include <system_error>

namespace klipsor {
// The description of an error from std::filesystem, a socket or our own layers: errno values
// (the generic category) and the platform's own codes (the system category) alike.
std::string error_text(std::error_code const& ec);
// The description of the calling thread's last error: errno on POSIX, GetLastError on Windows.
std::string last_os_error();
// The description of a code of the system category (an errno value on POSIX, a Win32 error code
// on Windows).
std::string system_error_text(int code);
// The Russian text of an errno value of the common causes; "" for any other value.
std::string common_errno_text(int err);
} // namespace klipsor
