// The originals that earlier jobs set aside: POST "/originals" lists them, POST "/reclaim" deletes
// those whose re-encoded file stands in their place (never beside a job, stopped by "/stop"), and
// POST "/show-originals" opens one of their folders in the file manager.
#pragma once
#include <nlohmann/json.hpp>

#include "server/http.hpp"

namespace klipsor {
void route_originals(H& h, nlohmann::ordered_json const& body);
void route_reclaim(H& h, nlohmann::ordered_json const& body);
void route_show_originals(H& h, nlohmann::ordered_json const& body);
} // namespace klipsor
