/*
 * Polls a landing over UDP in rounds: each round sends a "find" request from a new socket bound to
 * loopback, waits up to the timeout for the reply, and turns the result into change reports. ask
 * starts a round and arms the shared timer for the reply deadline, and receive waits for a
 * datagram from the landing. end_round records silence or hands the reply to take, then arms the
 * same timer for the next round. When the timer fires, it closes the socket while a reply is
 * awaited, and otherwise calls ask. take parses the list, compares it with known_, and reports
 * departures before arrivals.
 */
#include "libkest/device_watch.hpp"

#include <stdexcept>

#include "libkest/device_client.hpp"

namespace kest {

namespace asio = boost::asio;
using asio::ip::udp;

device_watch::device_watch(asio::io_context& io, udp::endpoint landing,
                           std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                           sink report)
    : socket_(io),
      timer_(io),
      landing_(landing),
      interval_(interval),
      timeout_(timeout),
      report_(std::move(report)),
      request_(rpc_request("find", {})) {}

void device_watch::ask() {
    round_start_ = clock::now();
    boost::system::error_code ec;
    // Closing and reopening gives each round a new local port, so a late reply sent to the
    // previous round's port is never read as this round's.
    socket_.close(ec);
    socket_.open(landing_.protocol(), ec);
    const auto loopback = landing_.address().is_v6()
                              ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
    // Port 0 lets the system choose; the loopback address has the same family as the landing, so a
    // send to an IPv6 landing goes out from ::1.
    if (!ec) socket_.bind({loopback, 0}, ec);
    if (!ec) socket_.send_to(asio::buffer(request_), landing_, 0, ec);
    // A failed open, bind or send ends the round as unanswered at once, without waiting for the
    // timeout; end_round still schedules the next round.
    if (ec) {
        end_round(std::nullopt);
        return;
    }
    waiting_ = true;
    arm(round_start_ + timeout_);
    receive();
}

void device_watch::receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_,
                               [this](boost::system::error_code ec, std::size_t size) {
                                   // A datagram from any other sender is dropped and a new receive
                                   // is posted; the round's deadline still stands.
                                   if (!ec && from_ != landing_) {
                                       receive();  // not the landing's reply
                                       return;
                                   }
                                   // This includes the error from the deadline closing the socket,
                                   // which is how an unanswered round ends.
                                   if (ec) {
                                       end_round(std::nullopt);
                                   } else {
                                       end_round(std::string(buffer_.data(), size));
                                   }
                               });
}

// The one timer serves both the reply deadline and the wait for the next round; a wait that
// completed after the timer was set again is stale.
void device_watch::arm(clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([this, armed = ++armings_](boost::system::error_code ec) {
        if (ec || armed != armings_) return;
        // waiting_ tells the reply deadline apart from the pause between rounds, since both use
        // this one timer.
        if (waiting_) {
            socket_.close(ec);  // the receive ends the round as unanswered
        } else {
            ask();
        }
    });
}

void device_watch::end_round(std::optional<std::string> reply) {
    waiting_ = false;
    if (reply) {
        take(*reply);
    } else if (trouble_ != trouble::silent) {
        trouble_ = trouble::silent;
        report_({watch_change::kind::silent, {}, {}});
    }
    // The next round starts one interval after this round started, or at once if the round took
    // longer. With interval 1000 ms and timeout 2000 ms, a reply after 30 ms gives the next ask at
    // 1000 ms, and a silent round gives it at 2000 ms.
    arm(std::max(round_start_ + interval_, clock::now()));
}

void device_watch::take(const std::string& reply) {
    // Answering is reported before any bad_list or device change from the same reply. trouble_
    // leaves silent below, so this is reported once per silence.
    if (trouble_ == trouble::silent) report_({watch_change::kind::answering, {}, {}});
    std::vector<device_entry> devices;
    try {
        devices = parse_device_list(reply);
    } catch (const std::runtime_error& e) {
        // Keep the last good list, so nothing seems to depart because of a bad line.
        if (trouble_ != trouble::bad_list) report_({watch_change::kind::bad_list, {}, e.what()});
        trouble_ = trouble::bad_list;
        return;
    }
    trouble_ = trouble::none;
    // On the first good list known_ is empty, so every device is reported as arrived.
    const auto changes = compare_device_lists(known_, devices);
    for (const auto& d : changes.departed) report_({watch_change::kind::departed, d, {}});
    for (const auto& d : changes.arrived) report_({watch_change::kind::arrived, d, {}});
    known_ = std::move(devices);
}

}  // namespace kest
