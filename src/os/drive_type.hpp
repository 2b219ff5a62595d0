// What kind of drive holds a path: a local fixed disk, or one of the kinds that have no recycle
// bin (removable, network, optical, RAM disk). Built from drive_type_posix.cpp or drive_type_win32.cpp.
#pragma once
#include <string>

namespace klipsor {
enum class DriveKind { fixed, removable, network, cdrom, ramdisk, unknown };

// Windows: GetDriveTypeW of the volume that holds `path`. Elsewhere always unknown: drive kinds
// decide only where the original may go on Windows.
DriveKind drive_kind(std::string const& path);
// Windows: the user has set the recycle bin of that volume to delete files at once (its
// NukeOnDelete setting). Elsewhere false.
bool recycle_bin_turned_off(std::string const& path);
// The kind as the diagnostic log names it ("съёмный", "сетевой", ...).
std::string drive_kind_text(DriveKind kind);
} // namespace klipsor
