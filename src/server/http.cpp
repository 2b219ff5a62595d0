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
#include "core/paths.hpp"
#include "server/routes_job.hpp"
#include "server/routes_page.hpp"
#include "server/routes_pick.hpp"
#include "server/routes_progress.hpp"
#include "server/routes_scan.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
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
    beast::flat_buffer buffer;               // bytes read past the current request's header
    int port = 0;                            // the server's bound port, for the Host/Origin check
    bool keep_alive = false;                 // the current answer sent "Connection: keep-alive"
    bool broken = false;                     // a write failed; nothing more is sent

    Conn(std::shared_ptr<asio::io_context> c, tcp::socket s, int p)
        : ctx(std::move(c)), socket(std::move(s)), port(p) {}
};

namespace {
constexpr char SERVER_NAME[] = "Klipsor/0.1.0";
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t MAX_DRAIN_BYTES = 1024 * 1024;
// A JSON value nested deeper than this is not dumped into the log line: the dump recurses once
// per level, and a body of nothing but brackets would exhaust the request thread's stack.
constexpr std::size_t MAX_LOGGED_DEPTH = 64;

// Made on first use: a namespace-scope string built here would depend on the JSON writer's own
// statics being initialised first.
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

// Errors of a Content-Length (or of one that conflicts with Transfer-Encoding): a POST with one
// of them is a body we cannot read, which ends the request without an answer.
bool is_length_error(error_code const& ec) {
    return ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
           ec == http::error::bad_transfer_encoding;
}

bool is_parse_error(error_code const& ec) {
    return ec.category() == make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Only the page's own address may talk to the server: a Host other than ours is a page of some
// other site reaching us through a rebound DNS name, and a foreign Origin is another site's page
// sending requests across sites. Either could start a job that overwrites the user's files.
bool request_allowed(H const& h, int port) {
    auto const p = std::to_string(port);
    if (h.header_count("Host") != 1) return false;
    auto const host = h.header("Host");
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    auto const origins = h.header_count("Origin");
    if (origins == 0) return true;
    auto const origin = h.header("Origin");
    return origins == 1 && (origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p);
}

// Nesting depth of a JSON value, counted without recursion and only up to `limit` + 1.
std::size_t json_depth(nlohmann::ordered_json const& value, std::size_t limit) {
    std::vector<std::pair<nlohmann::ordered_json const*, std::size_t>> pending{{&value, 1}};
    std::size_t deepest = 0;
    while (!pending.empty()) {
        auto const [v, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > limit) break;
        if (v->is_structured())
            for (auto const& child : *v) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// A body value as the POST log line shows it: a string as its text, an absent key as nothing,
// any other value as its JSON text (5, true, null, ["a"]).
std::string shown(nlohmann::ordered_json const& body, char const* key) {
    auto const it = body.find(key);
    if (it == body.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (json_depth(*it, MAX_LOGGED_DEPTH) > MAX_LOGGED_DEPTH) return it->is_array() ? "[...]" : "{...}";
    return it->dump();
}

// Up to `length` body bytes: those read with the header first, then from the socket until they
// are all there or the client stops sending.
std::string read_body(H::Conn& conn, unsigned long long length) {
    std::string body;
    auto const buffered = std::min<unsigned long long>(length, conn.buffer.size());
    auto const data = conn.buffer.data();
    body.assign(static_cast<char const*>(data.data()), static_cast<std::size_t>(buffered));
    conn.buffer.consume(static_cast<std::size_t>(buffered));
    char chunk[16384];
    while (body.size() < length) {
        auto const want = std::min<unsigned long long>(sizeof chunk, length - body.size());
        error_code ec;
        auto const n = conn.socket.read_some(asio::buffer(chunk, static_cast<std::size_t>(want)), ec);
        body.append(chunk, n);
        if (ec) break;
    }
    return body;
}

// Serves requests on one connection until an answer leaves it to be closed.
void serve_connection(H::Conn& conn) {
    while (true) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(MAX_HEADER_BYTES);
        parser.body_limit(boost::none);   // the body is ours to read, after the header
        error_code ec;
        http::read_header(conn.socket, conn.buffer, parser, ec);
        auto const& req = parser.get();
        if (ec) {
            if (is_length_error(ec) && req.method_string() == "POST") return;
            if (is_parse_error(ec))
                write_answer(conn, 400, error_page(400, "Запрос не разобран."), PAGE_TYPE);
            return;
        }
        std::string method(req.method_string());
        if (method != "GET" && method != "POST") {
            write_answer(conn, 501, error_page(501, "Метод не поддерживается."), PAGE_TYPE,
                         method == "HEAD");
            return;
        }
        std::vector<std::pair<std::string, std::string>> headers;
        for (auto const& field : req)
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        H h(conn, std::move(method), std::string(req.target()), std::move(headers));
        if (!request_allowed(h, conn.port)) {
            logline("Отклонён запрос " + h.method + " " + h.path + ": Host=" + h.header("Host") +
                    " Origin=" + h.header("Origin"));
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
    close_connection(conn->socket);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// The request handler.

H::H(Conn& conn, std::string method_, std::string path_,
     std::vector<std::pair<std::string, std::string>> headers)
    : method(std::move(method_)), path(std::move(path_)), conn_(conn), headers_(std::move(headers)) {}

void H::_send(int status, std::string_view body, std::string_view content_type) {
    write_answer(conn_, status, body, content_type);
}

std::optional<nlohmann::ordered_json> H::_json() {
    unsigned long long length = 0;
    if (header_count("Content-Length") > 0) {
        auto const n = parse_integer(header("Content-Length"));
        if (!n || *n < 0) return std::nullopt;
        length = static_cast<unsigned long long>(*n);
    }
    std::string text = "{}";
    if (length != 0) {
        text = read_body(conn_, length);
        if (!valid_utf8(text)) return std::nullopt;
    }
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return nlohmann::ordered_json::object();
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

void H::handle_get() {
    if (path != "/progress") logline("GET " + path);
    if (path == "/" || path.starts_with("/index")) return route_page(*this);
    if (path == "/logo.png") return route_logo(*this);
    if (path == "/pick") return route_pick(*this);
    if (path == "/progress") return route_progress(*this);
    if (path == "/events") return route_events(*this);
    if (path == "/quit") return route_quit(*this);
    _send(404, NOT_FOUND_BODY);
}

void H::handle_post() {
    auto const body = _json();
    if (!body) return;   // no answer and no log line: the connection just closes
    logline("POST " + path + " dir=" + shown(*body, "dir") + " mode=" + shown(*body, "mode"));
    if (path == "/scan") return route_scan(*this, *body);
    if (path == "/start") return route_start(*this, *body);
    if (path == "/stop") return route_stop(*this);
    if (path == "/pause") return route_pause(*this);
    if (path == "/resume") return route_resume(*this);
    if (path == "/quit") return route_quit(*this);
    _send(404, NOT_FOUND_BODY);
}

std::string H::header(std::string_view name) const {
    for (auto const& [n, v] : headers_)
        if (beast::iequals(n, name)) return v;
    return "";
}

std::size_t H::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(headers_.begin(), headers_.end(),
                                                  [&](auto const& f) { return beast::iequals(f.first, name); }));
}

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
    std::atomic<bool> stop{false};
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

void Server::serve_forever() {
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->running = true;
    }
    while (!impl_->stop) {
        tcp::socket socket(*impl_->ctx);
        error_code ec;
        impl_->acceptor.accept(socket, ec);
        if (impl_->stop) break;
        if (ec) {
            if (!impl_->acceptor.is_open()) break;
            // Out of descriptors or a connection reset in the queue: try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        try {
            auto conn = std::make_unique<H::Conn>(impl_->ctx, std::move(socket), impl_->port);
            std::thread(run_connection, std::move(conn)).detach();
        } catch (...) {
            // No thread could be made: the connection closes unanswered.
        }
    }
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->running = false;
        impl_->stop = false;
    }
    impl_->loop_ended.notify_all();
}

void Server::shutdown() {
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
