#include "server/routes_scan.hpp"

#include <filesystem>
#include <system_error>

#include "core/json_writer.hpp"
#include "os/paths.hpp"
#include "media/scan.hpp"
#include "server/body_values.hpp"

namespace klipsor {
namespace {
std::string const ANSWER_NO_FOLDER = JsonObject(JsonText::ascii).add("error", "Папка не найдена").str();
} // namespace

void route_scan(H& h, nlohmann::ordered_json const& body) {
    std::string const dir = body_folder(body);
    double const threshold = body_real(body, "threshold", 18);
    double const bitrate = body_real(body, "bitrate", 15);
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(to_native(folder_path(dir)), ec)) return h._send(200, ANSWER_NO_FOLDER);
    h._send(200, scan_summary_json(do_scan(dir, threshold, bitrate)));
}
} // namespace klipsor
