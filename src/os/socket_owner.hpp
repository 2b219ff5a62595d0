// Whose process holds the other end of a loopback TCP connection: the client's socket looked up
// by the connection's four addresses in the kernel's own table of sockets, and its owner compared
// with the user this program runs as. Built from socket_owner_linux.cpp or socket_owner_win32.cpp.
#pragma once
#include <cstdint>

namespace klipsor {
// One IPv4 TCP connection as the accepting side sees it; addresses and ports in host byte order.
struct TcpConnection {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t remote_address = 0;
    std::uint16_t remote_port = 0;
};

enum class SocketOwner {
    own_user,     // the client's socket belongs to the user this program runs as
    other_user,   // it belongs to another user
    unknown,      // no such socket was found, or its owner could not be told
    // The system names no owner for any socket of the connection, not even for our own end of
    // it: Wine's table of connections, whose owning process is always 0. Never on Linux or on
    // Windows itself, which name the owner of every connection that is still open.
    unreported,
};

// The owner of the socket at the remote end of `connection` (the one whose own addresses are the
// connection's remote ones and whose peer is its local ones). Never throws.
SocketOwner peer_owner(TcpConnection const& connection);
} // namespace klipsor
