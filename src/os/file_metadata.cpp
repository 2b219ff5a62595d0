/*
 * Compares a path's present identity with an earlier one; no identity means false.
 */
#include "os/file_metadata.hpp"

namespace klipsor {
bool same_file(std::filesystem::path const& path, FileIdentity const& expected) {
    auto const now = file_identity(path);
    return now && *now == expected;
}
} // namespace klipsor
