/*
 * Sorts descriptors 0, 1 and 2 into closed, null device or anything else, comparing device numbers
 * with those of /dev/null.
 */
#include "std_streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace {
std::string kind(int fd) {
    struct stat s{}, null{};
    if (fstat(fd, &s) != 0) return "none";
    if (stat("/dev/null", &null) == 0 && S_ISCHR(s.st_mode) && s.st_rdev == null.st_rdev) return "null";
    return "other";
}
} // namespace

std::string std_stream_kinds() { return "in=" + kind(0) + " out=" + kind(1) + " err=" + kind(2); }
