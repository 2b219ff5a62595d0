/*
 * Turns the result of check_tools into a JSON answer, sent with status 200 even when a problem is
 * reported.
 */
#include "server/routes_tools.hpp"

#include "core/json_writer.hpp"
#include "core/tool_check.hpp"

namespace klipsor {
void route_tools(H& h) {
    ToolCheck const c = check_tools();
    JsonObject answer(JsonText::ascii);
    answer.add("ffmpeg", c.ffmpeg).add("ffprobe", c.ffprobe);
    if (!c.problem.empty()) answer.add("error", c.problem);
    h._send(200, answer.str());
}
} // namespace klipsor
