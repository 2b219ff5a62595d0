/*
 * Reaches folders and files below a root folder through full paths, as the Win32 calls used here
 * take a path and not a folder handle with a name. walk() opens one part after another from the
 * root down, checks each on its handle and collects the handles in a Native. open() moves that
 * Native into the TreeDir, which keeps the handles until it is destroyed, while check() drops them
 * on return and passes on only the error text. The entry methods build the path with at() and,
 * where the kind of entry matters, check both the opened handle and the folder's listing.
 */
#include "os/tree_files.hpp"

#include <vector>

#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
// Every part from the job folder down is held open without FILE_SHARE_DELETE: while the folder
// is in use none of them can be renamed, removed or replaced by a junction, so the path that
// names an entry below it keeps leading to the place that was checked.
struct TreeDir::Native {
    std::vector<HANDLE> parts;
    ~Native() {
        for (HANDLE h : parts) CloseHandle(h);
    }
};

namespace {
// Both separators split, so "a\b/c" gives a, b, c. Empty parts and "." are dropped, while ".." is
// kept for walk() to refuse.
std::vector<std::string> parts_of(std::string const& rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t const end = std::min(rel.find_first_of("\\/", start), rel.size());
        std::string const part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

HANDLE open_entry(std::string const& path, DWORD access, DWORD share) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; without it the walk would
    // fail at its first part.
    return CreateFileW(win32_path(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

EntryInfo info_of(BY_HANDLE_FILE_INFORMATION const& info) {
    EntryInfo e;
    e.identity.volume = info.dwVolumeSerialNumber;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 4294967298.
    e.identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    e.identity.size_bytes = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    e.identity.mtime_ns = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                                    info.ftLastWriteTime.dwLowDateTime) * 100;
    e.links = info.nNumberOfLinks;
    return e;
}

bool is_regular(BY_HANDLE_FILE_INFORMATION const& info) {
    // Files are held to a stricter rule than folders: a reparse point with any tag is refused, not
    // only one that leads elsewhere.
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// The second code is what Windows gives when a folder on the way to the name is absent. Any other
// code leaves it open whether the entry exists.
bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// A reparse point whose tag is a name surrogate (symbolic link, junction, mount point: bit 29, as
// IsReparseTagNameSurrogate tests it), or whose tag is not reported (0, as Wine gives for a link),
// leads elsewhere; a folder with another tag (a cloud placeholder) keeps its contents in place,
// as the listing also holds.
bool leads_elsewhere(DWORD attributes, DWORD tag) {
    // A symbolic link's tag 0xA000000C has bit 29 set and leads elsewhere; a cloud tag such as
    // 0x9000001A does not. The attribute is tested first because a tag means nothing without it.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag == 0 || (tag & 0x20000000u) != 0);
}

// The entry as its folder lists it. Windows opens a link itself under FILE_FLAG_OPEN_REPARSE_POINT,
// so the handle's own attributes decide; Wine opens a Unix link's target instead and shows the
// link only in the listing, which is therefore asked as well.
bool listed_as_link(std::string const& path, bool any_reparse) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(win32_path(path).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    // Files are asked with any_reparse true, to match is_regular(), and folders with false, to let
    // placeholders through. dwReserved0 holds the tag when the reparse attribute is set.
    return any_reparse ? (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                       : leads_elsewhere(fd.dwFileAttributes, fd.dwReserved0);
}

bool handle_leads_elsewhere(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // A handle that will not tell its tag counts as leading elsewhere, so walk() refuses the
    // folder.
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    return leads_elsewhere(tag.FileAttributes, tag.ReparseTag);
}

struct Walk {
    // Every early return of walk() can leave the handles here: unless open() takes them over, they
    // are closed together with the Walk.
    std::unique_ptr<TreeDir::Native> native = std::make_unique<TreeDir::Native>();
    std::string path;
    std::string error;
    bool stopped = false;  // a part did not exist and missing parts were allowed
};
Walk walk(std::string const& root, std::string const& rel, bool create, bool missing_ok) {
    Walk w;
    w.path = root;
    // The root is opened without FILE_FLAG_OPEN_REPARSE_POINT, so a root that is a link is
    // followed and the volume noted below is that of its target.
    HANDLE h = CreateFileW(win32_path(root).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) {
        // The error text is taken before CloseHandle, which could change the last error.
        w.error = last_os_error() + ": " + root;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return w;
    }
    w.native->parts.push_back(h);
    DWORD const volume = info.dwVolumeSerialNumber;
    for (auto const& part : parts_of(rel)) {
        w.path = join_path(w.path, part);
        // ".." is an ordinary folder to the checks below and would let "a\..\.." climb above the
        // root.
        if (part == "..") {
            w.error = "недопустимая часть пути: " + w.path;
            return w;
        }
        // An existing name is accepted whether it is a folder or a file; the checks on the opened
        // handle tell them apart.
        if (create && !CreateDirectoryW(win32_path(w.path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            w.error = last_os_error() + ": " + w.path;
            return w;
        }
        h = open_entry(w.path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (h == INVALID_HANDLE_VALUE) {
            if (missing(GetLastError()) && missing_ok) {
                w.stopped = true;
                return w;
            }
            w.error = last_os_error() + ": " + w.path;
            return w;
        }
        // The handle is stored before the part is checked, so that a refusal below closes it as
        // well.
        w.native->parts.push_back(h);
        if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            handle_leads_elsewhere(h) || listed_as_link(w.path, false)) {
            w.error = "ссылка или не папка: " + w.path;
            return w;
        }
        // The serial number is compared with the root's, not the parent's, so one value holds for
        // the whole chain.
        if (info.dwVolumeSerialNumber != volume) {
            w.error = "другой том: " + w.path;
            return w;
        }
    }
    return w;
}
} // namespace

TreeDir::TreeDir(std::unique_ptr<Native> native, std::string path) : native_(std::move(native)), path_(std::move(path)) {}
TreeDir::~TreeDir() = default;

std::unique_ptr<TreeDir> TreeDir::open(std::string const& root, std::string const& rel, bool create, std::string* error) {
    Walk w = walk(root, rel, create, false);
    // An empty error is the sign of success here, not the handles: a walk that failed halfway
    // still holds those of the earlier parts.
    if (!w.error.empty()) {
        if (error) *error = w.error;
        return nullptr;
    }
    return std::unique_ptr<TreeDir>(new TreeDir(std::move(w.native), w.path));
}

// The temporary Walk closes its handles at the end of this statement, after the text has been
// copied out.
std::string TreeDir::check(std::string const& root, std::string const& rel) { return walk(root, rel, false, true).error; }

std::optional<EntryInfo> TreeDir::entry(std::string const& name) const {
    HANDLE h = open_entry(at(name), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    bool const ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    // The handle is closed by now, but `info` is a copy and stays usable. The listing is asked
    // last, and only for an entry that looks regular.
    if (!ok || !is_regular(info) || listed_as_link(at(name), true)) return std::nullopt;
    return info_of(info);
}

std::optional<bool> TreeDir::taken(std::string const& name) const {
    // GetFileAttributesW describes a link itself and not its target, so a dangling link counts as
    // taken.
    if (GetFileAttributesW(win32_path(at(name)).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    if (missing(GetLastError())) return false;
    return std::nullopt;
}

std::unique_ptr<ReadOnlyFile> TreeDir::open_file(std::string const& name, bool attributes, std::string* error) const {
    // FlushFileBuffers needs write access, and setting the attributes FILE_WRITE_ATTRIBUTES.
    DWORD const access = GENERIC_READ | (attributes ? GENERIC_WRITE : 0);
    // Sharing everything lets the open succeed while others have the file open for writing or
    // deletion.
    HANDLE h = open_entry(at(name), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = last_os_error() + ": " + at(name);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The type comes first: a pipe or a device has no file information worth asking for. A folder
    // does open here, thanks to the flags of open_entry(), and is_regular() turns it away.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) || !is_regular(info) ||
        listed_as_link(at(name), true)) {
        CloseHandle(h);
        if (error) *error = std::string(NOT_A_FILE) + ": " + at(name);
        return nullptr;
    }
    return ReadOnlyFile::adopt(reinterpret_cast<std::intptr_t>(h));
}

std::unique_ptr<NewFile> TreeDir::create_file(std::string const& name, WriteFailure* failure) const {
    // CREATE_NEW fails when the name exists. Sharing only reads keeps others from writing to or
    // deleting the file while this handle is open.
    HANDLE h = CreateFileW(win32_path(at(name)).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD const code = GetLastError();
        // Either of the two codes for a full disk sets the second value, so a caller can tell lack
        // of space from other failures.
        if (failure) *failure = {last_os_error() + ": " + at(name), code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL};
        return nullptr;
    }
    return NewFile::adopt(reinterpret_cast<std::intptr_t>(h));
}

Renamed TreeDir::move_in(std::string const& from, std::string const& name, std::string* error) const {
    // Flags of 0 leave out both copying and replacing: a move to another volume fails with
    // ERROR_NOT_SAME_DEVICE instead of becoming a slow copy, and an existing target makes the move
    // fail.
    if (MoveFileExW(win32_path(from).c_str(), win32_path(at(name)).c_str(), 0)) return Renamed::done;
    if (GetLastError() == ERROR_NOT_SAME_DEVICE) return Renamed::other_volume;
    if (error) *error = last_os_error() + ": " + at(name);
    return Renamed::failed;
}

bool TreeDir::rename(std::string const& name, TreeDir const& to, std::string const& to_name, bool replace,
                     std::string* error) const {
    if (MoveFileExW(win32_path(at(name)).c_str(), win32_path(to.at(to_name)).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0))
        return true;
    if (error) *error = last_os_error() + ": " + to.at(to_name);
    return false;
}

bool TreeDir::link(std::string const& name, TreeDir const& to, std::string const& to_name, std::string* error) const {
    // CreateHardLinkW takes the new name first and the existing one second, the reverse of linkat.
    if (CreateHardLinkW(win32_path(to.at(to_name)).c_str(), win32_path(at(name)).c_str(), nullptr)) return true;
    if (error) *error = last_os_error() + ": " + to.at(to_name);
    return false;
}

bool TreeDir::remove(std::string const& name) const { return DeleteFileW(win32_path(at(name)).c_str()) != 0; }

bool TreeDir::flush() const { return true; }

// 255 UTF-16 units for one part; the whole path has no limit of its own in its long form.
bool name_fits(std::string const&, std::string const& name) {
    // The name is widened first because the limit counts UTF-16 units: 255 Cyrillic letters fit,
    // while a character outside the basic plane takes two units.
    return widen(name).size() <= 255;
}

std::optional<EntryInfo> open_file_info(std::intptr_t handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    // The handle stays open and with the caller. With no name to look up, only its own attributes
    // are checked, not the listing.
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &info) || !is_regular(info)) return std::nullopt;
    return info_of(info);
}

// A handle opened for reading only gives false here, so a file from open_file() must have been
// opened with `attributes`.
bool flush_open_file(std::intptr_t handle) { return FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) != 0; }
} // namespace klipsor
