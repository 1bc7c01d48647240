/*
 * Stands in for kestd with two UDP sockets served by one io_context thread: the landing endpoint
 * and an ephemeral loopback port. A datagram whose exact bytes match a scripted request gets its
 * scripted answer; any other datagram is ignored. replies_ is shared between test and io threads
 * under mutex_.
 */
#include "support/scripted_kestd.hpp"

#include "libkest/request_client.hpp"

namespace kestd::test {

namespace asio = boost::asio;
using asio::ip::udp;

// Binding the landing endpoint throws if another process already holds it. The rpc port is read
// after binding port 0.
scripted_kestd::scripted_kestd()
    : landing_{udp::socket(io_, kest::landing_endpoint())},
      rpc_{udp::socket(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0))},
      rpc_port_(rpc_.socket.local_endpoint().port()) {
    serve(landing_);
    serve(rpc_);
    thread_ = std::thread([this] { io_.run(); });
}

scripted_kestd::~scripted_kestd() {
    io_.stop();
    thread_.join();
}

void scripted_kestd::reply(const std::string& request, const std::string& answer) {
    std::lock_guard lock(mutex_);
    replies_[request] = answer;
}

void scripted_kestd::forget(const std::string& request) {
    std::lock_guard lock(mutex_);
    replies_.erase(request);
}

std::string scripted_kestd::listing(const std::string& serial) const {
    // A device-list line that points a client at the rpc socket.
    return serial + " 127.0.0.1 " + std::to_string(rpc_port_);
}

void scripted_kestd::serve(responder& r) {
    r.socket.async_receive_from(asio::buffer(r.buffer), r.peer,
                                [this, &r](boost::system::error_code ec, std::size_t size) {
                                    // Any receive error, such as the one when stopping, ends this
                                    // responder's chain.
                                    if (ec) return;
                                    std::unique_lock lock(mutex_);
                                    // The key is exactly the received bytes, so payloads with zero
                                    // bytes match whole.
                                    const auto it = replies_.find({r.buffer.data(), size});
                                    if (it != replies_.end()) {
                                        r.socket.send_to(asio::buffer(it->second), r.peer);
                                    }
                                    lock.unlock();
                                    // The next receive is queued only after this datagram is
                                    // handled, so each socket serves one request at a time.
                                    serve(r);
                                });
}

}  // namespace kestd::test
