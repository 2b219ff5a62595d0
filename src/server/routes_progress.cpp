#include "server/routes_progress.hpp"

#include <chrono>
#include <thread>

#include "core/job_state.hpp"

namespace klipsor {
namespace {
constexpr auto EVENT_PERIOD = std::chrono::milliseconds(400);
} // namespace

void route_progress(H& h) { h._send(200, state_payload()); }

// The end is decided from the snapshot just sent, so the last event always shows the finished
// state. After the end the connection stays open ("keep-alive") for a further request.
void route_events(H& h) {
    if (!h.send_head(200, {{"Content-Type", "text/event-stream; charset=utf-8"},
                           {"Cache-Control", "no-cache"},
                           {"Connection", "keep-alive"}}))
        return;
    while (true) {
        Snapshot const snap = take_snapshot();
        if (!h.write_raw("data: " + snap.text + "\n\n")) return;  // the page went away
        if (snap.finished && !snap.running) return;
        std::this_thread::sleep_for(EVENT_PERIOD);
    }
}
} // namespace klipsor
