/*
 * Checks what GET /pick answers for different results of the folder picker hook. Each case
 * installs or clears the hook, sends one request and compares the headers, the JSON body and the
 * number of hook calls. The hook is set outside the fixture's own state, so TearDown clears it
 * before the server fixture is taken down.
 */
#include "server/routes_pick.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "server_fixture.hpp"

namespace klipsor {
namespace {
class PickRoute : public test::ServerTest {
protected:
    void TearDown() override {
        set_folder_picker({});
        ServerTest::TearDown();
    }
};
} // namespace

TEST_F(PickRoute, AnswersThePickedPathAsUtf8WithEscapedBackslashes) {
    struct Case {
        std::string name;
        bool hook;
        std::string picked;
        std::string body;
    };
    std::vector<Case> const cases = {
        {"no picker set", false, "", "{\"path\": \"\"}"},
        {"cancelled", true, "", "{\"path\": \"\"}"},
        {"Cyrillic path", true, "C:\\Видео\\Лето 2024", "{\"path\": \"C:\\\\Видео\\\\Лето 2024\"}"},
        {"quote and control character", true, "D:\\a\"b\tc", "{\"path\": \"D:\\\\a\\\"b\\tc\"}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook captures this counter by reference, so it must not be called after its
        // iteration; the next round replaces it before sending a request.
        std::atomic<int> calls{0};
        if (c.hook)
            set_folder_picker([&] {
                ++calls;
                return c.picked;
            });
        else
            set_folder_picker({});
        std::string const response = get("/pick");
        EXPECT_NE(response.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << response;
        EXPECT_NE(response.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << response;
        // The length counts UTF-8 bytes, not letters: "Видео" is 5 letters but 10 bytes.
        EXPECT_NE(response.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos)
            << response;
        EXPECT_EQ(test::http_body(response), c.body);
        // A cancelled pick and a missing picker give the same body; only the call count tells them
        // apart.
        EXPECT_EQ(calls, c.hook ? 1 : 0);
    }
    // Matched on the exact path only.
    set_folder_picker([] { return std::string("X:\\"); });
    EXPECT_EQ(test::http_body(get("/pick?x=1")), "{}");
    EXPECT_EQ(test::http_body(get("/pick/")), "{}");
}
} // namespace klipsor
