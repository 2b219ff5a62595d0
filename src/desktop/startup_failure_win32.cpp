// A start-up failure on Windows, where the program has no console: a message box, but only on the
// desktop of a user who can answer it. A process on an invisible window station (a service) or
// without an input desktop (a locked or disconnected session, a run with no display at all)
// would wait for ever on a box nobody sees; it ends at once with the failure status alone. So does
// one where no window can be made (Wine with no display).
#include "desktop/startup.hpp"
#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
namespace {
bool interactive_desktop() {
    USEROBJECTFLAGS flags{};
    HWINSTA const station = GetProcessWindowStation();
    if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) ||
        !(flags.dwFlags & WSF_VISIBLE))
        return false;
    HDESK const input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!input) return false;
    CloseDesktop(input);
    if (GetSystemMetrics(SM_CMONITORS) <= 0) return false;
    HWND const probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!probe) return false;
    DestroyWindow(probe);
    return true;
}
} // namespace

void tell_startup_failure(std::string const& text) {
    if (!interactive_desktop()) return;
    MessageBoxW(nullptr, widen(text).c_str(), L"Клипсор", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}
} // namespace klipsor
