/*
 * Plays a serial device for tests. transports() registers a serial-port finder that, while present
 * is set, reports serial_ with a fake_weak_driver. That driver's open counts the call, blocks
 * while opens are held, and throws when fail_open is set. Otherwise open creates a Unix socket
 * pair, queues one end for take_device_end and wraps the other in fake_driver. The test thread and
 * the landing's thread share the device-end queue and the hold flag under mutex_: opened_ signals
 * a new end, released_ the end of a hold.
 */
#include "support/fake_transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "driver/driver_base.hpp"
#include "driver/weak_device_driver.hpp"

namespace kestd::test {

namespace asio = boost::asio;

namespace {

// Every handler captures a shared pointer to self, so the driver outlives pending operations. It
// must therefore be owned by a shared_ptr, as open's make_shared ensures.
class fake_driver : public std::enable_shared_from_this<fake_driver>, public driver::driver_base {
public:
    // Adopts the already connected descriptor; from here on the socket owns it and closes it.
    fake_driver(asio::io_context& io, int fd, std::atomic<int>& overlapping_reads)
        : socket_(io, asio::local::stream_protocol(), fd), overlapping_reads_(overlapping_reads) {}
    bool close() override {
        boost::system::error_code ec;
        socket_.close(ec);
        return !ec;
    }
    void async_read(const asio::mutable_buffer& b, driver::io_handler&& h) override {
        // As the real drivers do: an empty read would succeed at once, forever.
        if (b.size() == 0) {
            // The error is posted rather than passed to h directly, so the handler never runs
            // inside async_read itself.
            asio::post(socket_.get_executor(), [self = shared_from_this(), h = std::move(h)] {
                h(asio::error::invalid_argument, 0);
            });
            return;
        }
        // The real drivers serve one read at a time.
        if (reading_) ++overlapping_reads_;
        reading_ = true;
        socket_.async_read_some(
            b, [self = shared_from_this(), h = std::move(h)](const boost::system::error_code& ec,
                                                             std::size_t n) {
                // Cleared before h runs, so a handler that starts the next read is not counted as
                // overlapping.
                self->reading_ = false;
                h(ec, n);
            });
    }
    void async_write(const asio::const_buffer& b, driver::io_handler&& h) override {
        // async_write completes only when the whole buffer is written or an error occurs. A small
        // send_buffer turns this into several partial writes underneath.
        asio::async_write(socket_, b,
                          [self = shared_from_this(), h = std::move(h)](
                              const boost::system::error_code& ec, std::size_t n) { h(ec, n); });
    }

private:
    asio::local::stream_protocol::socket socket_;
    std::atomic<int>& overlapping_reads_;
    bool reading_ = false;
};

}  // namespace

class fake_weak_driver : public driver::weak_device_driver {
public:
    explicit fake_weak_driver(fake_transport& t) : transport_(t) {}
    std::shared_ptr<driver::driver_base> open(asio::io_context& io) override {
        // Counted before the hold, so a test can see that an open has started while it is still
        // blocked.
        ++transport_.opens;
        transport_.wait_while_held();
        if (transport_.fail_open) throw std::runtime_error("open: simulated failure");
        return std::make_shared<fake_driver>(io, transport_.open_pair(),
                                             transport_.overlapping_reads);
    }
    const std::string& name() const override {
        static const std::string n = "fake";
        return n;
    }

private:
    fake_transport& transport_;
};

fake_transport::~fake_transport() {
    // Closes the device ends no test took; the ends a test took belong to that test.
    for (int fd : device_ends_) ::close(fd);
}

transport_set fake_transport::transports() {
    transport_set set;
    set.serial_port = [this](driver::found_device_map& found) {
        ++finds;
        // try_emplace leaves an existing entry for the same serial untouched.
        if (present) found.try_emplace(serial_, std::make_unique<fake_weak_driver>(*this));
    };
    return set;
}

int fake_transport::open_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    // Only the driver's end fds[0] gets the smaller send buffer.
    if (const int size = send_buffer; size > 0) {
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    std::lock_guard lock(mutex_);
    device_ends_.push_back(fds[1]);
    // Wakes take_device_end; ends are handed out in the order opens made them.
    opened_.notify_all();
    return fds[0];
}

void fake_transport::hold_opens() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void fake_transport::release_opens() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
}

void fake_transport::wait_while_held() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a release that happened before this wait began.
    released_.wait(lock, [&] { return !held_; });
}

int fake_transport::take_device_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns -1 if no end is queued within the timeout.
    if (!opened_.wait_for(lock, timeout, [&] { return !device_ends_.empty(); })) return -1;
    const int fd = device_ends_.front();
    device_ends_.pop_front();
    return fd;
}

}  // namespace kestd::test
