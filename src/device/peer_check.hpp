#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace kestd {

// Whether the program at the other end of a loopback connection still holds its socket, once
// it has finished sending: one that only half-closed reads on, one that closed has gone, and
// on the wire the two look the same. Nothing when the system cannot tell.
std::optional<bool> peer_holds_connection(const boost::asio::ip::tcp::socket& socket);

}  // namespace kestd
