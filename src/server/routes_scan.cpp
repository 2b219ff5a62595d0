/*
 * Reads the folder and two numbers from the request body and answers with the scan's summary as
 * JSON.
 */
#include "server/routes_scan.hpp"

#include "core/json_writer.hpp"
#include "media/scan.hpp"
#include "server/body_values.hpp"
#include "server/folder_check.hpp"

namespace klipsor {
void route_scan(H& h, nlohmann::ordered_json const& body) {
    std::string const dir = body_folder(body);
    double const threshold = body_real(body, "threshold", 18);
    double const bitrate = body_real(body, "bitrate", 15);
    // A refused folder is answered here, before do_scan starts any work.
    if (auto const refusal = folder_refusal(dir)) return h._send(200, *refusal);
    h._send(200, scan_summary_json(do_scan(dir, threshold, bitrate)));
}
} // namespace klipsor
