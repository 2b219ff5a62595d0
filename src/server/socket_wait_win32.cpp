#include "server/socket_wait.hpp"

#include <winsock2.h>

namespace klipsor {
bool wait_readable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    // WSAPoll (Windows Vista and later) reports a closed or reset peer as readable too.
    WSAPOLLFD p{};
    p.fd = socket.native_handle();
    p.events = POLLRDNORM;
    return ::WSAPoll(&p, 1, static_cast<INT>(limit.count())) > 0;
}
} // namespace klipsor
