/*
 * Counts reads per file and for the whole process; relaxed order suffices because the total guards
 * no other data.
 */
#include "os/file_io.hpp"

#include <atomic>

namespace klipsor {
namespace {
std::atomic<std::uint64_t> ALL_READS{0};
} // namespace

void ReadOnlyFile::count_read() {
    ++reads_;
    ALL_READS.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t ReadOnlyFile::total_reads() { return ALL_READS.load(); }
} // namespace klipsor
