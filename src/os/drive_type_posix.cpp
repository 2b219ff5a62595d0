/*
 * Answers both drive questions with constants, without looking at the path.
 */
#include "os/drive_type.hpp"

namespace klipsor {
DriveKind drive_kind(std::string const&) { return DriveKind::unknown; }
bool recycle_bin_turned_off(std::string const&) { return false; }
} // namespace klipsor
