#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/peer_check.hpp"

namespace kestd {

// The kernel's socket table knows the other end (it is on this host): a socket still owned by
// a process has an inode; a closed one lingers only as an orphan without one, or not at all.
std::optional<bool> peer_holds_connection(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    const auto remote = socket.remote_endpoint(ec);
    if (ec || !local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;

    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    // The other end, seen from its side.
    query.request.id.idiag_sport = htons(remote.port());
    query.request.id.idiag_dport = htons(local.port());
    query.request.id.idiag_src[0] = htonl(remote.address().to_v4().to_uint());
    query.request.id.idiag_dst[0] = htonl(local.address().to_v4().to_uint());
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;

    std::optional<bool> answer;
    alignas(nlmsghdr) char reply[4096];
    if (::sendto(diag, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof query)) {
        const ssize_t size = ::recv(diag, reply, sizeof reply, 0);
        const auto* message = reinterpret_cast<const nlmsghdr*>(reply);
        if (size >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(message, size)) {
            if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                inet_diag_msg found;
                std::memcpy(&found, NLMSG_DATA(message), sizeof found);
                answer = found.idiag_inode != 0;
            } else if (message->nlmsg_type == NLMSG_ERROR &&
                       message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                nlmsgerr error;
                std::memcpy(&error, NLMSG_DATA(message), sizeof error);
                // No such socket any more: it is gone altogether.
                if (error.error == -ENOENT) answer = false;
            }
        }
    }
    ::close(diag);
    return answer;
}

}  // namespace kestd
