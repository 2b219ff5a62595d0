/*
 * Waits with poll() on one socket, repeating after a signal; hang-up and error events also count
 * as readable.
 */
#include "server/socket_wait.hpp"

#include <cerrno>

#include <poll.h>

namespace klipsor {
bool wait_readable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}
} // namespace klipsor
