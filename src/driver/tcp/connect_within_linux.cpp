/*
 * Connects a TCP socket with a time limit by switching it to non-blocking mode, starting the
 * system connect, and polling for writability in slices of at most abandon_check. Between slices
 * the caller's `abandoned` is asked, so giving up takes effect within one slice. Once the socket
 * becomes writable, SO_ERROR tells whether the connection succeeded. The socket is returned to
 * blocking mode on every path after the first mode switch.
 */
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <algorithm>
#include <cerrno>

#include "driver/tcp/connect_within.hpp"

namespace kestd::driver::tcp {

void connect_within(boost::asio::ip::tcp::socket& socket,
                    const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit,
                    const std::function<bool()>& abandoned, boost::system::error_code& ec) {
    socket.non_blocking(true, ec);
    if (ec) return;
    // Asio's own connect waits without a limit, so the system's is called directly.
    if (::connect(socket.native_handle(), peer.data(), static_cast<socklen_t>(peer.size())) != 0) {
        // Interrupted, the connect goes on in the background like one in progress.
        ec.assign(errno == EINTR ? EINPROGRESS : errno, boost::system::system_category());
    }
    // A connect that completes at once leaves `ec` clear and any other error is returned
    // unchanged; only a connect still pending waits.
    if (ec == boost::asio::error::in_progress || ec == boost::asio::error::would_block) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd wanted{socket.native_handle(), POLLOUT, 0};
        int ready = 0;
        bool given_up = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // E.g. with a 120 ms limit the slices are 50, 50 and then 20 ms; after the 20 ms
            // slice, left <= slice ends the loop, and if the socket is still not ready the result
            // is timed_out.
            const auto slice = std::clamp(left, std::chrono::milliseconds(0), abandon_check);
            ready = ::poll(&wanted, 1, static_cast<int>(slice.count()));
            // An interrupted poll is retried with the time then left, so signals do not shorten
            // the limit.
            if (ready < 0 && errno == EINTR) continue;
            if (ready != 0 || left <= slice) break;
            // Asked only after a full slice without readiness.
            if ((given_up = abandoned())) break;
        }
        if (given_up) {
            ec = boost::asio::error::operation_aborted;
        } else if (ready < 0) {
            ec.assign(errno, boost::system::system_category());
        } else if (ready == 0) {
            ec = boost::asio::error::timed_out;
        } else {
            int error = 0;
            socklen_t size = sizeof error;
            // Writability only means the connect finished; SO_ERROR holds its outcome, which is 0
            // on success and assigns no error.
            if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                error = errno;
            }
            ec.assign(error, boost::system::system_category());
        }
    }
    boost::system::error_code ignored;
    // The error from this switch is ignored so that `ec` keeps the connect's result.
    socket.non_blocking(false, ignored);
}

}  // namespace kestd::driver::tcp
