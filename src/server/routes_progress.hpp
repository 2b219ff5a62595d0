// GET "/progress" (one state snapshot) and GET "/events" (a snapshot every 0.4 s as a
// Server-Sent Event until the job has finished).
#pragma once
#include "server/http.hpp"

namespace klipsor {
void route_progress(H& h);
void route_events(H& h);
} // namespace klipsor
