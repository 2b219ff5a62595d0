#include "os/file_manager.hpp"

#include "os/process.hpp"

namespace klipsor {
// Explorer opens a window on the folder given as its one argument.
bool show_in_file_manager(std::string const& dir, std::string* error) { return spawn_detached({"explorer.exe", dir}, error); }
} // namespace klipsor
