#include "os/file_manager.hpp"

#include "os/process.hpp"

namespace klipsor {
// xdg-open hands a directory to the desktop's own file manager.
bool show_in_file_manager(std::string const& dir, std::string* error) { return spawn_detached({"xdg-open", dir}, error); }
} // namespace klipsor
