// Which requests the server serves at all: only those that come from the page's own address.
#pragma once
#include <string>

#include "os/socket_owner.hpp"
#include "server/request_head.hpp"

namespace klipsor {
// A Host other than ours is a page of some other site reaching us through a rebound DNS name; a
// foreign Origin, a Sec-Fetch-Site other than "same-origin" or "none", or a Referer of another
// origin is a browser telling us that another site's page sent the request (an image load or a
// navigation carries no Origin, but these). Any of them could quit the program or start a job
// that overwrites the user's files. A request without these marks (a tool, the page's own
// navigation) is served.
bool request_allowed(Headers const& headers, int port);

// The log line of a refused request, every client text in it cut to a bounded length.
std::string refusal_line(std::string const& method, std::string const& target, Headers const& headers);

// The log line of a request refused because its connection is not one of our own user's
// processes (`owner` is other_user or unknown).
std::string owner_refusal_line(std::string const& method, std::string const& target, Headers const& headers,
                               SocketOwner owner);
} // namespace klipsor
