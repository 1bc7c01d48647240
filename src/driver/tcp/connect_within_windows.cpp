/*
 * Connects a TCP socket with a time limit, the same way as the Linux version: a non-blocking
 * system connect, then WSAPoll in slices of at most abandon_check, with `abandoned` asked between
 * them. Once the socket is writable, SO_ERROR gives the outcome. The socket is set back to
 * blocking mode on every path after the first switch.
 */
#include <winsock2.h>

#include <algorithm>
#include <boost/asio/error.hpp>

#include "driver/tcp/connect_within.hpp"

namespace kestd::driver::tcp {

void connect_within(boost::asio::ip::tcp::socket& socket,
                    const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit,
                    const std::function<bool()>& abandoned, boost::system::error_code& ec) {
    socket.non_blocking(true, ec);
    if (ec) return;
    // Asio's own connect waits without a limit, so the system's is called directly.
    if (::connect(socket.native_handle(), peer.data(), static_cast<int>(peer.size())) != 0) {
        // Winsock reports a pending connect as WSAEWOULDBLOCK, which compares equal to would_block
        // below.
        ec.assign(::WSAGetLastError(), boost::system::system_category());
    }
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::in_progress) {
        WSAPOLLFD wanted{socket.native_handle(), POLLWRNORM, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int ready = 0;
        bool given_up = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto slice = std::clamp(left, std::chrono::milliseconds(0), abandon_check);
            ready = ::WSAPoll(&wanted, 1, static_cast<INT>(slice.count()));
            // A WSAPoll failure returns SOCKET_ERROR, which is nonzero and so ends the wait at
            // once, with no retry.
            if (ready != 0 || left <= slice) break;
            if ((given_up = abandoned())) break;
        }
        if (given_up) {
            ec = boost::asio::error::operation_aborted;
        } else if (ready == SOCKET_ERROR) {
            ec.assign(::WSAGetLastError(), boost::system::system_category());
        } else if (ready == 0) {
            ec = boost::asio::error::timed_out;
        } else {
            // Polling only shows that the connect finished; SO_ERROR holds whether it succeeded,
            // and 0 leaves `ec` clear.
            int error = 0;
            int size = sizeof error;
            ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR,
                         reinterpret_cast<char*>(&error), &size);
            ec.assign(error, boost::system::system_category());
        }
    }
    // The error from this switch is ignored so that `ec` keeps the connect's result.
    boost::system::error_code ignored;
    socket.non_blocking(false, ignored);
}

}  // namespace kestd::driver::tcp
