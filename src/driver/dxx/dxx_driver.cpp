#include "driver/dxx/dxx_driver.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "driver/dxx/dxx_log.hpp"

namespace kestd::driver::dxx {

namespace {

[[noreturn]] void throw_status(int status) {
    throw std::runtime_error("device: " + std::to_string(status));
}

}  // namespace

dxx_driver::dxx_driver(boost::asio::io_context& io, const dxx_device_record& record)
    : io(io), pipes(io) {
    if (open_device(&record, &device) != status_ok) {
        throw std::runtime_error("unable to open DXX device");
    }
    // The threads take the device as they start: `device` itself is cleared under them.
    try {
        read_thread = std::thread([this, open = device] { read_device_data(open); });
        write_thread = std::thread([this, open = device] { write_client_data(open); });
    } catch (...) {
        // No destructor runs for a driver that was never made.
        close();
        throw;
    }
}

dxx_driver::~dxx_driver() {
    try {
        close();
    } catch (const std::exception& e) {
        KESTD_LOG(dxx_log(), error) << "close error: " << error_text(e);
    }
}

bool dxx_driver::close() {
    std::unique_lock guard(lock);
    running.exchange(false);
    dxx_device* open = std::exchange(device, nullptr);
    if (!open) return true;
    if (!woken) {
        wake_device(open);
        woken = true;
    }
    std::exception_ptr failure;
    try {
        pipes.close_loop_ends();
    } catch (...) {
        failure = std::current_exception();
    }
    // The threads take the lock when they stop on an error: never wait for them holding it.
    guard.unlock();
    if (read_thread.joinable()) read_thread.join();
    if (write_thread.joinable()) write_thread.join();
    close_device(open);
    pipes.close_thread_ends();
    if (failure) std::rethrow_exception(failure);
    return true;
}

void dxx_driver::stop_threads() {
    std::lock_guard guard(lock);
    running.exchange(false);
    if (device && !woken) {
        wake_device(device);
        woken = true;
    }
}

void dxx_driver::async_read(const boost::asio::mutable_buffer& buffer, io_handler&& handler) {
    if (buffer.size() == 0) {
        // An empty read would complete at once with zero bytes and be reissued forever.
        boost::asio::post(io, [handler = std::move(handler)] {
            handler(boost::asio::error::invalid_argument, 0);
        });
        return;
    }
    pipes.async_read(buffer, std::move(handler));
}

void dxx_driver::async_write(const boost::asio::const_buffer& buffer, io_handler&& handler) {
    pipes.async_write(buffer, std::move(handler));
}

void dxx_driver::read_device_data(dxx_device* open) {
    try {
        std::vector<unsigned char> buffer(read_size);
        while (running) {
            std::uint64_t count = buffer.size();
            if (const int status = read_device(open, buffer.data(), &count); status != status_ok) {
                throw_status(status);
            }
            if (const auto ec = pipes.deliver(buffer.data(), count)) {
                throw boost::system::system_error(ec);
            }
        }
    } catch (const std::exception& e) {
        KESTD_LOG(dxx_log(), error) << "read error: " << error_text(e);
        stop_threads();
    }
    // However the thread ends, the session's read sees the end, so a device that went away
    // lets its clients go and the next find drops it.
    pipes.end_delivery();
}

void dxx_driver::write_client_data(dxx_device* open) {
    try {
        std::vector<unsigned char> buffer(write_size);
        while (running) {
            const std::size_t size = pipes.take(buffer.data(), buffer.size());
            auto count = static_cast<std::uint32_t>(size);
            if (const int status = write_device(open, buffer.data(), &count); status != status_ok) {
                throw_status(status);
            }
        }
    } catch (const std::exception& e) {
        KESTD_LOG(dxx_log(), error) << "write error: " << error_text(e);
        stop_threads();
    }
    // Writes fail from now on instead of filling the pipe and stalling for good.
    pipes.end_taking();
}

}  // namespace kestd::driver::dxx
