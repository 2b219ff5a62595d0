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
    server_->shutdown();
    loop_.join();
    server_->server_close();
    KL_LOG = saved_log_;
    TempDirTest::TearDown();
}

std::string ServerTest::post(std::string const& target, std::string const& body) {
    return http_exchange(port, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body);
}

std::string ServerTest::get(std::string const& target) { return http_get(port, target); }

std::string ServerTest::log() const { return read_file(KL_LOG); }
} // namespace klipsor::test
