#include "engine/replace.hpp"

namespace klipsor {
// No recycle bin here: the trash mode keeps the original in the trash folder of the tree.
bool move_to_trash(std::string const&) { return false; }
} // namespace klipsor
