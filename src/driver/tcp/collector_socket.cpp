/*
 * Listens on one interface during a TCP discovery run and turns each device answer into a
 * weak_tcp_driver entry in the shared `found` map. queue_receive keeps asking for readiness,
 * on_readable drains whatever datagrams are waiting and then asks again, and take parses one
 * answer and decides whether it joins the map under the per-transport and per-sender limits.
 * `found` is held as a pointer, and the map is touched only by take, which runs through drain.
 */
#include "driver/tcp/collector_socket.hpp"

#include "driver/tcp/discovery_message.hpp"
#include "driver/tcp/multicast_sockets.hpp"
#include "driver/tcp/tcp_log.hpp"
#include "driver/tcp/weak_tcp_driver.hpp"

namespace kestd::driver::tcp {

collector_socket::collector_socket(boost::asio::io_context& io,
                                   const boost::asio::ip::address_v4& interface_address,
                                   found_device_map& found)
    : socket(io),
      interface_address(interface_address),
      found(&found),
      buffer(receive_buffer_size, 0) {
    // `arrival` is set once here and passed to every take_collected call on this socket.
    arrival = open_collector_socket(socket, interface_address);
}

// Waits for readiness rather than receiving: the platform's own receive tells which
// interface each datagram came in on.
void collector_socket::queue_receive() {
    socket.async_wait(boost::asio::ip::udp::socket::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                          self->on_readable(ec);
                      });
}

void collector_socket::close(boost::system::error_code& ec) { socket.close(ec); }

void collector_socket::on_readable(const boost::system::error_code& ec) {
    if (ec) return;
    // After close the socket is no longer open, so a wait that completed just before closing does
    // not touch `found`.
    if (!socket.is_open()) return;  // completed just before the run ended
    drain();
    queue_receive();
}

void collector_socket::drain() {
    // Bounded, so a flood that keeps coming cannot hold the loop or the run's end up.
    constexpr std::size_t most = 4096;
    boost::system::error_code ec;
    // Stops at the first error take_collected reports, or after 4096 datagrams, whichever comes
    // first.
    for (std::size_t i = 0; !ec && i < most; ++i) {
        bool ours = false;
        const std::size_t count =
            take_collected(socket, arrival, boost::asio::buffer(buffer), sender, ours, ec);
        // A datagram take_collected does not mark as ours is read and dropped.
        if (!ec && ours) take(count);
    }
}

void collector_socket::take(std::size_t count) {
    KESTD_LOG(tcp_log(), trace) << "received " << count << " bytes via TCP discovery on "
                                << interface_address.to_string() << " from "
                                << sender.address().to_string();
    std::string serial;
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), 0);
    if (parse_discovery_response(buffer.data(), count, serial, endpoint)) {
        KESTD_LOG(tcp_log(), trace) << "discovered device " << serial << " at "
                                    << endpoint.address().to_string() << ":" << endpoint.port();
        // The first answer for a serial stays.
        if (!found->contains(serial)) {
            // operator[] starts a new sender's count at zero.
            std::size_t& from_sender = answers_from[sender.address()];
            // A sender that already supplied max_found_per_source devices is refused even when the
            // map has room. A refused serial never enters the map, so each repeat of its answer is
            // counted as another refusal.
            if (found->size() < max_found_per_transport && from_sender < max_found_per_source) {
                ++from_sender;
                found->emplace(serial, std::make_unique<weak_tcp_driver>(
                                           interface_address, endpoint, sender.address()));
            } else {
                ++refused_count;
            }
        }
    }
}

}  // namespace kestd::driver::tcp
