// The program entry on Windows: a GUI-subsystem program (no console window) with a wide entry,
// so the arguments arrive as UTF-16 and become UTF-8 here. A start-up failure ends the process
// with status 1, told in a message box where a user can see one (there is no console).
#include <stdexcept>
#include <string>
#include <vector>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "desktop/session_end.hpp"
#include "desktop/startup.hpp"

#include <windows.h>
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    try {
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        std::vector<std::string> args;
        for (int i = 1; argv && i < argc; ++i) args.push_back(klipsor::narrow(argv[i]));
        if (argv) LocalFree(argv);
        klipsor::settle_start_settings(klipsor::program_file_path());
        klipsor::handle_session_end();
        return klipsor::run_app(args);
    } catch (std::exception const& e) {
        klipsor::tell_startup_failure(klipsor::startup_failure_text(e));
        return 1;
    }
}
