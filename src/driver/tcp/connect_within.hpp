#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>

namespace kestd::driver::tcp {

// Connects the open `socket` to `peer`, blocking for at most `limit`; `ec` is timed_out when
// the peer has not answered by then, and operation_aborted as soon as `abandoned` says so (it
// is asked every `abandon_check`). The socket is left in blocking mode.
void connect_within(boost::asio::ip::tcp::socket& socket,
                    const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit,
                    const std::function<bool()>& abandoned, boost::system::error_code& ec);

inline constexpr std::chrono::milliseconds abandon_check{50};

}  // namespace kestd::driver::tcp
