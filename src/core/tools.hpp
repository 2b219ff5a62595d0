// The four ways the FFmpeg programs are run: version query, probe query, encode run, test clip.
// Each builds its argument vector in one place, so tests can compare the vectors themselves.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "os/process.hpp"

namespace klipsor {
std::vector<std::string> version_query_args(std::string const& tool);
Captured version_query(std::string const& tool, std::chrono::seconds timeout);

// ffprobe -v error -show_entries <entries> -of default=nw=1:nk=1 <path>, 60 s. Standard output
// trimmed and split into lines; empty on any failure (start, time-out). Exit status not looked at.
std::vector<std::string> probe_path_args(std::string const& path, std::string const& entries);
std::vector<std::string> probe_path(std::string const& path, std::string const& entries);

// ffprobe -v error -show_entries <the streams' index, type, codec, codec tag, duration, cover mark
// and the container's tags> -of json <path>, 60 s.
std::vector<std::string> stream_query_args(std::string const& path);
Captured stream_query(std::string const& path);

struct EncodeJob {
    std::string input, output;
    std::string preset;
    int bitrate_mbps = 15;
    std::string pix_fmt = "yuv420p";
    std::string ext;           // lower-case extension of the original, without the dot
    int video_stream = -1;     // index of the one video stream kept; -1: the first that is no cover picture
    bool quicktime_keys = false;  // the original holds com.apple.quicktime.* keys, written back as such
};
std::vector<std::string> encode_args(EncodeJob const& job);
// Starts the encode run: standard output as lines, standard error into `stderr_path`.
std::unique_ptr<Process> start_encode(EncodeJob const& job, std::string const& stderr_path, std::string* error);

std::vector<std::string> test_clip_args(std::string const& sample_path);
Captured test_clip_run(std::string const& sample_path, std::chrono::seconds timeout);

// The first line of standard output, or of standard error when standard output is empty; "" if none.
std::string first_output_line(Captured const& c);
} // namespace klipsor
