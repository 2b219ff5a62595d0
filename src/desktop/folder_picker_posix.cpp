#include "desktop/folder_picker.hpp"

namespace klipsor {
// The dialog is the Windows shell's: here the check fails and a pick answers as a cancel, with
// nothing started.
bool native_folder_picker_available() { return false; }

std::string pick_folder() { return ""; }
} // namespace klipsor
