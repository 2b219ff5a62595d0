/*
 * Runs a Server on a second thread from SetUp to TearDown, with KL_LOG pointed at the test's
 * folder meanwhile.
 */
#include "server_fixture.hpp"

#include "core/settings.hpp"

namespace klipsor::test {
void ServerTest::SetUp() {
    TempDirTest::SetUp();
    saved_log_ = KL_LOG;
    KL_LOG = path("server.log");
    server_ = std::make_unique<Server>(0);
    port = server_->port();
    loop_ = std::thread([this] { server_->serve_forever(); });
}

void ServerTest::TearDown() {
    // The order matters: shutdown ends the loop, join waits for it, and only then is the server
    // closed.
    server_->shutdown();
    loop_.join();
    server_->server_close();
    KL_LOG = saved_log_;
    TempDirTest::TearDown();
}

std::string ServerTest::post(std::string const& target, std::string const& body) {
    return http_post(port, target, body);
}

std::string ServerTest::get(std::string const& target) { return http_get(port, target); }

std::string ServerTest::log() const { return read_file(KL_LOG); }
} // namespace klipsor::test
