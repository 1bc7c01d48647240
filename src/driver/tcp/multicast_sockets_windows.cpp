// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
// clang-format on

#include <atomic>
#include <boost/asio/ip/multicast.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <vector>

#include "driver/tcp/discovery_message.hpp"
#include "driver/tcp/multicast_sockets.hpp"

namespace kestd::driver::tcp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

using packet_info = asio::detail::socket_option::boolean<IPPROTO_IP, IP_PKTINFO>;

// Turns a failed option into boost::system::system_error named "set_option", like the other steps
// here.
template <typename Option>
void set(udp::socket& socket, const Option& option) {
    boost::system::error_code ec;
    socket.set_option(option, ec);
    if (ec) throw boost::system::system_error(ec, "set_option");
}

// Reuse is set before the bind; without it the bind to port 5353 fails while another responder
// holds that port.
void open_shared(udp::socket& socket, const udp::endpoint& local) {
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) throw boost::system::system_error(ec, "open");
    // Windows' own mDNS responder, and others, hold port 5353 too.
    set(socket, asio::socket_base::reuse_address(true));
    socket.bind(local, ec);
    if (ec) throw boost::system::system_error(ec, "bind");
}

// The index of the interface that has `address`; 0 when none is listed.
std::uint32_t interface_index(const asio::ip::address_v4& address) {
    // Starts with a null table and size 0, so the first call only reports the size needed; the
    // buffer is then grown and the call repeated, up to four tries, in case the table grows
    // between calls.
    std::vector<unsigned char> buffer;
    ULONG size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto* table = buffer.empty() ? nullptr : reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
        const DWORD result = ::GetIpAddrTable(table, &size, FALSE);
        if (result == NO_ERROR && table != nullptr) {
            // dwAddr is in network byte order, while to_uint() gives host order.
            const DWORD wanted = ::htonl(address.to_uint());
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                if (table->table[i].dwAddr == wanted) return table->table[i].dwIndex;
            }
            return 0;
        }
        // Any other error gives 0, and take_collected then takes every datagram.
        if (result != ERROR_INSUFFICIENT_BUFFER) return 0;
        buffer.assign(size, 0);
    }
    return 0;
}

LPFN_WSARECVMSG receive_message_function(SOCKET socket) {
    // WSARecvMsg is reached only through this extension-function lookup. The pointer is cached
    // after the first success; two threads may both look it up, and each stores what it got.
    static std::atomic<LPFN_WSARECVMSG> known{nullptr};
    if (LPFN_WSARECVMSG function = known.load()) return function;
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD bytes = 0;
    if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function,
                   sizeof function, &bytes, nullptr, nullptr) != 0) {
        // Nothing is cached on failure, so the next call tries again; the caller reads
        // WSAGetLastError for the reason.
        return nullptr;
    }
    known = function;
    return function;
}

}  // namespace

// A socket bound to an interface's own address hears the group on Windows, but not under
// Wine, which follows Linux. Bound to the wildcard address it hears the group everywhere,
// and each datagram's arrival interface, from IP_PKTINFO, keeps it to its own.
std::uint32_t open_collector_socket(udp::socket& socket,
                                    const asio::ip::address_v4& interface_address) {
    // Wildcard address, group port, joined on one interface; packet_info makes each datagram carry
    // its arrival interface for take_collected.
    open_shared(socket, udp::endpoint(asio::ip::address_v4::any(), mdns_endpoint().port()));
    set(socket, packet_info(true));
    set(socket, asio::ip::multicast::join_group(mdns_endpoint().address().to_v4(),
                                                interface_address));
    set(socket, asio::ip::multicast::enable_loopback(false));
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) throw boost::system::system_error(ec, "set_option");
    // This index becomes `arrival`; 0 turns the filter off.
    return interface_index(interface_address);
}

std::size_t take_collected(udp::socket& socket, std::uint32_t arrival,
                           const asio::mutable_buffer& buffer, udp::endpoint& sender, bool& ours,
                           boost::system::error_code& ec) {
    // Cleared first, so that a successful take returns an empty error.
    ec.clear();
    ours = false;
    const LPFN_WSARECVMSG receive = receive_message_function(socket.native_handle());
    if (receive == nullptr) {
        ec.assign(::WSAGetLastError(), boost::system::system_category());
        return 0;
    }
    // The control buffer below has room for exactly one IN_PKTINFO. `namelen` starts at the
    // endpoint's capacity and comes back as the size actually written.
    WSABUF data{static_cast<ULONG>(buffer.size()), static_cast<char*>(buffer.data())};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG message{};
    message.name = sender.data();
    message.namelen = static_cast<INT>(sender.capacity());
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control = {sizeof control, control};
    DWORD received = 0;
    // On this non-blocking socket, an empty queue comes back here as an error and is passed out in
    // `ec`.
    if (receive(socket.native_handle(), &message, &received, nullptr, nullptr) != 0) {
        const int error = ::WSAGetLastError();
        // Cut to the buffer, as Linux does; the rest of the datagram is gone.
        if (error != WSAEMSGSIZE) {
            ec.assign(error, boost::system::system_category());
            return 0;
        }
        // With WSAEMSGSIZE the buffer is full, so its whole length counts as received.
        received = data.len;
    }
    sender.resize(static_cast<std::size_t>(message.namelen));
    // Without an interface to compare, everything is taken, as before.
    ours = arrival == 0;
    // Each IP_PKTINFO header decides `ours`. For example, with `arrival` 7, index 7 gives true and
    // index 12 gives false; that datagram is still taken from the queue.
    for (WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message); header != nullptr;
         header = WSA_CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        IN_PKTINFO info{};
        std::memcpy(&info, WSA_CMSG_DATA(header), sizeof info);
        ours = arrival == 0 || info.ipi_ifindex == arrival;
    }
    return received;
}

// Bound to the interface's own address, so the query's source is that interface at port 5353;
// outbound_interface picks where the multicast leaves.
void open_query_socket(udp::socket& socket, const asio::ip::address_v4& interface_address) {
    open_shared(socket, udp::endpoint(interface_address, mdns_endpoint().port()));
    set(socket, asio::ip::multicast::enable_loopback(false));
    set(socket, asio::ip::multicast::outbound_interface(interface_address));
}

}  // namespace kestd::driver::tcp
