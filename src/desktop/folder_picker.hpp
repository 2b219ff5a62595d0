// The Windows folder dialog, run in a Windows PowerShell child that compiles a small C# type and
// drives the shell's file-open dialog in folder mode; and the check that this script still works.
#pragma once
#include <string>

namespace klipsor {
// The folder dialog script: one constant text, the same for the check and the pick run.
std::string const& folder_picker_script();

// Runs the script in compile-only mode (120 s): true when it ended with status 0 and answered
// "ok". False at once, with nothing started, when not on Windows.
bool native_folder_picker_available();

// Shows the dialog (600 s, compiling included) and returns the chosen folder's full path, or ""
// after a cancel or any failure. "" at once, with nothing started, when not on Windows.
std::string pick_folder();
} // namespace klipsor
