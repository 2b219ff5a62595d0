/*
 * Each answer starts a PowerShell child of its own and waits for it.
 */
#include "desktop/folder_picker.hpp"

namespace klipsor {
bool native_folder_picker_available() { return folder_picker_compiles(folder_picker_launch()); }

std::string pick_folder() { return folder_picker_answer(folder_picker_launch()); }
} // namespace klipsor
