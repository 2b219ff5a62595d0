#include "os/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace klipsor {
namespace {
// A netlink socket for one question, closed however the question ends.
struct DiagSocket {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    ~DiagSocket() {
        if (fd >= 0) ::close(fd);
    }
};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};
} // namespace

// The kernel's socket diagnostics answer an exact request (no dump) with the one socket whose
// own end is `id.src:sport` and whose peer is `id.dst:dport`, and tell its owner's uid. The
// cookie is left open (INET_DIAG_NOCOOKIE): the four addresses alone name a TCP connection.
SocketOwner peer_owner(TcpConnection const& c) {
    DiagSocket s;
    if (s.fd < 0) return SocketOwner::unknown;
    DiagRequest req{};
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST;
    req.header.nlmsg_seq = 1;
    req.body.sdiag_family = AF_INET;
    req.body.sdiag_protocol = IPPROTO_TCP;
    req.body.idiag_states = ~0u;
    req.body.id.idiag_src[0] = htonl(c.remote_address);
    req.body.id.idiag_sport = htons(c.remote_port);
    req.body.id.idiag_dst[0] = htonl(c.local_address);
    req.body.id.idiag_dport = htons(c.local_port);
    req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do sent = ::sendto(s.fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof req)) return SocketOwner::unknown;

    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    do got = ::recv(s.fd, answer, sizeof answer, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return SocketOwner::unknown;
    auto const* h = reinterpret_cast<nlmsghdr const*>(answer);
    auto len = static_cast<unsigned>(got);
    // Not found is an NLMSG_ERROR answer (ENOENT); anything but the one socket asked for is no answer.
    for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        auto const* m = static_cast<inet_diag_msg const*>(NLMSG_DATA(h));
        bool const same = m->idiag_family == AF_INET && m->id.idiag_src[0] == req.body.id.idiag_src[0] &&
                          m->id.idiag_sport == req.body.id.idiag_sport &&
                          m->id.idiag_dst[0] == req.body.id.idiag_dst[0] &&
                          m->id.idiag_dport == req.body.id.idiag_dport;
        // A socket whose process has closed it (an orphan, or the kernel's stand-in for one in
        // TIME_WAIT, which reports uid 0) has no owner any more.
        if (!same || m->idiag_inode == 0) continue;
        return m->idiag_uid == ::geteuid() ? SocketOwner::own_user : SocketOwner::other_user;
    }
    return SocketOwner::unknown;
}
} // namespace klipsor
