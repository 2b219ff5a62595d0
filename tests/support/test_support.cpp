#include "test_support.hpp"

#include <boost/asio.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <atomic>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "os/env.hpp"
#include "os/file_ops.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"

namespace klipsor::test {
void settle_for_tests() {
    settle_settings(program_file_path());
    KL_LOG = "";
}

namespace {
// Every run of a test program works in a private temporary folder of its own, made before the
// settings are settled and removed at the end: its data area, work directories and log, and those
// of the children it starts, are never shared with another run.
struct SettleOnce : ::testing::Environment {
    std::string run_dir;
    void SetUp() override {
        std::random_device rd;
        std::error_code ec;
        for (int attempt = 0; attempt < 20 && run_dir.empty(); ++attempt) {
            std::string const candidate = join_path(temp_dir(), "klipsor-test-run-" + std::to_string(rd()));
            if (create_private_dir(candidate, ec)) run_dir = candidate;
        }
        if (run_dir.empty()) throw std::runtime_error("no private temporary folder for the test run");
        for (char const* var : {"TMPDIR", "TMP", "TEMP", "LOCALAPPDATA"}) env_put(var, run_dir);
        settle_for_tests();
    }
    void TearDown() override { (void)remove_tree(run_dir); }
};
[[maybe_unused]] auto* const settle_once = ::testing::AddGlobalTestEnvironment(new SettleOnce);
} // namespace

std::string child_path() { return KL_CHILD_PATH; }
std::string program_path() { return KL_PROGRAM_PATH; }
std::string build_dir() { return KL_BUILD_DIR; }

bool wait_until(std::function<bool()> const& cond, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

#ifndef _WIN32
bool returns_beside_fifo(std::string const& fifo, std::function<void()> const& fn, std::chrono::milliseconds timeout) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    bool const in_time = wait_until([&] { return done.load(); }, timeout);
    // A reader blocked in open() is let go by a writer; O_RDWR opens a pipe without waiting.
    while (!done) {
        int const fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.join();
    return in_time;
}
#endif

std::string nested(std::string const& base, std::string const& rel) {
    std::string out = base;
    std::string part;
    for (char c : rel + "/") {
        if (c == '/') {
            out = join_path(out, part);
            part.clear();
        } else {
            part += c;
        }
    }
    return out;
}

std::string read_file(std::string const& path) {
    std::ifstream in(to_native(path), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(std::string const& path, std::string const& bytes) {
    std::ofstream out(to_native(path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string http_exchange(int port, std::string const& request, std::chrono::milliseconds timeout) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return "";
    asio::write(socket, asio::buffer(request), ec);
    std::string out;
    char buf[65536];
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // A blocking read with a deadline: a thread closes the socket when the deadline passes.
    std::atomic<bool> done{false};
    std::thread guard([&] {
        while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            boost::system::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        }
    });
    while (true) {
        size_t const n = socket.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        out.append(buf, n);
    }
    done = true;
    guard.join();
    // The answer is whole: the connection ends with a reset instead of the closing handshake,
    // so that no closed connection stays in the system's table for a minute. Under Wine every
    // owner lookup of every test program reads that whole table, and the suites make thousands.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    return out;
}

std::string http_post(int port, std::string const& target, std::string const& body) {
    return http_exchange(port, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body);
}

std::string http_get(int port, std::string const& target) {
    return http_exchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

std::string http_body(std::string const& response) {
    auto const at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

void TempDirTest::SetUp() {
    std::random_device rd;
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("kltest_") + info->name() + "_" + std::to_string(rd());
    for (char& c : name)
        if (c == '/') c = '_';
    std::filesystem::path p = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(p);
    dir = to_utf8(p);
}

void TempDirTest::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(to_native(dir), ec);
}

std::string TempDirTest::path(std::string const& name) const { return join_path(dir, name); }
} // namespace klipsor::test
