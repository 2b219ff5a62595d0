// Waiting, with a time limit, until a connected socket has bytes to read (or has been closed):
// a blocking read has no time limit of its own. Built from socket_wait_posix.cpp or
// socket_wait_win32.cpp.
#pragma once
#include <chrono>

#include <boost/asio/ip/tcp.hpp>

namespace klipsor {
// True once a read would not block (data, the peer's close or an error); false when `limit`
// passed first or the wait itself failed.
bool wait_readable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
} // namespace klipsor
