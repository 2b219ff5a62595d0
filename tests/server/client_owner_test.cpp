// Only processes of the user the program runs as are served: a connection of another user's
// process, or one whose owner cannot be found, gets the 403 refusal before any route runs.
#include "server/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "desktop/startup.hpp"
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
    {"GET", "/progress"}, {"GET", "/events"},     {"GET", "/quit"},     {"GET", "/tools"},
    {"GET", "/nothing"},
    {"POST", "/scan"},    {"POST", "/start"},     {"POST", "/stop"},    {"POST", "/pause"},
    {"POST", "/resume"},  {"POST", "/quit"},      {"POST", "/originals"}, {"POST", "/reclaim"},
    {"POST", "/show-originals"}, {"POST", "/nothing"},
};

std::string status_line(std::string const& raw) { return raw.substr(0, raw.find("\r\n")); }

// The real lookup, asked about a client port that no connection has: the owner is not found.
SocketOwner lookup_that_finds_nothing(TcpConnection const& c) {
    TcpConnection none = c;
    none.remote_port = 0;
    return peer_owner(none);
}

// The real lookup, which misses the connection at its first two asks, as a table read while many
// connections come and go can.
std::atomic<int> ASKS{0};
SocketOwner lookup_that_finds_at_the_third_ask(TcpConnection const& c) {
    return ++ASKS <= 2 ? lookup_that_finds_nothing(c) : peer_owner(c);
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
    // An owner missed for a moment is asked again: the user's own request is served.
    server().set_owner_lookup(lookup_that_finds_at_the_third_ask);
    EXPECT_EQ(status_line(get("/progress")), "HTTP/1.0 200 OK");
    EXPECT_EQ(ASKS, 3);
    server().set_owner_lookup(nullptr);
    EXPECT_EQ(status_line(get("/progress")), "HTTP/1.0 200 OK");
}

#ifndef _WIN32
namespace {
constexpr int PROGRAM_UID = 65534;   // nobody: the program's user
constexpr int OTHER_UID = 4242;      // another account on the same machine

std::vector<std::string> as_user(int uid, std::vector<std::string> argv) {
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// The whole answer that curl, run as `uid`, got for one request; "" when it got none.
std::string curl_as(int uid, int port, Route const& r) {
    Launch l;
    std::string const url = "http://127.0.0.1:" + std::to_string(port) + r.target;
    l.argv = std::string(r.method) == "GET" ? as_user(uid, {"/usr/bin/curl", "-s", "-i", "--max-time", "20", url})
                                            : as_user(uid, {"/usr/bin/curl", "-s", "-i", "--max-time", "20",
                                                            "--data", "{\"dir\": \"/\"}", url});
    auto const c = run_captured(l, std::chrono::seconds(30));
    return c.out;
}

class OtherUsers : public test::TempDirTest {};
} // namespace

TEST_F(OtherUsers, AreRefusedOnEveryRouteWhileTheUsersOwnProcessesAreServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program and its clients as other users";
    // The program's own data area, which only its user may enter; the folders above it may be passed.
    for (auto const& above : {dir_name(dir), dir}) ::chmod(above.c_str(), 0711);
    std::string const home = path("nobody");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), PROGRAM_UID, PROGRAM_UID), 0);
    std::string const log_path = join_path(home, "server.log");
    int const port = free_port();
    Launch l;
    l.argv = as_user(PROGRAM_UID, {test::program_path()});
    l.env_set = {{"KL_LOG", log_path}, {"KL_PORT", std::to_string(port)}, {"TMPDIR", home},
                 {"LOCALAPPDATA", home}, {"HOME", home}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                 {"PATH", path("empty-path")}, {"FFMPEG_BIN", "/usr/bin/ffmpeg"}, {"FFPROBE_BIN", "/usr/bin/ffprobe"}};
    auto program = Process::start(l);
    ASSERT_TRUE(program);
    Route const progress{"GET", "/progress"};
    std::string own;
    ASSERT_TRUE(test::wait_until([&] { return status_line(own = curl_as(PROGRAM_UID, port, progress)) == "HTTP/1.0 200 OK"; }, 60s))
        << own;
    std::string const idle = test::http_body(own);

    for (auto const& r : ROUTES) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target);
        std::string const theirs = curl_as(OTHER_UID, port, r);
        EXPECT_EQ(status_line(theirs), "HTTP/1.0 403 Forbidden") << theirs;
        EXPECT_EQ(test::http_body(theirs), REFUSED);
        // Root is another user too.
        std::string const roots = std::string(r.method) == "GET" ? test::http_get(port, r.target)
                                                                 : test::http_post(port, r.target, "{\"dir\": \"/\"}");
        EXPECT_EQ(status_line(roots), "HTTP/1.0 403 Forbidden") << roots;
    }
    // Nothing happened: still running, no job, and the user's own requests are still served.
    ASSERT_FALSE(program->has_exited());
    std::string const after = curl_as(PROGRAM_UID, port, progress);
    EXPECT_EQ(status_line(after), "HTTP/1.0 200 OK");
    EXPECT_EQ(test::http_body(after), idle);
    std::string const log = test::read_file(log_path);
    // The first refusals are written in full (the rest only counted).
    EXPECT_NE(log.find("] Отклонён запрос GET /: Host=127.0.0.1:" + std::to_string(port) +
                       " Origin= — соединение другого пользователя"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("] POST /"), std::string::npos) << log;
    EXPECT_EQ(status_line(curl_as(PROGRAM_UID, port, {"POST", "/quit"})), "HTTP/1.0 200 OK");
    EXPECT_EQ(program->wait(), 0);
}
#endif
} // namespace klipsor
