// The Windows folder dialog, run in a Windows PowerShell child that compiles a small C# type and
// drives the shell's file-open dialog in folder mode; and the check that this script still works.
// The script and its runners are shared; folder_picker_win32.cpp / _posix.cpp say whether the
// platform runs them.
#pragma once
#include <string>

#include "os/process.hpp"

namespace klipsor {
// The folder dialog script: one constant text, the same for the check and the pick run.
std::string const& folder_picker_script();

// The child that runs the script: powershell.exe, found on the search path, with the script as
// its one -Command argument.
Launch folder_picker_launch();

// Runs `launch` in compile-only mode (120 s): true when it ended with status 0 and answered "ok".
// A child that did not run is logged and answers false.
bool folder_picker_compiles(Launch launch);

// Runs `launch` as the dialog (600 s, compiling included) and returns the chosen folder's full
// path, or "" after a cancel or any failure. A child that did not run is logged.
std::string folder_picker_answer(Launch const& launch);

// The platform's check: folder_picker_compiles(folder_picker_launch()) on Windows; false at once,
// with nothing started, elsewhere.
bool native_folder_picker_available();

// The platform's dialog: folder_picker_answer(folder_picker_launch()) on Windows; "" at once,
// with nothing started, elsewhere.
std::string pick_folder();
} // namespace klipsor
