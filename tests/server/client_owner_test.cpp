// Only processes of the user the program runs as are served: a connection of another user's
// process, or one whose owner cannot be found, gets the 403 refusal before any route runs.
#include "server/http.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "os/socket_owner.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace klipsor {
namespace {
using namespace std::chrono_literals;

// {"error": "Доступ запрещён"} with its non-ASCII characters escaped.
constexpr char REFUSED[] =
    "{\"error\": \"\\u0414\\u043e\\u0441\\u0442\\u0443\\u043f "
    "\\u0437\\u0430\\u043f\\u0440\\u0435\\u0449\\u0451\\u043d\"}";

struct Route {
    char const* method;
    char const* target;
};
// Every route, and a path no route serves.
std::vector<Route> const ROUTES = {
    {"GET", "/"},         {"GET", "/index.html"}, {"GET", "/logo.png"}, {"GET", "/pick"},
    {"GET", "/progress"}, {"GET", "/events"},     {"GET", "/quit"},     {"GET", "/nothing"},
    {"POST", "/scan"},    {"POST", "/start"},     {"POST", "/stop"},    {"POST", "/pause"},
    {"POST", "/resume"},  {"POST", "/quit"},      {"POST", "/nothing"},
};

std::string status_line(std::string const& raw) { return raw.substr(0, raw.find("\r\n")); }

// The real lookup, asked about a client port that no connection has: the owner is not found.
SocketOwner lookup_that_finds_nothing(TcpConnection const& c) {
    TcpConnection none = c;
    none.remote_port = 0;
    return peer_owner(none);
}

class OwnerCheck : public test::ServerTest {};
} // namespace

TEST_F(OwnerCheck, OurOwnRequestsAreServedAndOnesWhoseOwnerIsNotFoundAreRefused) {
    ASSERT_EQ(status_line(get("/progress")), "HTTP/1.0 200 OK");
    server().set_owner_lookup(lookup_that_finds_nothing);
    for (auto const& r : ROUTES) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target);
        std::string const raw = std::string(r.method) == "GET" ? get(r.target) : post(r.target, "{\"dir\": \"/\"}");
        EXPECT_EQ(status_line(raw), "HTTP/1.0 403 Forbidden");
        EXPECT_EQ(test::http_body(raw), REFUSED);
    }
    EXPECT_NE(log().find("] Отклонён запрос GET /progress: Host=127.0.0.1:" + std::to_string(port) +
                         " Origin= — владелец соединения не найден"),
              std::string::npos)
        << log();
    // No route ran: none of them logged its line.
    EXPECT_EQ(log().find("] POST /"), std::string::npos) << log();
    server().set_owner_lookup(nullptr);
    EXPECT_EQ(status_line(get("/progress")), "HTTP/1.0 200 OK");
}
} // namespace klipsor
