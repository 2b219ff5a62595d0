// Links, junctions and drive letters for the listing's tests, each made the platform's own way.
// Every function answers "" when it did its work, or the reason it could not.
#pragma once
#include <filesystem>
#include <string>

namespace klipsor::test {
// A symbolic link at `link` to the directory `target`, kept as given (relative to the link's
// folder, or absolute). Remove it with remove_link: a recursive removal of the test folder must
// never find it, since the Windows build's standard library would walk through it.
std::string make_dir_link(std::string const& link, std::string const& target);
// A junction at `link` to the absolute directory `target` (Windows only).
std::string make_junction(std::string const& link, std::string const& target);
void remove_link(std::string const& link);
// A drive letter ("Q:") for the directory `dir`, set in `drive` (Windows only); unmap_drive undoes it.
std::string map_drive(std::string const& dir, std::string& drive);
void unmap_drive(std::string const& drive);
// Under Wine only: a drive letter for `dir` that Wine reports as `kind` ("hd", "floppy", "network",
// "cdrom"), defined through Wine's mount manager, which keeps the kinds in its registry key
// HKLM\Software\Wine\Drives. unmap_drive_of_kind removes it.
std::string map_drive_of_kind(std::string const& dir, std::string const& kind, std::string& drive);
void unmap_drive_of_kind(std::string const& drive);
// Windows: sets (or, with false, removes) the current user's setting that the recycle bin of the
// volume of `drive` ("Q:") deletes files at once.
std::string set_bin_deletes_at_once(std::string const& drive, bool on);

// For the length of a scope: a drive letter for `dir`, and the process's current directory in
// its subfolder `current`, so that the drive's letter alone ("Q:") names that subfolder to the
// file system. `why` is "" when both are set.
class DriveInScope {
public:
    DriveInScope(std::string const& dir, std::string const& current) {
        why = map_drive(dir, drive);
        std::error_code ec;
        if (why.empty()) std::filesystem::current_path(std::filesystem::path(drive + "\\" + current), ec);
        if (ec) why = ec.message();
    }
    ~DriveInScope() {
        std::error_code ec;
        std::filesystem::current_path(before_, ec);
        unmap_drive(drive);
    }
    DriveInScope(DriveInScope const&) = delete;
    DriveInScope& operator=(DriveInScope const&) = delete;
    std::string drive;
    std::string why;

private:
    std::filesystem::path before_ = std::filesystem::current_path();
};
} // namespace klipsor::test
