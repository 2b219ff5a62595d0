// The texts of a file's log entry that explain its outcome: why a file was passed over, and what
// made a failure.
#pragma once
#include <string>

#include "engine/encode.hpp"

namespace klipsor {
inline constexpr char const* UNMEASURED_DETAIL = "битрейт не определён: длительность не прочитана";

// The detail of a file that is not selected: its bitrate, never shown at or above the threshold it
// is below (as many decimals as that takes, up to three), or that it could not be measured.
std::string below_threshold_detail(double bitrate, double threshold);
// A failure's cause as one line of at most WHY_CHARS characters: the first line of the text that is
// not blank; "" when there is none.
inline constexpr std::size_t WHY_CHARS = 200;
std::string why_line(std::string const& text);
// The cause of an unsuccessful encode of a file of `duration` seconds: the verification's finding
// when the encoder ended cleanly with an output, else the encoder's first error line.
std::string encode_failure_why(EncodeResult const& r, double duration);
} // namespace klipsor
