#include "os/drive_type.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
DriveKind drive_kind(std::string const& path) {
    std::error_code ec;
    std::wstring const absolute = std::filesystem::absolute(to_native(path), ec).wstring();
    if (ec) return DriveKind::unknown;
    // The volume's root ("Q:\", "\\server\share\", or a folder a volume is mounted on), which is
    // what GetDriveTypeW asks about; the path itself need not exist yet.
    std::vector<wchar_t> root(std::max<size_t>(absolute.size() + 2, MAX_PATH + 1));
    if (!GetVolumePathNameW(absolute.c_str(), root.data(), static_cast<DWORD>(root.size()))) return DriveKind::unknown;
    switch (GetDriveTypeW(root.data())) {
    case DRIVE_FIXED: return DriveKind::fixed;
    case DRIVE_REMOVABLE: return DriveKind::removable;
    case DRIVE_REMOTE: return DriveKind::network;
    case DRIVE_CDROM: return DriveKind::cdrom;
    case DRIVE_RAMDISK: return DriveKind::ramdisk;
    default: return DriveKind::unknown;
    }
}
} // namespace klipsor
