#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>

namespace kestd::driver::tcp {

// Opens `socket`, non-blocking, to hear the multicast DNS group on the interface with
// `interface_address`, even with other mDNS listeners on the host. Returns what
// take_collected() checks each arrival against, so that nothing that came in on another
// interface is taken. Throws boost::system::system_error naming the step: "open",
// "set_option" or "bind".
std::uint32_t open_collector_socket(boost::asio::ip::udp::socket& socket,
                                    const boost::asio::ip::address_v4& interface_address);

// Takes one datagram waiting in a collector socket, without waiting: its size, with `sender`
// set, or an error (would_block when none waits). A datagram longer than `buffer` is cut to
// it. One that arrived on another interface is taken but not `ours`.
std::size_t take_collected(boost::asio::ip::udp::socket& socket, std::uint32_t arrival,
                           const boost::asio::mutable_buffer& buffer,
                           boost::asio::ip::udp::endpoint& sender, bool& ours,
                           boost::system::error_code& ec);

// Opens `socket` to send a query from port 5353 out of that interface only, not looped back
// to this host. Throws as above.
void open_query_socket(boost::asio::ip::udp::socket& socket,
                       const boost::asio::ip::address_v4& interface_address);

}  // namespace kestd::driver::tcp
