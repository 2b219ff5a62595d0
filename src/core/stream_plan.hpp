// What of a video's content the re-encode carries, decided from one ffprobe query of its streams:
// the one real video stream, every audio track, text subtitles and the container's tags. A file
// with content that cannot be carried (picture subtitles, a second real video, streams that cannot
// be read) is left alone with a plain reason; data tracks are dropped and counted.
#pragma once
#include <string>

#include "os/process.hpp"

namespace klipsor {
struct StreamPlan {
    std::string skip_detail;     // "" when the file can be re-encoded; else why it is left alone
    int video_stream = -1;       // index of the video stream kept; -1 when the file has none
    double video_duration = 0.0; // its duration in seconds; 0 when the file gives none
    bool quicktime_keys = false; // the container holds com.apple.quicktime.* keys
    int dropped = 0;             // data tracks (timecode, timed metadata, telemetry) and cover pictures left out
    std::string query_error;     // why the query gave no usable answer, for the log; "" when it did
};

// Runs the stream query on `path` and decides.
StreamPlan plan_streams(std::string const& path);
// The decision from the query's outcome, for its tests.
StreamPlan plan_from_query(Captured const& query);
// The duration in seconds of the one real video stream of a file; 0 when it has none or gives none.
double video_stream_duration(std::string const& path);
} // namespace klipsor
