#include "desktop/session_end.hpp"

#include <cstdlib>
#include <thread>

#include "core/job_state.hpp"
#include "core/log.hpp"

#include <windows.h>

namespace klipsor {
namespace {
LRESULT CALLBACK session_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;  // the session may end; the work is ended when it does
    case WM_ENDSESSION:
        // The system ends the process soon after this message returns, so the shutdown routine
        // runs here, before the answer.
        if (wparam) {
            logline("сеанс Windows завершается — завершение работы");
            graceful_shutdown();
            std::_Exit(0);
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}
} // namespace

void handle_session_end() {
    std::thread([] {
        HINSTANCE const instance = GetModuleHandleW(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = session_window;
        wc.hInstance = instance;
        wc.lpszClassName = L"KlipsorSessionEnd";
        if (!RegisterClassW(&wc)) return;
        // A top-level window, never shown: message-only windows do not receive the session's end.
        HWND const window = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"Клипсор", WS_POPUP, 0, 0, 0, 0, nullptr,
                                            nullptr, instance, nullptr);
        if (!window) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }).detach();
}
} // namespace klipsor
