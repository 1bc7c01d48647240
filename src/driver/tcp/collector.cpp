#include "driver/tcp/collector.hpp"

#include <boost/asio/post.hpp>

#include "driver/tcp/tcp_log.hpp"

namespace kestd::driver::tcp {

collector::collector(boost::asio::io_context& io, std::chrono::milliseconds window,
                     std::function<void()>&& done)
    : done(std::move(done)), timer(io, window) {}

void collector::add(std::shared_ptr<collector_socket> socket) {
    sockets.push_back(std::move(socket));
}

void collector::start_timer() {
    timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
}

void collector::close_sockets() {
    for (const auto& socket : sockets) {
        boost::system::error_code ec;
        socket->close(ec);
        // A socket that fails to close cannot deliver into the map any more either; the run
        // still ends, so the caller is never left waiting.
        if (ec) KESTD_LOG(tcp_log(), error) << "TCP discovery close error: " << ec.message();
    }
}

void collector::on_timer(const boost::system::error_code& ec) {
    if (ec) {
        // No listener may write into the map after the run, which ends here.
        close_sockets();
        report_refused();
        KESTD_LOG(tcp_log(), error) << "TCP discovery timer error: " << ec.message();
        return;
    }
    // Answers the loop already took in may wait behind this handler, when it was held up
    // past the window's end: they are taken first, then whatever is still in the sockets.
    boost::asio::post(timer.get_executor(), [self = shared_from_this()] { self->finish(); });
}

void collector::finish() {
    for (const auto& socket : sockets) socket->drain();
    close_sockets();
    report_refused();
    done();
}

void collector::report_refused() {
    std::size_t refused = 0;
    for (const auto& socket : sockets) refused += socket->refused();
    if (refused > 0) {
        KESTD_LOG(tcp_log(), warning)
            << "more than " << max_found_per_transport << " devices answered TCP discovery, "
            << refused << " answers ignored";
    }
}

}  // namespace kestd::driver::tcp
