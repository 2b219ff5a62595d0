// The self-test: checks the installation (page files, folder dialog script, both FFmpeg tools,
// a one-second test clip) and writes the findings as a JSON report instead of starting up.
#pragma once
#include <string>

namespace klipsor {
// Runs the checks and writes the report to `report_path` (created or replaced). Returns 0 when
// every check passed and 1 otherwise; 2, with one line on standard error, when the report could
// not be written.
int run_self_test(std::string const& report_path);
// The same with the folder dialog check given in place of native_folder_picker_available.
int run_self_test(std::string const& report_path, bool (*folder_picker_check)());
} // namespace klipsor
