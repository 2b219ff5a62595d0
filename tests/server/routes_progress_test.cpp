#include "server/routes_progress.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "core/job_state.hpp"
#include "server_fixture.hpp"

namespace klipsor {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

class Feed : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        set(JobState());
    }
    void TearDown() override {
        set(JobState());
        ServerTest::TearDown();
    }
    static void set(JobState const& s) {
        std::scoped_lock lock(LOCK);
        STATE = s;
    }
    // A connection kept open across reads.
    struct Client {
        asio::io_context io;
        asio::ip::tcp::socket socket{io};
        std::string buffer;
        explicit Client(int port) { socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}); }
        void send(std::string const& bytes) { asio::write(socket, asio::buffer(bytes)); }
        // Reads until `marker` has arrived; returns everything up to and including it.
        std::string until(std::string const& marker) {
            while (buffer.find(marker) == std::string::npos) {
                char buf[4096];
                boost::system::error_code ec;
                size_t const n = socket.read_some(asio::buffer(buf), ec);
                if (ec) return "";
                buffer.append(buf, n);
            }
            auto const end = buffer.find(marker) + marker.size();
            std::string out = buffer.substr(0, end);
            buffer.erase(0, end);
            return out;
        }
    };
    std::string events_request() const {
        return "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    }
};
} // namespace

TEST_F(Feed, ProgressAnswersTheSnapshotAndIsNotLogged) {
    std::string const raw = get("/progress");
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("Content-Type: application/json; charset=utf-8\r\nContent-Length: "), std::string::npos);
    EXPECT_EQ(test::http_body(raw), state_payload());
    EXPECT_NE(test::http_body(raw).find("\"running\": false, \"finished\": false"), std::string::npos);
    EXPECT_EQ(log(), "");
}

TEST_F(Feed, AfterAFinishedJobOneEventComesAndTheConnectionStaysOpen) {
    JobState s;
    s.finished = true;
    s.phase = "готово";
    s.log.push_front({"клип.mp4", "готово", "1.0 → 0.5 МБ (−50%)"});
    set(s);
    Client c(port);
    c.send(events_request());
    std::string const head = c.until("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\nServer: ")) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
                        "Connection: keep-alive\r\n\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_EQ(c.until("\n\n"), "data: " + state_payload() + "\n\n");
    // Nothing more was sent: the next bytes on the same connection answer a further request.
    c.send("GET /progress HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_TRUE(c.until("\r\n").starts_with("HTTP/1.0 200 OK")) << c.buffer;
    EXPECT_NE(log().find("] GET /events"), std::string::npos);
}

TEST_F(Feed, AStreamEndsWithAnEventThatShowsTheFinishedState) {
    JobState s;
    s.running = true;
    s.phase = "сжатие";
    set(s);
    Client c(port);
    c.send(events_request());
    c.until("\r\n\r\n");
    EXPECT_NE(c.until("\n\n").find("\"running\": true"), std::string::npos);
    EXPECT_NE(c.until("\n\n").find("\"phase\": \"сжатие\""), std::string::npos);  // every 0.4 s
    {
        std::scoped_lock lock(LOCK);
        STATE.running = false;
        STATE.finished = true;
        STATE.phase = "готово";
    }
    std::string last;
    for (int i = 0; i < 5 && last.find("\"finished\": true") == std::string::npos; ++i) last = c.until("\n\n");
    EXPECT_NE(last.find("\"running\": false, \"finished\": true"), std::string::npos) << last;
    c.send("GET /progress HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_TRUE(c.until("\r\n").starts_with("HTTP/1.0 200 OK")) << c.buffer;  // no event after the last
}

TEST_F(Feed, AClosedClientEndsItsStreamSilently) {
    JobState s;
    s.running = true;
    set(s);
    // The owner lookup is left out: under Wine each one reads the system's whole table of
    // connections, and with these 128 open it costs a second, in the one Wine process that also
    // answers every other program's volume and connection queries.
    server().set_owner_lookup([](TcpConnection const&) { return SocketOwner::own_user; });
    // As many streams as the server serves at once: while any of their handlers still runs after
    // its page went away, a further connection is closed unanswered.
    constexpr int SERVED_AT_ONCE = 128;
    {
        std::vector<std::unique_ptr<Client>> pages;
        for (int i = 0; i < SERVED_AT_ONCE; ++i) {
            pages.push_back(std::make_unique<Client>(port));
            pages.back()->send(events_request());
            ASSERT_FALSE(pages.back()->until("\n\n").empty());
        }
    }  // every page goes away mid-stream
    std::string answer;
    EXPECT_TRUE(test::wait_until([&] { return !(answer = test::http_body(get("/progress"))).empty(); }, 30s));
    EXPECT_EQ(answer, state_payload());
    std::string const text = log();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), SERVED_AT_ONCE) << text;  // the request lines alone
    size_t requests = 0;
    for (size_t at = text.find("GET /events"); at != std::string::npos; at = text.find("GET /events", at + 1)) ++requests;
    EXPECT_EQ(requests, static_cast<size_t>(SERVED_AT_ONCE));
}

TEST_F(Feed, AStreamDoesNotHoldUpOtherRequests) {
    JobState s;
    s.running = true;
    set(s);
    Client c(port);
    c.send(events_request());
    c.until("\n\n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(test::http_body(get("/progress")), state_payload());
}
} // namespace klipsor
