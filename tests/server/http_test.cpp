#include "server/http.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "server/routes_page.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace klipsor {
namespace {
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// {"error": "Доступ запрещён"} with its non-ASCII characters escaped.
constexpr char REFUSED[] =
    "{\"error\": \"\\u0414\\u043e\\u0441\\u0442\\u0443\\u043f "
    "\\u0437\\u0430\\u043f\\u0440\\u0435\\u0449\\u0451\\u043d\"}";

std::string const PAGE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Клипсор</title></head>"
    "<body><h1>Сжатие видео</h1><img src=\"/logo.png\"></body></html>\n";

struct Response {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;   // in the order sent
    std::string body;
    std::string header(std::string const& name) const {
        for (auto const& [n, v] : headers)
            if (n == name) return v;
        return "<absent>";
    }
};

// Splits raw answer bytes; a malformed head fails the test.
Response parse_response(std::string const& raw) {
    Response r;
    auto const end = raw.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << raw;
    if (end == std::string::npos) return r;
    std::string const head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    std::size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    pos += 2;
    while (pos < head.size()) {
        auto const eol = head.find("\r\n", pos);
        auto const line = head.substr(pos, eol - pos);
        auto const colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << line;
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = eol + 2;
    }
    return r;
}

// The log's messages without their "[HH:MM:SS] " stamps.
std::vector<std::string> log_messages(std::string const& log_path) {
    std::vector<std::string> out;
    std::string const text = test::read_file(log_path);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line.size() > 11 ? line.substr(11) : line);
        pos = eol + 1;
    }
    return out;
}

class HttpTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        KL_LOG = path("server.log");
        ASSET_DIR = path("assets");
        std::filesystem::create_directories(std::filesystem::path(ASSET_DIR));
        HTML = PAGE;
        server = std::make_unique<Server>(0);
        port = server->port();
        loop = std::thread([this] { server->serve_forever(); });
    }
    void TearDown() override {
        server->shutdown();
        loop.join();
        server->server_close();
        server.reset();
        KL_LOG.clear();
        TempDirTest::TearDown();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // A request with our Host header (unless other headers are given) and, for a body, its length.
    std::string request(std::string const& method, std::string const& target,
                        std::string const& body = "", std::string const& extra_headers = "") const {
        std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra_headers;
        if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }

    tcp::socket connect() {
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
        return s;
    }

    static void send(tcp::socket& s, std::string const& bytes) { asio::write(s, asio::buffer(bytes)); }

    // Everything the server sends until it closes the connection (a reset counts as closing).
    // A server that never closes fails the test after a generous bound.
    std::string read_to_end(tcp::socket& s) {
        std::string out;
        char buf[4096];
        bool ended = false;
        std::function<void()> next = [&] {
            s.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) {
                out.append(buf, n);
                if (ec) {
                    ended = true;
                    return;
                }
                next();
            });
        };
        next();
        io.restart();
        io.run_for(30s);
        if (!ended) {
            ADD_FAILURE() << "the server did not close the connection; got: " << out;
            error_code ec;
            s.close(ec);
            io.restart();
            io.run();
        }
        return out;
    }

    std::string exchange(std::string const& bytes) {
        auto s = connect();
        send(s, bytes);
        return read_to_end(s);
    }

    std::vector<std::string> log() const { return log_messages(KL_LOG); }
    bool logged(std::string const& message) const {
        auto const lines = log();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }

    asio::io_context io;
    std::unique_ptr<Server> server;
    int port = 0;
    std::thread loop;
};

std::string date_text(std::time_t t) {
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    return text;
}

TEST_F(HttpTest, PageIsServedForRootAndIndexPathsWithByteLength) {
    struct Case {
        char const* name;
        std::string target;
    };
    for (Case const& c : {Case{"root", "/"}, Case{"index.html", "/index.html"}, Case{"index", "/index"},
                          Case{"index with query", "/index?x=1"}}) {
        SCOPED_TRACE(c.name);
        auto const before = std::time(nullptr);
        auto const r = parse_response(exchange(request("GET", c.target)));
        auto const after = std::time(nullptr);
        EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
        ASSERT_EQ(r.headers.size(), 4u);
        EXPECT_EQ(r.headers[0].first, "Server");
        EXPECT_TRUE(r.headers[0].second.starts_with("Klipsor/")) << r.headers[0].second;
        EXPECT_EQ(r.headers[1].first, "Date");
        // Any second from the request's sending to its answer: a busy machine may take more than one.
        bool dated_in_time = false;
        for (auto t = before; t <= after; ++t) dated_in_time = dated_in_time || r.headers[1].second == date_text(t);
        EXPECT_TRUE(dated_in_time) << r.headers[1].second;
        EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
        // The page holds Cyrillic text: bytes, not characters, are counted.
        EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"Content-Length", std::to_string(PAGE.size())}));
        EXPECT_EQ(r.body, PAGE);
    }
}

TEST_F(HttpTest, UnknownPathsAnswerNotFound) {
    for (std::string const target : {"/?v=1", "/nothing", "/logo.png?x", "/Index"}) {
        SCOPED_TRACE(target);
        auto const r = parse_response(exchange(request("GET", target)));
        EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.header("Content-Length"), "2");
        EXPECT_EQ(r.body, "{}");
        EXPECT_TRUE(logged("GET " + target));
    }
}

TEST_F(HttpTest, LogoIsReadAfreshAndMissingLogoIsNotFound) {
    std::string const logo = path("assets/logo.png");
    std::string const first("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);
    test::write_file(logo, first);
    auto r = parse_response(exchange(request("GET", "/logo.png")));
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(r.header("Content-Length"), "17");
    EXPECT_EQ(r.body, first);

    test::write_file(logo, "second logo");
    EXPECT_EQ(parse_response(exchange(request("GET", "/logo.png"))).body, "second logo");

    std::filesystem::remove(std::filesystem::path(logo));
    std::filesystem::create_directory(std::filesystem::path(logo));   // not a file either
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "a folder in its place" : "missing");
        r = parse_response(exchange(request("GET", "/logo.png")));
        EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, "{}");
        std::filesystem::remove(std::filesystem::path(logo));
    }
}

TEST_F(HttpTest, GetRequestsAreLoggedExceptExactProgress) {
    exchange(request("GET", "/progress"));
    auto const r = parse_response(exchange(request("GET", "/progress?x=1")));
    EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
    exchange(request("GET", "/"));
    EXPECT_EQ(log(), (std::vector<std::string>{"GET /progress?x=1", "GET /"}));
}

TEST_F(HttpTest, PostIsLoggedWithDirAndModeBeforeDispatch) {
    struct Case {
        char const* name;
        std::string target;
        std::string body_and_length;   // raw text after the Host header
        std::string line;
    };
    auto const with_body = [](std::string const& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::vector<Case> const cases = {
        {"strings", "/nowhere", with_body(R"({"mode": "trash", "dir": "D:\\Видео"})"),
         "POST /nowhere dir=D:\\Видео mode=trash"},
        {"no body", "/stop", "\r\n", "POST /stop dir= mode="},
        {"length 0", "/nowhere", "Content-Length: 0\r\n\r\n", "POST /nowhere dir= mode="},
        {"invalid JSON runs as {}", "/nowhere", with_body(R"({"dir": "x",)"), "POST /nowhere dir= mode="},
        {"other values as JSON", "/nowhere", with_body(R"({"dir": 5, "mode": [true, null]})"),
         "POST /nowhere dir=5 mode=[true,null]"},
        {"page path", "/", with_body(R"({"dir": "a"})"), "POST / dir=a mode="},
        {"logo path", "/logo.png", "\r\n", "POST /logo.png dir= mode="},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(std::filesystem::path(KL_LOG));
        auto const raw = exchange("POST " + c.target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + c.body_and_length);
        auto const r = parse_response(raw);
        if (c.target != "/stop") {
            EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
            EXPECT_EQ(r.body, "{}");
        } else {
            EXPECT_FALSE(r.status_line.empty());
        }
        EXPECT_EQ(log(), std::vector<std::string>{c.line});
    }
}

TEST_F(HttpTest, DeeplyNestedValueIsLoggedShortened) {
    std::string const body = R"({"dir": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto const r = parse_response(exchange(request("POST", "/nowhere", body)));
    EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(log(), std::vector<std::string>{"POST /nowhere dir=[...] mode="});
}

TEST_F(HttpTest, BrokenPostBodiesCloseTheConnectionSilently) {
    struct Case {
        char const* name;
        std::string rest;   // raw text after the Host header
    };
    auto const with_body = [](std::string const& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::vector<Case> const cases = {
        {"length not a number", "Content-Length: abc\r\n\r\n{}"},
        {"negative length", "Content-Length: -2\r\n\r\n{}"},
        {"empty length", "Content-Length: \r\n\r\n{}"},
        {"length list", "Content-Length: 2, 2\r\n\r\n{}"},
        {"invalid UTF-8", with_body("{\"dir\": \"\xff\xfe\"}")},
        {"overlong UTF-8", with_body("{\"dir\": \"\xc0\xaf\"}")},
        {"array", with_body("[1, 2]")},
        {"number", with_body("5")},
        {"string", with_body("\"dir\"")},
        {"null", with_body("null")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange("POST /nowhere HTTP/1.1\r\nHost: " + host() + "\r\n" + c.rest), "");
        EXPECT_EQ(test::read_file(KL_LOG), "");
    }
    // The server goes on serving.
    EXPECT_EQ(parse_response(exchange(request("GET", "/"))).status_line, "HTTP/1.0 200 OK");
}

TEST_F(HttpTest, ServerRefusesOtherMethodsAndUnparsableRequests) {
    auto r = parse_response(exchange(request("HEAD", "/")));
    EXPECT_EQ(r.status_line, "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.header("Content-Length"), "0");
    EXPECT_EQ(r.body, "");   // an answer to HEAD carries no body

    r = parse_response(exchange(request("PUT", "/", "{}")));
    EXPECT_EQ(r.status_line, "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("<html"), std::string::npos);

    std::vector<std::string> const garbage_requests = {"GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                                                       "NOT A REQUEST\r\n\r\n",
                                                       "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"};
    for (std::string const& garbage : garbage_requests) {
        SCOPED_TRACE(garbage.substr(0, 20));
        r = parse_response(exchange(garbage));
        EXPECT_EQ(r.status_line, "HTTP/1.0 400 Bad Request");
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    }
    EXPECT_EQ(test::read_file(KL_LOG), "");
}

TEST_F(HttpTest, OnlyOurHostAndOriginAreServed) {
    auto const p = std::to_string(port);
    auto const other = std::to_string(port == 65535 ? 1 : port + 1);
    struct Case {
        char const* name;
        std::string method;
        std::string headers;   // every header of the request
        bool served;
        std::string refusal;   // the expected log line of a refused request
    };
    std::vector<Case> const cases = {
        {"numeric host", "GET", "Host: 127.0.0.1:" + p + "\r\n", true, ""},
        {"localhost", "GET", "Host: localhost:" + p + "\r\n", true, ""},
        {"own origin", "POST", "Host: localhost:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", true, ""},
        {"own localhost origin", "GET", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n",
         true, ""},
        {"wrong port", "GET", "Host: 127.0.0.1:" + other + "\r\n", false,
         "Отклонён запрос GET /: Host=127.0.0.1:" + other + " Origin="},
        {"no port", "GET", "Host: localhost\r\n", false, "Отклонён запрос GET /: Host=localhost Origin="},
        {"rebound name", "GET", "Host: evil.example:" + p + "\r\n", false,
         "Отклонён запрос GET /: Host=evil.example:" + p + " Origin="},
        {"missing host", "GET", "", false, "Отклонён запрос GET /: Host= Origin="},
        {"two hosts", "GET", "Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", false,
         "Отклонён запрос GET /: Host=127.0.0.1:" + p + " Origin="},
        {"foreign origin", "POST", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", false,
         "Отклонён запрос POST /: Host=127.0.0.1:" + p + " Origin=http://evil.example"},
        {"origin on another port", "GET", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + other + "\r\n",
         false, "Отклонён запрос GET /: Host=127.0.0.1:" + p + " Origin=http://127.0.0.1:" + other},
        {"null origin", "POST", "Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", false,
         "Отклонён запрос POST /: Host=127.0.0.1:" + p + " Origin=null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(std::filesystem::path(KL_LOG));
        std::string req = c.method + " / HTTP/1.1\r\n" + c.headers;
        if (c.method == "POST") req += "Content-Length: 12\r\n\r\n{\"dir\": \"x\"}";
        else req += "\r\n";
        auto const r = parse_response(exchange(req));
        if (c.served) {
            EXPECT_EQ(r.status_line, c.method == "GET" ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found");
            continue;
        }
        EXPECT_EQ(r.status_line, "HTTP/1.0 403 Forbidden");
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(sizeof REFUSED - 1));
        EXPECT_EQ(r.body, REFUSED);
        // Refused before the body is read and before the route's own log line.
        EXPECT_EQ(log(), std::vector<std::string>{c.refusal});
    }
}

TEST_F(HttpTest, SlowRequestDoesNotHoldUpOthers) {
    auto slow_header = connect();
    send(slow_header, "GET /index HTTP/1.1\r\nHost: " + host() + "\r\n");
    auto slow_body = connect();
    send(slow_body, "POST /nowhere HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 12\r\n\r\n{\"dir\"");

    EXPECT_EQ(parse_response(exchange(request("GET", "/"))).status_line, "HTTP/1.0 200 OK");

    send(slow_body, ": \"x\"}");
    auto const posted = parse_response(read_to_end(slow_body));
    EXPECT_EQ(posted.status_line, "HTTP/1.0 404 Not Found");
    send(slow_header, "\r\n");
    EXPECT_EQ(parse_response(read_to_end(slow_header)).body, PAGE);
    EXPECT_TRUE(logged("POST /nowhere dir=x mode="));
}

TEST_F(HttpTest, ConnectionClosesAfterOneAnswer) {
    // The client asks to keep the connection and sends a second request at once: only the first
    // is answered.
    std::string const one = request("GET", "/nothing", "", "Connection: keep-alive\r\n");
    auto const raw = exchange(one + one);
    auto const r = parse_response(raw);
    EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(log(), std::vector<std::string>{"GET /nothing"});
}

TEST(HttpServer, ShutdownEndsTheLoopAndCloseRefusesConnections) {
    Server s(0);
    ASSERT_GT(s.port(), 0);
    EXPECT_THROW(Server{s.port()}, std::runtime_error);   // taken
    auto loop = std::async(std::launch::async, [&] { s.serve_forever(); });
    s.shutdown();
    ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);

    // A shutdown while no loop runs returns at once, and the loop it asked to end returns at once.
    s.shutdown();
    auto again = std::async(std::launch::async, [&] { s.serve_forever(); });
    ASSERT_EQ(again.wait_for(30s), std::future_status::ready);

    s.server_close();
    asio::io_context io;
    tcp::socket client(io);
    error_code ec;
    client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(s.port())), ec);
    EXPECT_TRUE(ec);
}

TEST(HttpServer, PortOutOfRangeThrows) {
    for (int port : {-1, 65536, 100000}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(Server{port}, std::runtime_error);
    }
}
} // namespace
} // namespace klipsor
