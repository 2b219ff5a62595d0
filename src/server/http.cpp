#include "server/http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "os/paths.hpp"
#include "server/body_values.hpp"
#include "server/refusal_log.hpp"
#include "server/request_guard.hpp"
#include "server/request_head.hpp"
#include "server/routes_job.hpp"
#include "server/routes_log.hpp"
#include "server/routes_page.hpp"
#include "server/routes_pick.hpp"
#include "server/routes_progress.hpp"
#include "server/routes_reclaim.hpp"
#include "server/routes_scan.hpp"
#include "server/routes_tools.hpp"
#include "server/socket_wait.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace klipsor {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

struct H::Conn {
    std::shared_ptr<asio::io_context> ctx;   // declared first: it must outlive the socket
    tcp::socket socket;
    std::string pending;                     // bytes read past the current request's head
    int port = 0;                            // the server's bound port, for the Host/Origin check
    std::shared_ptr<std::atomic<int>> live;  // the server's count of connections being served
    bool keep_alive = false;                 // the current answer sent "Connection: keep-alive"
    bool broken = false;                     // a write failed; nothing more is sent
    OwnerLookup owner_lookup = peer_owner;   // tells whose process the client is
    std::optional<SocketOwner> owner;        // found at the first request, the same for all

    Conn(std::shared_ptr<asio::io_context> c, int p, std::shared_ptr<std::atomic<int>> l)
        : ctx(std::move(c)), socket(*ctx), port(p), live(std::move(l)) {}
};

namespace {
constexpr char SERVER_NAME[] = "Klipsor/0.1.0";
constexpr std::size_t MAX_DRAIN_BYTES = 1024 * 1024;
// Connections served at once, an open event stream included; the page itself needs a few.
constexpr int MAX_CONNECTIONS = 128;
// How long a client may take to send a complete head, and then its body; a connection that has
// sent nothing (or half a request) would otherwise hold its thread and descriptor for good.
constexpr auto HEAD_TIME = std::chrono::seconds(10);
constexpr auto BODY_TIME = std::chrono::seconds(10);

// The answer to a refused request, built once, on its first use.
std::string const& refused() {
    static std::string const answer = JsonObject(JsonText::ascii).add("error", "Доступ запрещён").str();
    return answer;
}
constexpr std::string_view PAGE_TYPE = "text/html; charset=utf-8";

// The IMF-fixdate form of RFC 7231, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date() {
    using namespace std::chrono;
    static constexpr char const* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr char const* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto const now = floor<seconds>(system_clock::now());
    auto const day = floor<days>(now);
    year_month_day const ymd{day};
    hh_mm_ss const t{now - day};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  WEEKDAYS[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  MONTHS[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(t.hours().count()), static_cast<int>(t.minutes().count()),
                  static_cast<int>(t.seconds().count()));
    return text;
}

std::string status_line_and_server_headers(int status) {
    auto const reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\nServer: " +
           SERVER_NAME + "\r\nDate: " + http_date() + "\r\n";
}

bool write_bytes(H::Conn& conn, std::string_view bytes) {
    if (conn.broken) return false;
    error_code ec;
    asio::write(conn.socket, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) conn.broken = true;
    return !ec;
}

// The whole answer in one write. No body for HEAD, which only the server's own 501 answers.
void write_answer(H::Conn& conn, int status, std::string_view body, std::string_view content_type,
                  bool head_only = false) {
    std::string out = status_line_and_server_headers(status);
    out += "Content-Type: ";
    out += content_type;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!head_only) out += body;
    write_bytes(conn, out);
}

std::string error_page(int status, std::string_view text) {
    auto const code = std::to_string(status);
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Ошибка " + code +
           "</title></head>\n<body><h1>Ошибка " + code + "</h1><p>" + std::string(text) +
           "</p></body></html>\n";
}

// A shutdown of the sending side, then closing. Bytes the client sent that were never read (a
// body behind a refused header) would make the close answer with a reset, which can destroy
// the answer before the client has read it, so whatever has already arrived is read away first.
void close_connection(tcp::socket& socket) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.non_blocking(true, ec);
    char scratch[4096];
    std::size_t drained = 0;
    while (!ec && drained < MAX_DRAIN_BYTES) drained += socket.read_some(asio::buffer(scratch), ec);
    socket.close(ec);
}

// Where the system names no owner at all (Wine), no connection can be told apart from another:
// they are served, as they were before the check existed, and the log says so once.
bool served_owner(SocketOwner owner) {
    static std::atomic<bool> told{false};
    if (owner == SocketOwner::unreported && !told.exchange(true))
        logline("ВНИМАНИЕ: система не называет владельцев соединений — пользователь клиента не проверяется");
    return owner == SocketOwner::own_user || owner == SocketOwner::unreported;
}

// Set once the system's table has named no owner even for our own end of a live connection
// (Wine's does so): it names none for later connections either, and reading the whole table again
// for each of them costs much when there are many. Linux and Windows always name the owner of a
// live end, so there it stays false. Only the real lookup sets or reads it, never a test's own.
std::atomic<bool> NO_OWNERS_NAMED{false};

// An owner not found is asked again a few times before the connection is refused: a table of
// connections read while many come and go can miss a row for a moment (Wine builds its table from
// a read of the kernel's list, which skips a row that moves while it is read, and may not find the
// process of a socket at once).
constexpr int OWNER_ASKS = 4;
constexpr auto OWNER_ASK_PAUSE = std::chrono::milliseconds(25);

SocketOwner looked_up(OwnerLookup lookup, TcpConnection const& c) {
    bool const real = lookup == peer_owner;
    if (real && NO_OWNERS_NAMED.load()) return SocketOwner::unreported;
    SocketOwner owner = lookup(c);
    for (int ask = 1; ask < OWNER_ASKS && owner == SocketOwner::unknown; ++ask) {
        std::this_thread::sleep_for(OWNER_ASK_PAUSE);
        owner = lookup(c);
    }
    if (real && owner == SocketOwner::unreported) NO_OWNERS_NAMED.store(true);
    return owner;
}

// Whose process the client of this connection is; asked once, at its first complete head.
SocketOwner client_owner(H::Conn& conn) {
    if (conn.owner) return *conn.owner;
    error_code ec1, ec2;
    auto const local = conn.socket.local_endpoint(ec1);
    auto const remote = conn.socket.remote_endpoint(ec2);
    TcpConnection c;
    if (!ec1 && !ec2 && local.address().is_v4() && remote.address().is_v4()) {
        c.local_address = local.address().to_v4().to_uint();
        c.local_port = local.port();
        c.remote_address = remote.address().to_v4().to_uint();
        c.remote_port = remote.port();
        conn.owner = looked_up(conn.owner_lookup, c);
    } else {
        conn.owner = SocketOwner::unknown;
    }
    return *conn.owner;
}

enum class ReadEnd { enough, closed, timed_out };

// Reads into conn.pending until `enough()` holds, the client stops sending, or `limit` has passed.
template <typename Enough>
ReadEnd read_until(H::Conn& conn, std::chrono::steady_clock::duration limit, Enough enough) {
    using namespace std::chrono;
    auto const deadline = steady_clock::now() + limit;
    char chunk[16384];
    while (!enough()) {
        auto const left = duration_cast<milliseconds>(deadline - steady_clock::now()) + milliseconds(1);
        if (left <= milliseconds(0) || !wait_readable(conn.socket, left)) return ReadEnd::timed_out;
        error_code ec;
        auto const n = conn.socket.read_some(asio::buffer(chunk), ec);
        conn.pending.append(chunk, n);
        if (ec) return enough() ? ReadEnd::enough : ReadEnd::closed;
    }
    return ReadEnd::enough;
}

// Serves requests on one connection until an answer leaves it to be closed.
void serve_connection(H::Conn& conn) {
    while (true) {
        std::size_t searched = 0;
        std::size_t end = std::string::npos;
        auto const head_read = [&] {
            end = head_end(conn.pending, searched);
            searched = conn.pending.size();
            return end != std::string::npos || conn.pending.size() > MAX_HEADER_BYTES;
        };
        // Silence, a head cut off by the client or one not complete in time: closed unanswered.
        if (read_until(conn, HEAD_TIME, head_read) != ReadEnd::enough) return;
        if (end == std::string::npos || end > MAX_HEADER_BYTES) {
            write_answer(conn, 400, error_page(400, "Запрос не разобран."), PAGE_TYPE);
            return;
        }
        RequestHead head = parse_head(std::string_view(conn.pending).substr(0, end));
        conn.pending.erase(0, end);
        if (head.problem == RequestHead::bad_transfer_encoding && head.method == "POST") return;   // a body we cannot read
        if (head.problem != RequestHead::none) {
            write_answer(conn, 400, error_page(400, "Запрос не разобран."), PAGE_TYPE);
            return;
        }
        if (head.method != "GET" && head.method != "POST") {
            write_answer(conn, 501, error_page(501, "Метод не поддерживается."), PAGE_TYPE,
                         head.method == "HEAD");
            return;
        }
        H h(conn, std::move(head.method), std::move(head.target), std::move(head.headers));
        // Another user's program could read the names of the user's videos, start a lossy
        // re-encode of the user's folders or quit: only the user's own processes are served.
        if (auto const owner = client_owner(conn); !served_owner(owner)) {
            log_refusal(owner_refusal_line(h.method, h.path, h.headers(), owner));
            h._send(403, refused());
            return;
        }
        if (!request_allowed(h.headers(), conn.port)) {
            log_refusal(refusal_line(h.method, h.path, h.headers()));
            h._send(403, refused());
            return;
        }
        conn.keep_alive = false;
        if (h.method == "GET")
            h.handle_get();
        else
            h.handle_post();
        h.log_message(h.method + " " + h.path);
        if (!conn.keep_alive || conn.broken) return;
    }
}

void run_connection(std::unique_ptr<H::Conn> conn) {
    try {
        serve_connection(*conn);
    } catch (...) {
        // A failure inside a handler ends its request: the connection closes with no answer or
        // after a partial one, and the server goes on serving.
    }
    // The slot is given back before the client can see the end, so that a client which
    // connects again at once finds it free.
    --*conn->live;
    close_connection(conn->socket);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// The request handler.

H::H(Conn& conn, std::string method_, std::string path_, Headers headers)
    : method(std::move(method_)), path(std::move(path_)), conn_(conn), headers_(std::move(headers)) {}

void H::_send(int status, std::string_view body, std::string_view content_type) {
    write_answer(conn_, status, body, content_type);
}

std::optional<nlohmann::ordered_json> H::_json() {
    auto const length = body_length(header_count("Content-Length"), header("Content-Length"));
    if (!length) return std::nullopt;
    std::string body;
    if (*length != 0) {
        auto const have_all = [&] { return conn_.pending.size() >= *length; };
        if (read_until(conn_, BODY_TIME, have_all) == ReadEnd::timed_out) return std::nullopt;
        // A client that stopped sending early leaves the bytes that arrived.
        auto const n = std::min<std::size_t>(static_cast<std::size_t>(*length), conn_.pending.size());
        body = conn_.pending.substr(0, n);
        conn_.pending.erase(0, n);
    }
    return parse_body(body);
}

void H::handle_get() {
    // The page asks for these two all the time; the diagnostic log would hold little else.
    if (path != "/progress" && !is_log_target(path)) logline("GET " + log_clip(path));
    if (path == "/" || path.starts_with("/index")) return route_page(*this);
    if (path == "/logo.png") return route_logo(*this);
    if (path == "/pick") return route_pick(*this);
    if (path == "/progress") return route_progress(*this);
    if (path == "/events") return route_events(*this);
    if (path == "/tools") return route_tools(*this);
    if (is_log_target(path)) return route_log(*this);
    if (path == "/quit") return route_quit(*this);
    _send(404, NOT_FOUND_BODY);
}

void H::handle_post() {
    auto const body = _json();
    if (!body) return;   // no answer and no log line: the connection just closes
    logline("POST " + log_clip(path) + " dir=" + log_clip(shown(*body, "dir")) + " mode=" + log_clip(shown(*body, "mode")));
    if (path == "/scan") return route_scan(*this, *body);
    if (path == "/start") return route_start(*this, *body);
    if (path == "/stop") return route_stop(*this);
    if (path == "/pause") return route_pause(*this);
    if (path == "/resume") return route_resume(*this);
    if (path == "/quit") return route_quit(*this);
    if (path == "/originals") return route_originals(*this, *body);
    if (path == "/reclaim") return route_reclaim(*this, *body);
    if (path == "/show-originals") return route_show_originals(*this, *body);
    _send(404, NOT_FOUND_BODY);
}

std::string H::header(std::string_view name) const { return header_value(headers_, name); }

std::size_t H::header_count(std::string_view name) const { return klipsor::header_count(headers_, name); }

bool H::send_head(int status, std::vector<std::pair<std::string, std::string>> const& headers) {
    std::string out = status_line_and_server_headers(status);
    for (auto const& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        if (beast::iequals(name, "Connection") && beast::iequals(value, "keep-alive")) conn_.keep_alive = true;
    }
    out += "\r\n";
    return write_bytes(conn_, out);
}

bool H::write_raw(std::string_view bytes) { return write_bytes(conn_, bytes); }

// ---------------------------------------------------------------------------------------------
// The server.

struct Server::Impl {
    // Shared with every connection thread, which may outlive the server.
    std::shared_ptr<asio::io_context> ctx = std::make_shared<asio::io_context>();
    tcp::acceptor acceptor{*ctx};
    int port = 0;
    // Connections being served; shared with their threads, which may outlive the server.
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> stop{false};
    std::atomic<OwnerLookup> owner_lookup{peer_owner};
    std::mutex mutex;
    std::condition_variable loop_ended;
    bool running = false;   // guarded by mutex
};

Server::Server(int port) : impl_(std::make_unique<Impl>()) {
    if (port < 0 || port > 65535) throw std::runtime_error("Неверный порт: " + std::to_string(port));
    tcp::endpoint const endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
#ifndef _WIN32
    // Lets a restart bind a port whose old connections linger in TIME_WAIT. Windows gives the
    // option another meaning (sharing a port that is in use), so it is set only here.
    acceptor.set_option(asio::socket_base::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = acceptor.local_endpoint().port();
}

Server::~Server() {
    shutdown();
    server_close();
}

int Server::port() const { return impl_->port; }

void Server::set_owner_lookup(OwnerLookup lookup) { impl_->owner_lookup = lookup ? lookup : peer_owner; }

void Server::serve_forever() {
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->running = true;
    }
    std::unique_ptr<H::Conn> conn;   // made before its accept, kept for the next one when refused
    while (!impl_->stop) {
        error_code ec;
        try {
            if (!conn) conn = std::make_unique<H::Conn>(impl_->ctx, impl_->port, impl_->live);
        } catch (...) {
            // Out of memory: try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        impl_->acceptor.accept(conn->socket, ec);
        if (impl_->stop) break;
        if (ec) {
            if (!impl_->acceptor.is_open()) break;
            // Out of descriptors or a connection reset in the queue: try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (*impl_->live >= MAX_CONNECTIONS) {
            conn->socket.close(ec);   // over the bound: closed at once, the others go on
            continue;
        }
        conn->socket.set_option(tcp::no_delay(true), ec);
        conn->owner_lookup = impl_->owner_lookup.load();
        ++*impl_->live;
        try {
            std::thread(run_connection, std::move(conn)).detach();
        } catch (...) {
            // No thread could be made: the connection closes unanswered.
            --*impl_->live;
        }
        conn.reset();
    }
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->running = false;
        impl_->stop = false;
    }
    impl_->loop_ended.notify_all();
}

void Server::shutdown() {
    log_refusal_summary();
    std::unique_lock lock(impl_->mutex);
    impl_->stop = true;
    // The loop sits in a blocking accept, which no flag reaches: a connection of our own wakes
    // it, made again in case the first was lost.
    while (impl_->running) {
        lock.unlock();
        {
            tcp::socket wake(*impl_->ctx);
            error_code ec;
            wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                       static_cast<unsigned short>(impl_->port)), ec);
        }
        lock.lock();
        impl_->loop_ended.wait_for(lock, std::chrono::milliseconds(200), [&] { return !impl_->running; });
    }
}

void Server::server_close() {
    error_code ec;
    impl_->acceptor.close(ec);
}
} // namespace klipsor
