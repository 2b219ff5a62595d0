// The control server: an HTTP/1.0 server on 127.0.0.1 that serves each connection on a detached
// thread of its own, and the request handler H with the answer conventions every route uses.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/socket_owner.hpp"
#include "server/request_head.hpp"

namespace klipsor {
inline constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
inline constexpr std::string_view NOT_FOUND_BODY = "{}";   // the body of every 404
// Tells whose process holds the client's end of a connection (peer_owner of os/socket_owner.hpp).
using OwnerLookup = SocketOwner (*)(TcpConnection const&);

// One request. The server parses the request line and headers, refuses what it must itself (a
// method other than GET and POST, a connection that is not of a process of our own user, a
// request that fails the guard of request_guard.hpp), and then calls handle_get or handle_post
// on a fresh H.
class H {
public:
    struct Conn;   // the connection: socket, read buffer, keep-alive mark (http.cpp)
    H(Conn& conn, std::string method, std::string path, Headers headers);

    // The server's per-request access log hook. It writes nothing: the diagnostic log gets the
    // route log lines of handle_get and handle_post instead.
    void log_message(std::string_view) const {}

    // One complete answer: status line, Server, Date, Content-Type, Content-Length (bytes), body.
    void _send(int status, std::string_view body, std::string_view content_type = JSON_TYPE);

    // The request body as JSON. Content-Length missing or 0 gives {}; text that is not JSON gives
    // an empty object. nullopt means the request must end with no answer: a Content-Length that
    // is not a non-negative decimal integer or is above the body bound (nothing of the body is
    // read then), a body that does not arrive in time, one that is not UTF-8, or JSON that is no
    // object.
    std::optional<nlohmann::ordered_json> _json();

    void handle_get();
    void handle_post();

    std::string method;   // "GET" or "POST"
    std::string path;     // the whole request target, query string included
    // The first value of a header (name compared without case), "" when absent.
    std::string header(std::string_view name) const;
    // How many times a header occurs.
    std::size_t header_count(std::string_view name) const;
    Headers const& headers() const { return headers_; }

    // For a route that writes its own answer (the event stream): the status line, Server, Date,
    // the given headers and the blank line. Sending "Connection: keep-alive" here keeps the
    // connection open after the handler ends, for a further request; every other answer closes it.
    bool send_head(int status, std::vector<std::pair<std::string, std::string>> const& headers);
    // Writes all bytes to the connection at once (nothing is buffered). False once a write failed;
    // everything sent after that is dropped.
    bool write_raw(std::string_view bytes);

private:
    Conn& conn_;
    Headers headers_;
};

// The listening socket and its accept loop.
class Server {
public:
    // Binds 127.0.0.1:port and listens at once, so connections made before serve_forever wait in
    // the listen queue. Port 0 takes a free port (see port()). Throws std::runtime_error (or
    // boost::system::system_error, derived from it) when the port is out of range or cannot be bound.
    explicit Server(int port);
    ~Server();
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    int port() const;
    // How connections accepted from now on find their client's owner: peer_owner unless a test
    // puts another lookup in its place (one that fails, to see the refusal).
    void set_owner_lookup(OwnerLookup lookup);
    // Accepts connections until shutdown(); each one is served on a new detached thread. A
    // connection beyond the bound of those served at once is closed as soon as it is accepted;
    // one that sends no complete head in time is closed by its thread.
    void serve_forever();
    // Makes serve_forever return and waits until it has (at once when the loop is not running).
    // Callable from any thread but the loop's own. Running connections are not touched.
    void shutdown();
    // Closes the listening socket; further connections are refused.
    void server_close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
} // namespace klipsor
