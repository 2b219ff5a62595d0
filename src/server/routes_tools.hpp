// GET "/tools": whether the FFmpeg programs can be started, looked at again on each request, so
// the page can say before any job that one is missing and what to do.
#pragma once
#include "server/http.hpp"

namespace klipsor {
// {"ffmpeg": bool, "ffprobe": bool}, and "error" with the Russian text when one is missing.
void route_tools(H& h);
} // namespace klipsor
