#include "fs_links.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "os/paths.hpp"

#include <windows.h>
#include <winioctl.h>

namespace klipsor::test {
namespace {
// Wine exports this from kernel32 and nothing else does: it turns a Windows path into the Unix
// path behind it. Wine 8 answers success to CreateSymbolicLinkW and mklink without making a
// link, and refuses FSCTL_SET_REPARSE_POINT; a Unix symbolic link is what it shows as one (a
// directory with FILE_ATTRIBUTE_REPARSE_POINT), and a Unix program can be started from here.
using UnixName = char*(__cdecl*)(wchar_t const*);

UnixName wine_unix_name() {
    return reinterpret_cast<UnixName>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name"));
}

std::string unix_path(std::string const& windows_path) {
    UnixName const f = wine_unix_name();
    if (!f) return "";
    char* p = f(widen(windows_path).c_str());
    if (!p) return "";
    std::string out(p);
    HeapFree(GetProcessHeap(), 0, p);
    return out;
}

// Starts a Unix program under Wine with quoted arguments. Wine neither waits for such a child
// nor reports its exit status, so callers wait for the program's effect instead.
bool start_unix(std::string const& program, std::initializer_list<std::string> args) {
    std::wstring cmd = L"\"" + widen(program) + L"\"";
    for (auto const& a : args) cmd += L" \"" + widen(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// Polls for up to 20 s: Wine also keeps what it knows of drive letters for a moment.
bool eventually(std::function<bool()> const& cond) {
    for (int i = 0; i < 400; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool is_reparse_point(std::string const& path) {
    DWORD const a = GetFileAttributesW(widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string error_text(char const* what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }

// Test programs run side by side and all take drive letters from Q: on: two that saw the same
// letter free would each make it theirs (a link made into the other's folder, a mount manager's
// drive over a link), and one's removal would take the other's drive away mid-test. Across
// processes, one holds the letters at a time, from the mapping of a drive to its removal.
HANDLE drive_letters() {
    static HANDLE const m = CreateMutexW(nullptr, FALSE, L"Local\\klipsor-test-drive-letters");
    return m;
}

std::string take_drive_letters() {
    // An abandoned hold (a test process that ended with a drive mapped) passes to the next.
    DWORD const got = drive_letters() ? WaitForSingleObject(drive_letters(), 10 * 60 * 1000) : WAIT_FAILED;
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) return "";
    return got == WAIT_TIMEOUT ? "drive letters held by another test for 10 minutes" : error_text("drive letter lock");
}

void give_back_drive_letters() { ReleaseMutex(drive_letters()); }

// Runs `map` with the letters held; they stay held while the drive it made exists.
std::string holding_letters(std::function<std::string()> const& map) {
    if (std::string const why = take_drive_letters(); !why.empty()) return why;
    std::string const why = map();
    if (!why.empty()) give_back_drive_letters();
    return why;
}

// Wine's folder of drive letters (".../dosdevices/"), where a letter is a link; "" when unknown.
std::string dosdevices_dir() {
    std::string const c = unix_path("C:\\");  // ".../dosdevices/c:/"
    return c.size() > 3 ? c.substr(0, c.size() - 3) : std::string();
}

void remove_drive_link(std::string const& drive) {
    if (!wine_unix_name()) {
        DefineDosDeviceW(DDD_REMOVE_DEFINITION, widen(drive).c_str(), nullptr);
        return;
    }
    if (std::string const dosdevices = dosdevices_dir(); !dosdevices.empty())
        start_unix("/bin/rm", {"-f", dosdevices + ascii_lower(drive)});
    // Gone for this process before the letters pass to another.
    std::wstring const root = widen(drive + "\\");
    eventually([&] { return GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES; });
}

// The first letter from Q: that is free and shows `dir`; "" when one was found.
std::string map_free_letter(std::string const& dir, std::string& drive) {
    HANDLE const m = CreateFileW(widen(join_path(dir, "kl_drive_marker")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m == INVALID_HANDLE_VALUE) return error_text("marker");
    CloseHandle(m);
    std::string const dosdevices = dosdevices_dir();
    DWORD const used = GetLogicalDrives();
    for (char letter = 'Q'; letter <= 'Y'; ++letter) {
        if (used & (1u << (letter - 'A'))) continue;
        std::string const name = std::string(1, letter) + ":";
        bool made = false;
        if (!wine_unix_name()) made = DefineDosDeviceW(0, widen(name).c_str(), widen(dir).c_str());
        else made = !dosdevices.empty() && start_unix("/bin/ln", {"-s", unix_path(dir), dosdevices + ascii_lower(name)});
        if (!made) continue;
        std::wstring const marker = widen(name) + L"\\kl_drive_marker";
        if (eventually([&] { return GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES; })) {
            drive = name;
            DeleteFileW(widen(join_path(dir, "kl_drive_marker")).c_str());
            return "";
        }
        remove_drive_link(name);
    }
    DeleteFileW(widen(join_path(dir, "kl_drive_marker")).c_str());
    return "no drive letter could be mapped";
}

} // namespace

std::string make_dir_link(std::string const& link, std::string const& target) {
    std::wstring t = widen(target);
    for (auto& c : t)
        if (c == L'/') c = L'\\';
    DWORD const flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(widen(link).c_str(), t.c_str(), flags) && is_reparse_point(link)) return "";
    if (!wine_unix_name()) return error_text("CreateSymbolicLinkW");
    // Relative targets stay relative; an absolute one is named by its Unix path.
    bool const absolute = target.size() > 2 && target[1] == ':';
    std::string unix_target = absolute ? unix_path(target) : std::string(target);
    for (char& c : unix_target)
        if (c == '\\') c = '/';
    std::string const unix_link = unix_path(link);
    if (unix_target.empty() || unix_link.empty() || !start_unix("/bin/ln", {"-s", unix_target, unix_link}))
        return "Wine: ln could not be started";
    return eventually([&] { return is_reparse_point(link); }) ? "" : "Wine: no link shown as a reparse point";
}

std::string make_junction(std::string const& link, std::string const& target) {
    if (!CreateDirectoryW(widen(link).c_str(), nullptr)) return error_text("CreateDirectoryW");
    HANDLE h = CreateFileW(widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(widen(link).c_str());
        return error_text("CreateFileW");
    }
    // The mount-point reparse buffer: tag, data length, then the substitute name ("\??\" form)
    // and the print name, each ending in a NUL that the lengths leave out.
    std::wstring const subst = L"\\??\\" + widen(target), print = widen(target);
    std::wstring names = subst + L'\0' + print + L'\0';
    std::string buf(16 + names.size() * sizeof(wchar_t), '\0');
    auto put16 = [&](size_t at, size_t v) {
        buf[at] = static_cast<char>(v & 0xFF);
        buf[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    DWORD const tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    put16(4, 8 + names.size() * sizeof(wchar_t));         // data length
    put16(8, 0);                                          // substitute name offset
    put16(10, subst.size() * sizeof(wchar_t));            // substitute name length
    put16(12, (subst.size() + 1) * sizeof(wchar_t));      // print name offset
    put16(14, print.size() * sizeof(wchar_t));            // print name length
    std::memcpy(buf.data() + 16, names.data(), names.size() * sizeof(wchar_t));
    DWORD got = 0;
    BOOL const ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                    &got, nullptr);
    std::string const why = ok ? "" : error_text("FSCTL_SET_REPARSE_POINT");
    CloseHandle(h);
    if (!ok) RemoveDirectoryW(widen(link).c_str());
    return why;
}

void remove_link(std::string const& link) {
    // A directory link or junction goes with RemoveDirectoryW, which never touches the target;
    // under Wine the Unix link goes with rm, which never follows it either.
    if (RemoveDirectoryW(widen(link).c_str()) || DeleteFileW(widen(link).c_str())) return;
    std::string const unix_link = unix_path(link);
    if (!unix_link.empty() && start_unix("/bin/rm", {"-f", unix_link}))
        eventually([&] { return GetFileAttributesW(widen(link).c_str()) == INVALID_FILE_ATTRIBUTES; });
}

std::string map_drive(std::string const& dir, std::string& drive) {
    return holding_letters([&] { return map_free_letter(dir, drive); });
}

void unmap_drive(std::string const& drive) {
    if (drive.empty()) return;
    remove_drive_link(drive);
    give_back_drive_letters();
}

namespace {
// Wine's mount manager keeps the kind of each drive letter (and writes it to its registry key
// HKLM\Software\Wine\Drives); a letter made by a link in dosdevices is taken for a fixed disk.
// A drive it defines itself has the kind given. The layout is the one of Wine's own
// <ddk/mountmgr.h>, newer than the one the MinGW headers carry.
struct WineUnixDrive {
    ULONG size;
    ULONG type;
    ULONG fs_type;
    DWORD serial;
    ULONGLONG unix_dev;
    WCHAR letter;
    USHORT mount_point;
    USHORT device;
    USHORT label;
};
constexpr DWORD DEFINE_UNIX_DRIVE = CTL_CODE('m', 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

bool define_wine_drive(char letter, UINT type, std::string const& unix_dir) {
    HANDLE const mgr = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (mgr == INVALID_HANDLE_VALUE) return false;
    std::string buf(sizeof(WineUnixDrive) + unix_dir.size() + 1, '\0');
    WineUnixDrive d{};
    d.size = static_cast<ULONG>(buf.size());
    d.type = type;
    d.letter = static_cast<WCHAR>(ascii_lower(std::string(1, letter))[0]);
    d.mount_point = unix_dir.empty() ? 0 : static_cast<USHORT>(sizeof(WineUnixDrive));
    std::memcpy(buf.data(), &d, sizeof d);
    std::memcpy(buf.data() + sizeof d, unix_dir.c_str(), unix_dir.size());
    DWORD got = 0;
    BOOL const ok = DeviceIoControl(mgr, DEFINE_UNIX_DRIVE, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
    CloseHandle(mgr);
    return ok;
}

// The first letter from Q: that is free, defined through the mount manager as `kind`.
std::string define_free_letter(std::string const& dir, std::string const& kind, std::string& drive) {
    UINT const type = kind == "floppy" ? DRIVE_REMOVABLE : kind == "network" ? DRIVE_REMOTE : kind == "cdrom" ? DRIVE_CDROM
                                                                                                               : DRIVE_FIXED;
    std::string const unix_dir = unix_path(dir);
    if (unix_dir.empty()) return "no Unix path for " + dir;
    DWORD const used = GetLogicalDrives();
    for (char letter = 'Q'; letter <= 'Y'; ++letter) {
        if (used & (1u << (letter - 'A'))) continue;
        if (!define_wine_drive(letter, type, unix_dir)) return error_text("IOCTL_MOUNTMGR_DEFINE_UNIX_DRIVE");
        std::string const name = std::string(1, letter) + ":";
        std::wstring const root = widen(name + "\\");
        if (eventually([&] { return GetDriveTypeW(root.c_str()) == type; })) {
            drive = name;
            return "";
        }
        define_wine_drive(letter, DRIVE_NO_ROOT_DIR, "");
        return "Wine shows " + name + " as kind " + std::to_string(GetDriveTypeW(root.c_str()));
    }
    return "no free drive letter";
}
} // namespace

std::string map_drive_of_kind(std::string const& dir, std::string const& kind, std::string& drive) {
    if (!wine_unix_name()) return "drive kinds are set only under Wine";
    return holding_letters([&] { return define_free_letter(dir, kind, drive); });
}

void unmap_drive_of_kind(std::string const& drive) {
    if (drive.empty()) return;
    define_wine_drive(drive[0], DRIVE_NO_ROOT_DIR, "");
    give_back_drive_letters();
}

std::string set_bin_deletes_at_once(std::string const& drive, bool on) {
    wchar_t volume[64] = {};
    if (!GetVolumeNameForVolumeMountPointW(widen(drive + "\\").c_str(), volume, 64))
        return error_text("GetVolumeNameForVolumeMountPointW");
    std::wstring const name(volume);
    auto const open = name.find(L'{'), close = name.find(L'}');
    if (open == std::wstring::npos || close == std::wstring::npos) return "no volume GUID in " + narrow(name);
    std::wstring const key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\BitBucket\\Volume\\" +
                             name.substr(open, close - open + 1);
    if (!on) {
        RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
        return "";
    }
    DWORD const one = 1;
    LSTATUS const status = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"NukeOnDelete", REG_DWORD, &one, sizeof one);
    return status == ERROR_SUCCESS ? "" : "RegSetKeyValueW: error " + std::to_string(status);
}
} // namespace klipsor::test
