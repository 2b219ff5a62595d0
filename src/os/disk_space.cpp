#include "os/disk_space.hpp"

#include <filesystem>
#include <system_error>

#include "os/paths.hpp"

namespace klipsor {
std::optional<std::uint64_t> free_bytes(std::string const& dir) {
    std::error_code ec;
    // GetDiskFreeSpaceExW on Windows, statvfs elsewhere: `available` leaves out what only an
    // administrator may use, so it is the space the user's next files will find.
    auto const info = std::filesystem::space(to_native(dir), ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(info.available);
}
} // namespace klipsor
