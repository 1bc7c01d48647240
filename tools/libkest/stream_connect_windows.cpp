/*
 * Implements the same contract with Winsock: it creates a non-inheritable overlapped socket,
 * connects it blocking, and on failure reports the Winsock error and closes the socket.
 */
#include <winsock2.h>

#include "libkest/stream_connect.hpp"

namespace kest {

namespace {

boost::system::error_code last_error() {
    return {::WSAGetLastError(), boost::system::system_category()};
}

}  // namespace

kest_socket connect_stream(const boost::asio::ip::tcp::endpoint& to,
                           boost::system::error_code& ec) {
    ec.clear();
    // Overlapped, as socket() makes them, so a completion port can take it later.
    const SOCKET s = ::WSASocketW(to.protocol().family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        ec = last_error();
        return KEST_INVALID_SOCKET;
    }
    if (::connect(s, to.data(), static_cast<int>(to.size())) == 0) return s;
    // The error is read before closesocket, which could otherwise change the thread's last error.
    ec = last_error();
    ::closesocket(s);
    return KEST_INVALID_SOCKET;
}

void close_stream(kest_socket socket) {
    if (socket != KEST_INVALID_SOCKET) ::closesocket(socket);
}

}  // namespace kest
