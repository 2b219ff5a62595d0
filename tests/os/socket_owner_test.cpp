#include "os/socket_owner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace klipsor {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TcpConnection addresses_of(tcp::socket const& accepted) {
    TcpConnection c;
    c.local_address = accepted.local_endpoint().address().to_v4().to_uint();
    c.local_port = accepted.local_endpoint().port();
    c.remote_address = accepted.remote_endpoint().address().to_v4().to_uint();
    c.remote_port = accepted.remote_endpoint().port();
    return c;
}

#ifdef _WIN32
constexpr bool WINDOWS_BUILD = true;
#else
constexpr bool WINDOWS_BUILD = false;
#endif

// Ours as the system tells it: Linux and Windows name our process; Wine names no owner at all.
bool ours(SocketOwner o) { return o == SocketOwner::own_user || (WINDOWS_BUILD && o == SocketOwner::unreported); }

struct Loopback {
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};
} // namespace

TEST(SocketOwner, TellsOurOwnConnectionsFromOnesThatDoNotExist) {
    Loopback net;
    tcp::socket client(net.ctx);
    client.connect(net.acceptor.local_endpoint());
    tcp::socket accepted(net.ctx);
    net.acceptor.accept(accepted);
    TcpConnection const c = addresses_of(accepted);
    struct Case {
        char const* name;
        TcpConnection connection;
        bool own;   // else: not found
    };
    auto with = [&](auto change) {
        TcpConnection other = c;
        change(other);
        return other;
    };
    std::vector<Case> const cases = {
        {"our own client", c, true},
        // The other end of the same connection: the accepted socket, ours too.
        {"seen from the client", with([](TcpConnection& x) { std::swap(x.local_port, x.remote_port); }), true},
        {"no client at that port", with([](TcpConnection& x) { x.remote_port = 0; }), false},
        {"no server at that port", with([](TcpConnection& x) { x.local_port = static_cast<std::uint16_t>(x.local_port + 1); }), false},
        {"another address", with([](TcpConnection& x) { x.remote_address = 0x7F000002; }), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const owner = peer_owner(c.connection);
        if (c.own) EXPECT_TRUE(ours(owner)) << static_cast<int>(owner);
        else EXPECT_EQ(owner, SocketOwner::unknown);
    }
    // A client that has closed its end has no owner any more.
    client.close();
    EXPECT_EQ(peer_owner(c), SocketOwner::unknown);
}

#ifndef _WIN32
TEST(SocketOwner, AClientOfAnotherUserIsTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    Loopback net;
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t const pid = ::fork();
    if (pid == 0) {
        // Plain system calls only: another user's process connecting to us and staying connected.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(net.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(4242) == 0 && ::setuid(4242) == 0;
        int const s = ::socket(AF_INET, SOCK_STREAM, 0);
        ok = ok && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        char byte = ok ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(done[0], &byte, 1);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    char connected = 0;
    ASSERT_EQ(::read(ready[0], &connected, 1), 1);
    EXPECT_EQ(connected, 1);
    tcp::socket accepted(net.ctx);
    if (connected) {
        net.acceptor.accept(accepted);
        EXPECT_EQ(peer_owner(addresses_of(accepted)), SocketOwner::other_user);
    }
    (void)!::write(done[1], "x", 1);
    int st = 0;
    ::waitpid(pid, &st, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}
#endif
} // namespace klipsor
