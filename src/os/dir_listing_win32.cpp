#include "os/dir_listing.hpp"

#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
namespace {
// The standard library of this build answers "not a link" for every link, so the decision comes
// from the entry's own attributes as FindFirstFileExW reports them, without opening it. A
// reparse point whose tag is a name surrogate (symbolic link, junction, mount point: bit 29 of
// the tag, as IsReparseTagNameSurrogate tests it) leads elsewhere; so does one whose tag is not
// reported (0, as Wine gives for a link). Other reparse points (cloud placeholders of a synced
// folder, for one) keep their contents in place and are walked like plain directories.
bool leads_elsewhere(WIN32_FIND_DATAW const& fd) {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    DWORD const tag = fd.dwReserved0;
    return tag == 0 || (tag & 0x20000000u) != 0;
}

struct Find {
    HANDLE h;
    ~Find() {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
};
} // namespace

DirListing list_directory(std::string const& dir) {
    DirListing out;
    if (dir.empty()) return out;
    WIN32_FIND_DATAW fd;
    Find find{FindFirstFileExW(win32_path(join_path(dir, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                               FIND_FIRST_EX_LARGE_FETCH)};
    if (find.h == INVALID_HANDLE_VALUE) return out;
    out.ok = true;
    do {
        std::wstring_view const name(fd.cFileName);
        if (name == L"." || name == L"..") continue;
        // NTFS allows an unpaired surrogate in a name; no UTF-8 text names that file, and a
        // replacement character would name another one.
        if (!valid_utf16(name)) {
            ++out.unnamed;
            continue;
        }
        DirEntry entry{narrow(name)};
        entry.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.walkable = entry.is_dir && !leads_elsewhere(fd);
        entry.not_a_file = !entry.is_dir && (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
        out.entries.push_back(std::move(entry));
    } while (FindNextFileW(find.h, &fd));
    return out;
}
} // namespace klipsor
