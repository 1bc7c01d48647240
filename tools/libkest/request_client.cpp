/*
 * Sends one datagram per request from a socket bound at construction, then waits up to the timeout
 * for a datagram from the endpoint it addressed. request connects the socket before sending, so a
 * refused-port error shows up at connect or send and is returned as no reply; any other send error
 * throws. receive runs the shared io_context until a deadline, then cancels and drains whatever
 * receive is still pending. Because the socket and io_context persist across calls, calls must not
 * overlap.
 */
#include "libkest/request_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <stdexcept>
#include <vector>

#include "libkest/device_list.hpp"

namespace kest {

namespace asio = boost::asio;
using asio::ip::udp;

udp::endpoint landing_endpoint() { return {asio::ip::make_address_v4("127.0.0.1"), 26741}; }

request_client::request_client(std::chrono::milliseconds timeout, const udp::endpoint& local)
    : socket_(io_, local), timeout_(timeout) {}

std::optional<std::string> request_client::request(const udp::endpoint& to,
                                                   std::string_view payload) {
    // Connected, a socket hears of a closed port at once instead of waiting out the time.
    boost::system::error_code ec;
    socket_.connect(to, ec);
    if (!ec) socket_.send(asio::buffer(payload.data(), payload.size()), 0, ec);
    // A refused port means nothing listens there, so it counts as no reply rather than a failure.
    if (ec == asio::error::connection_refused) return std::nullopt;
    if (ec) throw std::runtime_error("cannot send to " + to_text(to) + ": " + ec.message());
    return receive(to);
}

std::optional<std::string> request_client::receive(const udp::endpoint& to) {
    // 65536 bytes holds any UDP payload, so a reply is never truncated.
    std::vector<char> buffer(65536);
    udp::endpoint from;
    std::optional<std::string> reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout_;

    // Datagrams from anyone else are not replies; keep waiting for the right sender.
    std::function<void(const boost::system::error_code&, std::size_t)> on_receive =
        [&](const boost::system::error_code& ec, std::size_t size) {
            if (ec) return;
            if (from == to) {
                reply.emplace(buffer.data(), size);
                return;
            }
            // A stray sender re-arms the receive with the same buffer and handler, so it does not
            // end the wait.
            socket_.async_receive_from(asio::buffer(buffer), from, on_receive);
        };
    socket_.async_receive_from(asio::buffer(buffer), from, on_receive);
    // A previous run left the context stopped, and run_until returns at once until it is
    // restarted.
    io_.restart();
    io_.run_until(deadline);
    // Not stopped means the deadline passed with a receive pending; cancelling completes it with
    // an error the handler ignores, and running drains it before the local buffer and handler go
    // away.
    if (!io_.stopped()) {
        socket_.cancel();
        io_.restart();
        io_.run();
    }
    return reply;
}

}  // namespace kest
