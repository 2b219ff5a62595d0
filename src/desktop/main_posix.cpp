// The program entry on Linux: settings first, then start-up; a start-up failure ends the
// process with status 1 and one line on standard error.
#include <iostream>
#include <stdexcept>

#include "core/env.hpp"
#include "core/settings.hpp"
#include "desktop/startup.hpp"

int main(int argc, char** argv) {
    try {
        klipsor::settle_settings(klipsor::program_file_path());
        return klipsor::run_app(std::vector<std::string>(argv + 1, argv + argc));
    } catch (std::exception const& e) {
        std::cerr << "Клипсор не запустился: " << e.what() << std::endl;
        return 1;
    }
}
