#include "server/request_head.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace klipsor {
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The head with its Content-Length fields (and their folded continuation lines) taken out,
// their values collected in `lengths`. The parser would refuse a malformed length outright,
// also for a GET, which never reads a body.
std::string without_lengths(std::string_view head, Headers& lengths) {
    std::string out;
    out.reserve(head.size());
    std::size_t pos = 0;
    bool in_length = false;
    bool first = true;
    while (pos < head.size()) {
        auto eol = head.find("\r\n", pos);
        eol = eol == std::string_view::npos ? head.size() : eol + 2;
        std::string_view const line = head.substr(pos, eol - pos);
        pos = eol;
        std::string_view const content = line.substr(0, line.size() - (line.ends_with("\r\n") ? 2 : 0));
        bool const folded = !content.empty() && (content.front() == ' ' || content.front() == '\t');
        if (in_length && folded) {
            lengths.back().second = std::string(trim_ows(lengths.back().second + " " + std::string(content)));
            continue;
        }
        in_length = false;
        auto const colon = content.find(':');
        if (!first && colon != std::string_view::npos && beast::iequals(content.substr(0, colon), "Content-Length")) {
            lengths.emplace_back(std::string(content.substr(0, colon)), std::string(trim_ows(content.substr(colon + 1))));
            in_length = true;
            continue;
        }
        first = false;
        out += line;
    }
    return out;
}
} // namespace

std::size_t head_end(std::string_view bytes, std::size_t from) {
    auto const at = bytes.find("\r\n\r\n", from >= 3 ? from - 3 : 0);
    return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

RequestHead parse_head(std::string_view head) {
    RequestHead out;
    Headers lengths;
    std::string const rest = without_lengths(head, lengths);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::max<std::size_t>(MAX_HEADER_BYTES, rest.size())));
    parser.body_limit(boost::none);   // the body is the route's to read, after the head
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
    if (ec) {
        out.problem = ec == http::error::bad_transfer_encoding ? RequestHead::bad_transfer_encoding
                                                                : RequestHead::unparsable;
        out.method = std::string(parser.get().method_string());
        return out;
    }
    auto const& req = parser.get();
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    for (auto const& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.headers.insert(out.headers.end(), lengths.begin(), lengths.end());
    return out;
}

std::string header_value(Headers const& headers, std::string_view name) {
    for (auto const& [n, v] : headers)
        if (beast::iequals(n, name)) return v;
    return "";
}

std::size_t header_count(Headers const& headers, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](auto const& f) { return beast::iequals(f.first, name); }));
}
} // namespace klipsor
