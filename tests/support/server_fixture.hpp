// A control server on a free loopback port for the duration of one test, with the diagnostic
// log in the test's folder, and small helpers to talk to it.
#pragma once
#include <memory>
#include <string>
#include <thread>

#include "server/http.hpp"
#include "test_support.hpp"

namespace klipsor::test {
class ServerTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The whole raw answer of a POST with a JSON body (Host set correctly).
    std::string post(std::string const& target, std::string const& body);
    std::string get(std::string const& target);
    std::string log() const;
    Server& server() { return *server_; }
    int port = 0;

private:
    std::unique_ptr<Server> server_;
    std::thread loop_;
    std::string saved_log_;
};
} // namespace klipsor::test
