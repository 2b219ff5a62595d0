// The job's record of the disk (SPACE): the free space of the job folder's drive at the start and
// the end, and where the replaced originals went, so that the page never shows the new files'
// saving as space the disk has gained.
#pragma once
#include <cstdint>
#include <string>

#include "engine/replace.hpp"

namespace klipsor {
// At the worker's start: a fresh record with the drive's free space now. In mode trash it logs,
// once per job, why the recycle bin will not be used when it cannot be.
void begin_job_space(std::string const& folder, std::string const& mode, bool dryrun);
// A replaced original of `size` bytes, now `new_size`, that went to `kept`.
void count_replaced(KeptIn kept, std::uint64_t size, std::uint64_t new_size);
// Before the job is marked finished: the drive's free space at the end.
void end_job_space(std::string const& folder);
} // namespace klipsor
