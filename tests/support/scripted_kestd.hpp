#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kestd::test {

// Plays the landing and one device's RPC endpoint from canned replies; a request without a
// canned reply gets none, so a misspelt request shows up as a timeout.
class scripted_kestd {
public:
    scripted_kestd();
    ~scripted_kestd();

    void reply(const std::string& request, const std::string& answer);
    void forget(const std::string& request);
    // The device list line of `serial` at the scripted RPC endpoint.
    std::string listing(const std::string& serial) const;
    std::string rpc_text() const { return "127.0.0.1:" + std::to_string(rpc_port_); }
    std::uint16_t rpc_port() const { return rpc_port_; }

private:
    struct responder {
        boost::asio::ip::udp::socket socket;
        std::array<char, 2048> buffer{};
        boost::asio::ip::udp::endpoint peer{};
    };

    void serve(responder& r);

    boost::asio::io_context io_;
    responder landing_;
    responder rpc_;
    const std::uint16_t rpc_port_;
    std::mutex mutex_;
    std::map<std::string, std::string> replies_;
    std::thread thread_;
};

}  // namespace kestd::test
