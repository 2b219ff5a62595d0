#include "desktop/browser.hpp"

#include "os/process.hpp"

namespace klipsor {
// The desktop's own opener; a new window is the browser's choice.
bool open_default_browser(std::string const& url) { return spawn_detached({"xdg-open", url}); }
} // namespace klipsor
