/*
 * Makes and removes symbolic links with the system calls; functions for Windows-only features
 * answer with a fixed reason and change nothing, so an empty string means success.
 */
#include "fs_links.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace klipsor::test {
std::string make_dir_link(std::string const& link, std::string const& target) {
    // The target is stored as given: a relative one resolves from the link's folder.
    return ::symlink(target.c_str(), link.c_str()) == 0 ? "" : std::strerror(errno);
}
std::string make_junction(std::string const&, std::string const&) { return "junctions exist only on Windows"; }
// unlink takes the link itself, not its target; a failure goes unreported.
void remove_link(std::string const& link) { ::unlink(link.c_str()); }
std::string map_drive(std::string const&, std::string&) { return "drive letters exist only on Windows"; }
void unmap_drive(std::string const&) {}
std::string map_drive_of_kind(std::string const&, std::string const&, std::string&) { return "drive kinds exist only on Windows"; }
void unmap_drive_of_kind(std::string const&) {}
std::string set_bin_deletes_at_once(std::string const&, bool) { return "the recycle bin exists only on Windows"; }
} // namespace klipsor::test
