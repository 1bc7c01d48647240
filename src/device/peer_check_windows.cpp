#include "device/peer_check.hpp"

namespace kestd {

// Not asked here: such a client is let go when a write to it fails.
std::optional<bool> peer_holds_connection(const boost::asio::ip::tcp::socket&) {
    return std::nullopt;
}

}  // namespace kestd
