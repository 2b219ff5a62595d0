// The program entry on Linux: the settings, the stop signals' thread, then start-up; a start-up failure ends the
// process with status 1 and one line on standard error that says what failed and what to do.
#include <stdexcept>

#include "os/env.hpp"
#include "core/settings.hpp"
#include "desktop/startup.hpp"
#include "desktop/stop_signals.hpp"

int main(int argc, char** argv) {
    try {
        klipsor::settle_start_settings(klipsor::program_file_path());
        klipsor::handle_stop_signals();
        return klipsor::run_app(std::vector<std::string>(argv + 1, argv + argc));
    } catch (std::exception const& e) {
        klipsor::tell_startup_failure(klipsor::startup_failure_text(e));
        return 1;
    }
}
