// Requests as an attacker on this machine or another site's page would send them, against the real
// program: each must get its answer or a silent close, and leave the program alive, serving and
// with its job state unchanged.
#include "server/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "desktop/startup.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace klipsor {
namespace {
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

std::string const NO_FOLDER = "{\"error\": \"\\u041f\\u0430\\u043f\\u043a\\u0430 \\u043d\\u0435 "
                              "\\u043d\\u0430\\u0439\\u0434\\u0435\\u043d\\u0430\"}";

std::string status_line(std::string const& raw) { return raw.substr(0, raw.find("\r\n")); }

// The program in browser mode on a free port, with no browser to open and its data in the test folder.
class HostileRequests : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        port = free_port();
        log_path = path("server.log");
        Launch l;
        l.argv = {test::program_path()};
        l.env_set = {{"KL_LOG", log_path}, {"KL_PORT", std::to_string(port)},
                     {"ProgramFiles", path("none")}, {"ProgramFiles(x86)", path("none")},
                     {"LOCALAPPDATA", path("appdata")}, {"TMPDIR", dir},
                     {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
        if (!IS_WINDOWS) l.env_set["PATH"] = path("empty-path");
        program = Process::start(l);
        ASSERT_TRUE(program);
        ASSERT_TRUE(test::wait_until([&] { return status_line(progress()) == "HTTP/1.0 200 OK"; }, 60s)) << log();
        idle_state = test::http_body(progress());
    }
    void TearDown() override {
        if (program && !program->has_exited()) test::http_get(port, "/quit");
        if (program) program->wait();
        TempDirTest::TearDown();
    }

    std::string progress() const { return test::http_get(port, "/progress"); }
    std::string log() const { return test::read_file(log_path); }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    std::string post(std::string const& target, std::string const& body, std::string const& headers = "") const {
        return "POST " + target + " HTTP/1.1\r\n" + host() + headers + "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string get(std::string const& target, std::string const& headers = "") const {
        return "GET " + target + " HTTP/1.1\r\n" + host() + headers + "\r\n";
    }
    // Still running, still answering, and no job was started or changed.
    void expect_unharmed() {
        ASSERT_FALSE(program->has_exited()) << "the program ended";
        auto const r = progress();
        EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
        EXPECT_EQ(test::http_body(r), idle_state);
    }

    int port = 0;
    std::string log_path;
    std::unique_ptr<Process> program;
    std::string idle_state;
};

std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string nested_object(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    return out + "1" + std::string(depth, '}');
}
} // namespace

TEST_F(HostileRequests, EachIsAnsweredOrClosedAndLeavesTheProgramUnharmed) {
    auto const p = std::to_string(port);
    auto const other = std::to_string(port == 65535 ? 1 : port + 1);
    std::string const deep_array = nested_array(80000);
    std::string const deep_object = nested_object(40000);
    enum Answer { Close, Ok, NotFound, NoFolder, Refused, BadRequest };
    struct Case {
        char const* name;
        std::string bytes;
        Answer answer;
        std::size_t max_log_bytes = 400;   // what the request may add to the log
    };
    std::vector<Case> const cases = {
        // Deeply nested values, in every field a route reads.
        {"/start dir nested arrays", post("/start", "{\"dir\": " + deep_array + "}"), NoFolder},
        {"/scan dir nested arrays", post("/scan", "{\"dir\": " + deep_array + "}"), NoFolder},
        {"/start dir nested objects", post("/start", "{\"dir\": " + deep_object + "}"), NoFolder},
        {"/scan dir nested objects", post("/scan", "{\"dir\": " + deep_object + "}"), NoFolder},
        {"/start mode nested", post("/start", "{\"mode\": " + deep_array + "}"), NoFolder},
        {"/start options nested",
         post("/start", "{\"preset\": " + deep_object + ", \"bitrate\": " + deep_array + ", \"threshold\": " +
                            deep_array + ", \"dryrun\": " + deep_array + ", \"bit10\": " + deep_object + "}"),
         NoFolder},
        {"/scan threshold nested", post("/scan", "{\"threshold\": " + deep_array + "}"), Close},
        {"/scan bitrate nested", post("/scan", "{\"bitrate\": " + deep_object + "}"), Close},
        {"a whole body of brackets", post("/start", deep_array), Close},
        {"members nested to the body bound", post("/start", "{\"dir\": " + nested_array(520000) + ", \"mode\": " +
                                                                 nested_object(2) + ", \"x\": 1}"),
         NoFolder},
        // Numbers past every range.
        {"number overflow", post("/start", "{\"dir\": 1e400}"), NoFolder},
        {"huge whole numbers", post("/start", "{\"bitrate\": 123456789012345678901234567890, \"threshold\": -1e308}"),
         NoFolder},
        {"/scan huge threshold", post("/scan", "{\"threshold\": 1e308, \"bitrate\": -1e308}"), NoFolder},
        // Requests a browser marks as coming from another site, aimed at the command that would do harm.
        {"cross-site image", get("/quit", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n"), Refused},
        {"same-site", get("/quit", "Sec-Fetch-Site: same-site\r\n"), Refused},
        {"unknown fetch site", get("/quit", "Sec-Fetch-Site: elsewhere\r\n"), Refused},
        {"two fetch sites", get("/quit", "Sec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n"), Refused},
        {"foreign referer", get("/quit", "Referer: http://evil.example/page.html\r\n"), Refused},
        {"referer on another port", get("/quit", "Referer: http://127.0.0.1:" + other + "/\r\n"), Refused},
        {"referer with our address as user", get("/quit", "Referer: http://127.0.0.1:" + p + "@evil.example/\r\n"),
         Refused},
        {"referer over https", get("/quit", "Referer: https://127.0.0.1:" + p + "/\r\n"), Refused},
        {"referer not a URL", get("/quit", "Referer: nonsense\r\n"), Refused},
        {"cross-site form post", post("/start", "{}", "Sec-Fetch-Site: cross-site\r\n"), Refused},
        {"own page's fetch", get("/nothing", "Sec-Fetch-Site: same-origin\r\nReferer: http://127.0.0.1:" + p + "/\r\n"),
         NotFound},
        {"typed address", get("/nothing", "Sec-Fetch-Site: none\r\n"), NotFound},
        {"own localhost referer", get("/nothing", "Referer: http://localhost:" + p + "/index.html?x#y\r\n"), NotFound},
        {"own referer without path", get("/nothing", "Referer: http://127.0.0.1:" + p + "\r\n"), NotFound},
        // Client text that would flood the log.
        {"30 KB path", get("/" + std::string(30000, 'x')), NotFound},
        {"30 KB Cyrillic path", get("/" + [] { std::string s; for (int i = 0; i < 15000; ++i) s += "ж"; return s; }()),
         NotFound, 800},
        {"refused with long texts",
         get("/" + std::string(20000, 'q'), "Referer: http://" + std::string(20000, 'r') + "/\r\nSec-Fetch-Site: " +
                                               std::string(20000, 's') + "\r\n"),
         Refused, 1500},
        {"long dir and mode", post("/nowhere", "{\"dir\": \"" + std::string(100000, 'd') + "\", \"mode\": \"" +
                                                   std::string(100000, 'm') + "\"}"),
         NotFound, 800},
        // Body and length limits.
        {"body over the bound announced", "POST /start HTTP/1.1\r\n" + host() + "Content-Length: 1048577\r\n\r\n{}",
         Close, 0},
        {"length far past any size", "POST /start HTTP/1.1\r\n" + host() + "Content-Length: 99999999999999999999\r\n\r\n",
         Close, 0},
        {"two lengths", "POST /start HTTP/1.1\r\n" + host() + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", Close, 0},
        {"length with a sign", "POST /start HTTP/1.1\r\n" + host() + "Content-Length: +2\r\n\r\n{}", Close, 0},
        {"body at the bound", post("/nowhere", "{\"dir\": \"" + std::string(1048576 - 11, 'b') + "\"}"), NotFound, 800},
        {"GET with a malformed length", get("/progress", "Content-Length: abc\r\n"), Ok, 0},
        {"GET with a negative length", get("/nothing", "Content-Length: -5\r\n"), NotFound},
        {"GET with a huge length", get("/nothing", "Content-Length: 99999999999999999999\r\n"), NotFound},
        {"header over the bound", get("/", "X-Big: " + std::string(70000, 'h') + "\r\n"), BadRequest, 0},
        {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), BadRequest, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const log_before = log().size();
        auto const raw = test::http_exchange(port, c.bytes, 60s);
        switch (c.answer) {
        case Close: EXPECT_EQ(raw, ""); break;
        case Ok: EXPECT_EQ(status_line(raw), "HTTP/1.0 200 OK"); break;
        case NotFound:
            EXPECT_EQ(status_line(raw), "HTTP/1.0 404 Not Found");
            EXPECT_EQ(test::http_body(raw), "{}");
            break;
        case NoFolder:
            EXPECT_EQ(status_line(raw), "HTTP/1.0 200 OK");
            EXPECT_EQ(test::http_body(raw), NO_FOLDER);
            break;
        case Refused: EXPECT_EQ(status_line(raw), "HTTP/1.0 403 Forbidden"); break;
        case BadRequest: EXPECT_EQ(status_line(raw), "HTTP/1.0 400 Bad Request"); break;
        }
        expect_unharmed();
        if (HasFatalFailure()) return;
        EXPECT_LE(log().size() - log_before, c.max_log_bytes);
        if (c.answer == Refused) EXPECT_NE(log().find("Отклонён запрос", log_before), std::string::npos);
    }
}

// A long cut text ends in "…" and stays whole UTF-8.
TEST_F(HostileRequests, LongClientTextIsCutInTheLog) {
    std::string path = "/";
    for (int i = 0; i < 1000; ++i) path += "ж";
    test::http_exchange(port, get(path));
    std::string const text = log();
    auto const at = text.find("GET /ж");
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.ends_with('\r')) line.pop_back();
    std::string expected = "GET /";
    for (int i = 0; i < 299; ++i) expected += "ж";
    EXPECT_TRUE(line == expected + "…") << line.size() << " bytes: " << line.substr(line.size() - 12);
}

// Idle connections beyond the bound: the program goes on answering and closes them all by itself.
TEST_F(HostileRequests, IdleConnectionsAreBoundedAndClosed) {
    constexpr int HELD = 128 + 32;
    auto const rss = [&] {
        std::ifstream in("/proc/" + std::to_string(program->pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return -1L;
    };
    long const rss_before = rss();
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    auto const opened = std::chrono::steady_clock::now();
    for (int i = 0; i < HELD; ++i) {
        auto s = std::make_unique<tcp::socket>(io);
        boost::system::error_code ec;
        s->connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        ASSERT_FALSE(ec) << i;
        idle.push_back(std::move(s));
    }
    // A header begun and never finished holds its connection like silence does.
    asio::write(*idle.front(), asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    long const rss_held = rss();

    // Every idle connection is closed by the server (a read ends), none stays open for good, and
    // a client that retries gets its answer throughout.
    auto const since_open = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count(); };
    std::vector<double> closed_after_s(idle.size(), -1);
    double answered_after_s = -1;
    auto const settled = [&] {
        bool all = true;
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (closed_after_s[i] >= 0) continue;
            char byte;
            boost::system::error_code ec;
            idle[i]->non_blocking(true, ec);
            idle[i]->read_some(asio::buffer(&byte, 1), ec);
            if (ec == asio::error::would_block) {
                all = false;
                continue;
            }
            EXPECT_TRUE(ec) << "the server sent something on an idle connection";
            closed_after_s[i] = since_open();
        }
        if (answered_after_s < 0 && status_line(progress()) == "HTTP/1.0 200 OK") answered_after_s = since_open();
        return all && answered_after_s >= 0;
    };
    EXPECT_TRUE(test::wait_until(settled, 120s));
    expect_unharmed();
    idle.clear();
    ASSERT_TRUE(test::wait_until([&] { return status_line(progress()) == "HTTP/1.0 200 OK"; }, 60s));
    long const rss_after = rss();
    int at_once = 0;
    double last = 0;
    for (double s : closed_after_s) {
        at_once += s >= 0 && s < 5.0;
        last = std::max(last, s);
    }
    std::printf("opened %d idle connections: %d closed within 5 s, the last after %.1f s; /progress answered "
                "after %.1f s; RSS %ld kB before, %ld kB while held, %ld kB after\n",
                HELD, at_once, last, answered_after_s, rss_before, rss_held, rss_after);
    if (rss_before > 0) EXPECT_LT(rss_after, rss_before + 64 * 1024);
}
} // namespace klipsor
