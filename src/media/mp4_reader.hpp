// Size, duration and bitrate of a video file. The duration comes from the movie header of an
// ISO base media file (MP4, MOV, M4V), found by walking box headers; media data is never read.
#pragma once
#include <cstdint>
#include <string>

#include "os/file_io.hpp"

namespace klipsor {
struct FileInfo {
    std::uint64_t size = 0;  // bytes; 0 when the file system cannot tell
    double duration = 0.0;   // seconds; 0.0 for any other container or an unreadable file
    double bitrate = 0.0;    // Mbit/s (1 Mbit = 1,000,000 bits); 0.0 whenever duration <= 0
};

// The duration in seconds, or 0.0 on any failure.
double mp4_duration(std::string const& path);
// The duration from the movie header among the direct children of a "moov" whose contents span
// [start, end) of the open file, or 0.0.
double _parse_moov(ReadOnlyFile& fp, std::uint64_t start, std::uint64_t end);
FileInfo file_info(std::string const& path);
// Two diagnostic log lines about a file: whether our reader can open it, and what it measures.
void diag_probe(std::string const& path);
} // namespace klipsor
