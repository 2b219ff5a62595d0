// Whether the two FFmpeg programs can be found where a start would look for them, and what to
// tell the user when one cannot. Looked at again on every call: a program put back (or a
// variable pointing at it) counts at once, without a restart.
#pragma once
#include <string>

namespace klipsor {
struct ToolCheck {
    bool ffmpeg = false;   // FFMPEG can be started
    bool ffprobe = false;  // FFPROBE can be started
    std::string problem;   // Russian: which program is missing and what to do; "" when both are found
};
ToolCheck check_tools();
} // namespace klipsor
