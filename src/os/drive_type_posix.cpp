#include "os/drive_type.hpp"

namespace klipsor {
DriveKind drive_kind(std::string const&) { return DriveKind::unknown; }
} // namespace klipsor
