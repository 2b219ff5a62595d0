#include "plain_user.hpp"

namespace klipsor::test {
// Windows tests run as an ordinary user, whose rights bind already.
AsPlainUser::AsPlainUser() = default;
AsPlainUser::~AsPlainUser() = default;
} // namespace klipsor::test
