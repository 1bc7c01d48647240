#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libkest/device_list.hpp"

namespace kest {

struct watch_change {
    enum class kind {
        arrived = 1,    // also a serial that moved to this endpoint
        departed = 2,   // also a serial that moved away from this endpoint
        silent = 3,     // the landing stopped answering; once a spell
        answering = 4,  // it answers again after a silence
        bad_list = 5,   // a list that does not parse; once a spell, the last good list kept
    };
    kind what;
    device_entry device;  // arrived, departed
    std::string message;  // bad_list
};

// Asks the landing for the device list every interval and reports what changed. Each round
// has a socket of its own, so a reply that comes after its round gave up is not taken for
// the next round's.
class device_watch {
public:
    using sink = std::function<void(watch_change)>;

    device_watch(boost::asio::io_context& io, boost::asio::ip::udp::endpoint landing,
                 std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                 sink report);

    void start() { ask(); }

private:
    using clock = std::chrono::steady_clock;

    void ask();
    void receive();
    void arm(clock::time_point at);
    void end_round(std::optional<std::string> reply);
    void take(const std::string& reply);

    enum class trouble { none, silent, bad_list };

    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::asio::ip::udp::endpoint landing_;
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds timeout_;
    sink report_;
    std::string request_;
    std::array<char, 65536> buffer_{};
    boost::asio::ip::udp::endpoint from_;
    clock::time_point round_start_;
    bool waiting_ = false;
    unsigned armings_ = 0;
    trouble trouble_ = trouble::none;
    std::vector<device_entry> known_;
};

}  // namespace kest
