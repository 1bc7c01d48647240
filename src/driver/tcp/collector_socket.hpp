#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "driver/weak_device_driver.hpp"

namespace kestd::driver::tcp {

// One interface's listener during a discovery run: every device answer that arrives on it
// becomes a found device reached from that interface.
class collector_socket : public std::enable_shared_from_this<collector_socket> {
public:
    static constexpr std::size_t receive_buffer_size = 2048;

    // Throws boost::system::system_error naming the failing step.
    collector_socket(boost::asio::io_context& io,
                     const boost::asio::ip::address_v4& interface_address, found_device_map& found);

    // Takes the answers as they arrive.
    void queue_receive();
    // Takes every answer already waiting in the socket, without waiting for more: answers
    // that came within the window while the loop was held up (a session's synchronous
    // transports hold its loop for longer than its window) would otherwise be lost.
    void drain();
    // Ends receiving; a receive already completed is dropped, since `found` may be gone.
    void close(boost::system::error_code& ec);

    // Devices heard but not taken because the map was full.
    std::size_t refused() const { return refused_count; }

private:
    void on_readable(const boost::system::error_code& ec);
    void take(std::size_t count);

    boost::asio::ip::udp::socket socket;
    boost::asio::ip::address_v4 interface_address;
    std::uint32_t arrival = 0;
    found_device_map* found;
    std::vector<std::uint8_t> buffer;
    boost::asio::ip::udp::endpoint sender;
    std::size_t refused_count = 0;
    std::map<boost::asio::ip::address, std::size_t> answers_from;  // devices taken per host
};

}  // namespace kestd::driver::tcp
