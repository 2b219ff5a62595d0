// Where the recycle bin may take an original. Only a local fixed drive has one: on a removable,
// network, optical or RAM drive the shell's send-to-bin deletes the file for good and still
// reports success, so an original there must go to the trash folder instead. The same holds for a
// fixed drive whose bin the user has set to delete files at once.
#pragma once
#include <string>

namespace klipsor {
// "" when a file at `path` may be sent to the recycle bin; otherwise the reason it may not, for
// the diagnostic log.
std::string why_no_recycle_bin(std::string const& path);
} // namespace klipsor
