// The free space of the drive that holds a folder, as a user of that folder could use it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace klipsor {
// Bytes available to this process on the drive of `dir`; nullopt when the system cannot say.
std::optional<std::uint64_t> free_bytes(std::string const& dir);
} // namespace klipsor
