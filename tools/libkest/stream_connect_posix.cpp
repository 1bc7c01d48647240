/*
 * Opens a blocking stream socket with close-on-exec and connects it, returning the descriptor or
 * KEST_INVALID_SOCKET with `ec` set. A connect interrupted by a signal is not issued again; it
 * goes on in the kernel, so its outcome is read after waiting for the socket to become writable.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libkest/stream_connect.hpp"

namespace kest {

namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// A connect interrupted by a signal goes on by itself; wait for its outcome.
bool finish_interrupted_connect(int fd, boost::system::error_code& ec) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        // An infinite timeout, retried on EINTR, so only a real poll failure stops the wait.
        ready = ::poll(&p, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only says the attempt ended; SO_ERROR holds its result, 0 on success.
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        ec = last_error();
        return false;
    }
    if (error != 0) ec.assign(error, boost::system::system_category());
    return error == 0;
}

}  // namespace

kest_socket connect_stream(const boost::asio::ip::tcp::endpoint& to,
                           boost::system::error_code& ec) {
    ec.clear();
    // The flag is set at creation, leaving no moment in which a spawned child could inherit the
    // descriptor.
    const int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = last_error();
        return KEST_INVALID_SOCKET;
    }
    bool connected = ::connect(fd, to.data(), to.size()) == 0;
    if (!connected && errno == EINTR) {
        connected = finish_interrupted_connect(fd, ec);
    } else if (!connected) {
        ec = last_error();
    }
    // Both failure branches have already set `ec`; the descriptor is closed so it does not leak.
    if (connected) return fd;
    ::close(fd);
    return KEST_INVALID_SOCKET;
}

void close_stream(kest_socket socket) {
    if (socket != KEST_INVALID_SOCKET) ::close(socket);
}

}  // namespace kest
