#include "server/refusal_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/startup.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "program_fixture.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
using namespace std::chrono_literals;
using Clock = RefusalLimiter::Clock;

// The log's lines, without their time.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> out;
    std::string const nl = TEXT_LINE_END;
    for (std::size_t at = 0, end; (end = text.find(nl, at)) != std::string::npos; at = end + nl.size())
        out.push_back(text.substr(at, end - at).substr(std::min<std::size_t>(11, end - at)));
    return out;
}
} // namespace

TEST(RefusalLimiter, WritesTheFirstLinesOfAFloodThenOneSummaryAMinute) {
    struct Step {
        int at_s;
        int refusals;
        std::uint64_t summarised;   // the summary written during the step
        int full_lines;
    };
    std::vector<Step> const steps = {
        {0, 25, 0, 20},     // the first 20 in full, 5 counted
        {30, 1, 0, 0},      // counted: no minute since the lines ran out
        {60, 1, 6, 0},      // a minute on: the summary of 6, and this one counted
        {61, 1, 0, 0},
        {180, 1, 2, 1},     // a quiet minute ended the flood: the summary, then a line in full again
        {180, 19, 0, 19},
        {181, 1, 0, 0},
    };
    RefusalLimiter limiter;
    auto const start = Clock::now();
    for (auto const& s : steps) {
        SCOPED_TRACE(s.at_s);
        std::uint64_t summarised = 0;
        int full = 0;
        for (int i = 0; i < s.refusals; ++i) {
            auto const d = limiter.admit(start + std::chrono::seconds(s.at_s));
            summarised += d.summary;
            full += d.full_line;
        }
        EXPECT_EQ(summarised, s.summarised);
        EXPECT_EQ(full, s.full_lines);
    }
    EXPECT_EQ(limiter.take_pending(), 1u);
    EXPECT_EQ(limiter.take_pending(), 0u);

    // A flood of ten a second for an hour: 20 lines and a summary a minute, every refusal counted.
    RefusalLimiter flood;
    std::uint64_t counted = 0, lines = 0;
    for (int i = 0; i < 36000; ++i) {
        auto const d = flood.admit(start + std::chrono::milliseconds(100 * i));
        counted += d.summary + d.full_line;
        lines += (d.summary > 0) + d.full_line;
    }
    counted += flood.take_pending();
    EXPECT_EQ(counted, 36000u);
    EXPECT_LE(lines, 20u + 60u);
}

class RefusalFlood : public test::ServerTest {};

TEST_F(RefusalFlood, TenThousandRefusedRequestsWriteABoundedLog) {
    log_refusal_summary();   // nothing left over from an earlier test of this process
    // The requests are refused by their Host; the owner lookup, which takes the same way to the
    // log, is left out: under Wine it reads the system's whole table of connections, which the
    // flood itself fills with thousands of closed ones.
    server().set_owner_lookup([](TcpConnection const&) { return SocketOwner::own_user; });
    std::string const target = "/" + std::string(400, 'x');
    std::string const request = "GET " + target + " HTTP/1.1\r\nHost: evil.example:1\r\nOrigin: http://evil.example\r\n\r\n";
    constexpr int TOTAL = 10000, THREADS = 8;
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < THREADS; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < TOTAL / THREADS; ++i)
                if (test::http_exchange(port, request).starts_with("HTTP/1.0 403 ")) ++refused;
        });
    for (auto& c : clients) c.join();
    ASSERT_EQ(refused, TOTAL);
    std::string const text = log();
    // 20 lines of a few hundred bytes each, and at most a summary; one line each would be 4 MB.
    EXPECT_LT(text.size(), 16u * 1024u);
    log_refusal_summary();
    std::uint64_t in_full = 0, summarised = 0;
    std::regex const summary(refusal_summary_line(0).substr(0, refusal_summary_line(0).size() - 1) + "(\\d+)");
    for (auto const& line : lines_of(log())) {
        std::smatch m;
        if (line.starts_with("Отклонён запрос GET /xxx")) ++in_full;
        else if (std::regex_match(line, m, summary)) summarised += std::stoull(m[1]);
        else ADD_FAILURE() << line;
    }
    EXPECT_LE(in_full, 20u);
    EXPECT_EQ(in_full + summarised, static_cast<std::uint64_t>(TOTAL));
}

TEST_F(RefusalFlood, ClientTextCannotForgeALogLine) {
    std::string const forged = "[10:00:00] POST /start dir=/home mode=overwrite";
    struct Case {
        char const* name;
        std::string request;
    };
    // The request's head cannot hold control characters (it is refused unlogged); its body can.
    std::string const host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string const text = "x\\n" + forged + "\\u001b[1A\\r" + forged + "\\u0000\\u0085\\u2028";
    auto const post = [&](std::string const& body) {
        return "POST /scan HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::vector<Case> const cases = {
        {"dir", post("{\"dir\": \"" + text + "\"}")},
        {"mode", post("{\"mode\": \"" + text + "\"}")},
        {"dir and mode", post("{\"dir\": \"" + text + "\", \"mode\": \"" + text + "\"}")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(test::ServerTest::path("server.log"), "");
        EXPECT_FALSE(test::http_exchange(port, c.request).empty());
        auto const lines = lines_of(log());
        ASSERT_EQ(lines.size(), 1u) << log();
        for (unsigned char b : log().substr(0, log().size() - std::string(TEXT_LINE_END).size()))
            EXPECT_TRUE(b >= 0x20 && b != 0x7F) << int(b);
    }
}
class RefusalsAtQuit : public test::ProgramTest {};

TEST_F(RefusalsAtQuit, TheCountNotYetSummarisedIsWrittenWhenTheProgramQuits) {
    int const port = free_port();
    auto program = start(env(std::to_string(port)));
    ASSERT_TRUE(program);
    ASSERT_TRUE(test::wait_until([&] { return test::http_get(port, "/progress").starts_with("HTTP/1.0 200 "); }, 60s)) << log();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(test::http_exchange(port, "GET /progress HTTP/1.1\r\nHost: evil.example\r\n\r\n").starts_with("HTTP/1.0 403 "));
    EXPECT_TRUE(test::http_get(port, "/quit").starts_with("HTTP/1.0 200 "));
    EXPECT_EQ(program->wait(), 0);
    std::size_t in_full = 0;
    for (auto const& line : lines_of(log())) in_full += line.starts_with("Отклонён запрос GET /progress");
    EXPECT_EQ(in_full, 20u) << log();
    EXPECT_TRUE(log_has("] " + refusal_summary_line(10) + TEXT_LINE_END)) << log();
}
} // namespace klipsor
