// The cost of serving only our own user's processes: GET /progress, each on a new connection (the
// owner is looked up once per connection, so this is the worst case), against the same server
// whose lookup answers "ours" without asking the system, in one run; and one lookup on its own.
//
// Usage: owner_check_bench [requests-per-round]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "os/socket_owner.hpp"
#include "server/http.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

using namespace klipsor;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
SocketOwner always_ours(TcpConnection const&) { return SocketOwner::own_user; }

struct Running {
    Server server{0};
    std::thread loop{[this] { server.serve_forever(); }};
    explicit Running(OwnerLookup lookup) { server.set_owner_lookup(lookup); }
    ~Running() {
        server.shutdown();
        loop.join();
    }
};

// Microseconds per request for `n` requests, one connection each.
double per_request_us(int port, int n) {
    asio::io_context ctx;
    std::string const request = "GET /progress HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    tcp::endpoint const to(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    auto const t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        tcp::socket s(ctx);
        s.connect(to);
        asio::write(s, asio::buffer(request));
        std::string answer;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(answer), ec);
        if (answer.rfind("HTTP/1.0 200", 0) != 0) std::fprintf(stderr, "unexpected answer: %s\n", answer.c_str());
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main(int argc, char** argv) {
    int const n = argc > 1 ? std::atoi(argv[1]) : 2000;
    KL_LOG = "";
    Running checked(peer_owner);
    Running unchecked(always_ours);
    std::vector<double> with, without;
    per_request_us(checked.server.port(), 200);   // warm-up
    per_request_us(unchecked.server.port(), 200);
    for (int round = 0; round < 7; ++round) {   // alternating, so that drift hits both alike
        with.push_back(per_request_us(checked.server.port(), n));
        without.push_back(per_request_us(unchecked.server.port(), n));
    }
    // One lookup by itself, of a live connection of ours.
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(ctx), accepted(ctx);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    TcpConnection c;
    c.local_address = accepted.local_endpoint().address().to_v4().to_uint();
    c.local_port = accepted.local_endpoint().port();
    c.remote_address = accepted.remote_endpoint().address().to_v4().to_uint();
    c.remote_port = accepted.remote_endpoint().port();
    int const lookups = 20000;
    int own = 0;
    auto const t0 = Clock::now();
    for (int i = 0; i < lookups; ++i) own += peer_owner(c) == SocketOwner::own_user;
    double const lookup_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / lookups;

    double const a = median(with), b = median(without);
    std::printf("GET /progress, one connection each, %d requests x 7 rounds (medians):\n", n);
    std::printf("  with the owner check     %8.1f us/request\n", a);
    std::printf("  without (always ours)    %8.1f us/request\n", b);
    std::printf("  ratio                    %8.3f  (+%.1f us/request)\n", a / b, a - b);
    std::printf("one owner lookup by itself %8.1f us  (%d of %d found ours)\n", lookup_us, own, lookups);
    return own == lookups ? 0 : 1;
}
