#include "os/drive_type.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
namespace {
// The root of the volume that holds `path` ("Q:\", "\\server\share\", or a folder a volume is
// mounted on); the path itself need not exist yet.
std::optional<std::wstring> volume_root(std::string const& path) {
    std::error_code ec;
    std::wstring const absolute = std::filesystem::absolute(to_native(path), ec).wstring();
    if (ec) return std::nullopt;
    std::vector<wchar_t> root(std::max<size_t>(absolute.size() + 2, MAX_PATH + 1));
    if (!GetVolumePathNameW(absolute.c_str(), root.data(), static_cast<DWORD>(root.size()))) return std::nullopt;
    return std::wstring(root.data());
}
} // namespace

DriveKind drive_kind(std::string const& path) {
    auto const root = volume_root(path);
    if (!root) return DriveKind::unknown;
    switch (GetDriveTypeW(root->c_str())) {
    case DRIVE_FIXED: return DriveKind::fixed;
    case DRIVE_REMOVABLE: return DriveKind::removable;
    case DRIVE_REMOTE: return DriveKind::network;
    case DRIVE_CDROM: return DriveKind::cdrom;
    case DRIVE_RAMDISK: return DriveKind::ramdisk;
    default: return DriveKind::unknown;
    }
}

// The recycle bin's setting «Уничтожать файлы сразу после удаления, не помещая их в корзину» is
// the value NukeOnDelete of the volume's key below BitBucket\Volume, named by the volume's GUID.
bool recycle_bin_turned_off(std::string const& path) {
    auto const root = volume_root(path);
    if (!root) return false;
    wchar_t volume[64] = {};
    if (!GetVolumeNameForVolumeMountPointW(root->c_str(), volume, 64)) return false;
    std::wstring const name(volume);  // \\?\Volume{GUID}\ -> {GUID}
    auto const open = name.find(L'{'), close = name.find(L'}');
    if (open == std::wstring::npos || close == std::wstring::npos || close < open) return false;
    std::wstring const key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\BitBucket\\Volume\\" +
                             name.substr(open, close - open + 1);
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"NukeOnDelete", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
        return false;
    return value != 0;
}
} // namespace klipsor
