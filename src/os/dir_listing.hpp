// One directory's entries as a walk of the folder tree needs them: each entry's UTF-8 name,
// whether it is a directory, whether the walk may enter it, and whether the listing itself says
// that it holds no data to read. An entry that leads somewhere else (a symbolic link, a junction,
// a mount point) is never to be entered, so a walk stays inside the folder it began with. Built
// from dir_listing_posix.cpp or dir_listing_win32.cpp.
#pragma once
#include <string>
#include <vector>

namespace klipsor {
struct DirEntry {
    std::string name;        // UTF-8 on Windows; the exact bytes of the name elsewhere
    bool is_dir = false;     // a directory, or a link to one
    bool walkable = false;   // a directory of this tree itself: a walk may go in
    // The listing names the entry a pipe, socket or device. False when it does not say (a file
    // system that leaves the type out, a link), and the type may change before the entry is opened.
    bool not_a_file = false;
};

struct DirListing {
    bool ok = false;              // false: the directory could not be listed
    std::vector<DirEntry> entries;
    unsigned unnamed = 0;         // entries passed over: their names cannot be written in UTF-8
};

// Never follows anything but the path given; "." and ".." are not listed.
DirListing list_directory(std::string const& dir);
} // namespace klipsor
