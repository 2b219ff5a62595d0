// The job commands: POST "/start", "/stop", "/pause", "/resume", and "/quit" (POST or GET).
#pragma once
#include <nlohmann/json.hpp>

#include "server/http.hpp"

namespace klipsor {
void route_start(H& h, nlohmann::ordered_json const& body);
void route_stop(H& h);
void route_pause(H& h);
void route_resume(H& h);
void route_quit(H& h);

// The worker's arguments as "/start" reads them from its body.
struct StartOptions {
    std::string folder;
    bool dryrun = false;
    std::string mode = "trash";
    int bitrate = 15;
    double threshold = 18;
    std::string preset = "medium";
    bool bit10 = false;
};
// Worker threads started by "/start" that have not yet returned (they outlive `running` by their
// closing log line); tests wait for 0 before they change settings.
int live_workers();

// Every conversion and check, with no side effect; nullopt when a value cannot be converted.
std::optional<StartOptions> read_start_options(nlohmann::ordered_json const& body);
} // namespace klipsor
