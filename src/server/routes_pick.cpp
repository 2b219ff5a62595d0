#include "server/routes_pick.hpp"

#include <mutex>
#include <utility>

#include "core/json_writer.hpp"

namespace klipsor {
namespace {
// Set at start-up, while requests may in principle already run; PICK_LOCK makes the hand-over
// safe. The picker is copied out and called with no lock held, since a dialog stays open for
// minutes and two requests may show two dialogs at once.
std::mutex PICK_LOCK;
std::function<std::string()> PICKER; // guarded by PICK_LOCK
} // namespace

void set_folder_picker(std::function<std::string()> pick) {
    std::scoped_lock lock(PICK_LOCK);
    PICKER = std::move(pick);
}

void route_pick(H& h) {
    std::function<std::string()> pick;
    {
        std::scoped_lock lock(PICK_LOCK);
        pick = PICKER;
    }
    std::string const path = pick ? pick() : std::string();
    h._send(200, JsonObject(JsonText::utf8).add("path", path).str());
}
} // namespace klipsor
