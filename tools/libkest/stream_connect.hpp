#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "kest/kest.h"

namespace kest {

// A blocking stream socket connected to `to`, made with the system's own calls so that no
// event loop has claimed it; KEST_INVALID_SOCKET and `ec` set when that fails. The socket is
// not inherited by child processes.
kest_socket connect_stream(const boost::asio::ip::tcp::endpoint& to, boost::system::error_code& ec);

// Closes a socket from connect_stream (or any socket of the platform).
void close_stream(kest_socket socket);

}  // namespace kest
