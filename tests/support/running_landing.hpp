#pragma once

#include <boost/asio/post.hpp>
#include <thread>

#include "landing/landing.hpp"

namespace kestd::test {

// A landing served on a thread of its own for the length of a test.
class running_landing {
public:
    explicit running_landing(transport_set transports, landing::session_factory make = {})
        : landing_(std::move(transports), std::move(make)) {
        landing_.queue_read();
        thread_ = std::thread([this] { landing_.event_loop().run(); });
    }
    ~running_landing() {
        boost::asio::post(landing_.event_loop(), [this] { landing_.stop(); });
        thread_.join();
    }
    running_landing(const running_landing&) = delete;
    running_landing& operator=(const running_landing&) = delete;

private:
    landing landing_;
    std::thread thread_;
};

}  // namespace kestd::test
