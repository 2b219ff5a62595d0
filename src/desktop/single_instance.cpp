#include "desktop/single_instance.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "os/file_ops.hpp"
#include "os/paths.hpp"

namespace klipsor {
namespace {
std::string address_path() { return join_path(APPDATA, INSTANCE_ADDRESS_FILE); }

std::string read_address() {
    std::ifstream in(to_native(address_path()), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.bad() ? "" : text;
}

// The port of "http://127.0.0.1:PORT/", or 0 for anything else.
unsigned short loopback_port(std::string const& url) {
    std::string const head = "http://127.0.0.1:";
    if (!url.starts_with(head) || !url.ends_with("/")) return 0;
    auto const port = parse_integer(url.substr(head.size(), url.size() - head.size() - 1));
    return port && *port > 0 && *port <= 65535 ? static_cast<unsigned short>(*port) : 0;
}

// An address left by an instance that has since ended names a port nobody listens on.
bool answers(std::string const& url) {
    unsigned short const port = loopback_port(url);
    if (port == 0) return false;
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), port), ec);
    return !ec;
}
} // namespace

InstanceClaim claim_instance(std::chrono::milliseconds patience) {
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        InstanceClaim claim;
        claim.lock = FileLock::take(join_path(APPDATA, INSTANCE_LOCK_FILE), FileLock::Wait::no);
        if (claim.lock) {
            std::error_code ec;
            std::filesystem::remove(to_native(address_path()), ec);  // an ended instance's
            return claim;
        }
        claim.running_url = read_address();
        if (answers(claim.running_url)) return claim;
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("instance not answering");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void publish_instance_address(std::string const& url) {
    // Written beside and renamed into place, so a reader never sees half of it.
    std::string const fresh = address_path() + ".new";
    {
        std::ofstream out(to_native(fresh), std::ios::binary | std::ios::trunc);
        out << url;
        if (!out.flush()) return;  // no address: later starts wait for one in vain and say so
    }
    std::string error;
    if (rename_on_volume(fresh, address_path(), &error) != Renamed::done) {
        std::error_code ec;
        std::filesystem::remove(to_native(fresh), ec);
    }
}
} // namespace klipsor
