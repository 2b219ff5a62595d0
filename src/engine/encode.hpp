// Encoding one selected file: copy it into a private work directory, re-encode the copy with
// live progress in STATE, verify the result. When the drive has no room for the copy, the
// original is read where it lies instead. The original is never written here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/stream_plan.hpp"
#include "os/file_metadata.hpp"

namespace klipsor {
// The plain reason given for a file whose new version found no room on its drive.
inline constexpr char const* NO_SPACE_TEXT = "недостаточно места на диске";
// The plain reason given for a file that is not the file the plan measured.
inline constexpr char const* CHANGED_SINCE_PLAN_TEXT = "файл изменился после подсчёта";

struct EncodeInput {
    std::string original;     // full path, as listed
    std::uint64_t size = 0;   // bytes, from the plan
    double duration = 0.0;    // seconds, from the plan
    std::string preset;
    int bitrate = 15;         // Mbit/s
    bool bit10 = false;
    StreamPlan streams;       // what of the original is carried (the video stream kept, the tags' form)
    // The job folder, below which the original is opened without following a link ("": the
    // original's own folder), and the original's identity when the plan measured it: the encode
    // refuses a file that is not that file any more.
    std::string folder;
    std::optional<FileIdentity> planned;
};

struct EncodeResult {
    bool ok = false;
    std::uint64_t new_size = 0;
    double new_duration = 0.0;
    std::string error;        // at most 200 characters of the encoder's errors, or a failure's description
    bool no_space = false;    // the output could not be written: its drive is full
    bool changed_since_plan = false;  // refused: not the file the plan measured; nothing was read
    std::string work_dir;     // "" when it could not be made
    std::string output;       // the output's path inside the work directory
    // The original as it was before any of it was read; the replacement goes ahead only while
    // the original is still this file. None when it could not be taken (the encode then fails).
    std::optional<FileIdentity> original_identity;
};

EncodeResult encode_file(EncodeInput const& in);

// The pieces, exposed for their tests.
std::string work_ext(std::string const& original);            // lower-case extension, "mp4" without one
std::string pixel_format_for(std::string const& probed_pix_fmt, bool bit10);
// A progress line's new file_pct, or -1 when the line changes nothing.
double progress_pct(std::string const& line, double duration);
bool duration_matches(double original, double produced);       // within 3 %, or original <= 0
// The new file's video stream lasts as long as the original's kept one (within 3 %), so a short
// video beside long audio cannot pass for the whole file; an original that gives none passes.
bool video_duration_kept(double original_video, std::string const& output);
} // namespace klipsor
