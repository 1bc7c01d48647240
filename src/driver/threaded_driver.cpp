/*
 * Runs a blocking transport's read and write loops on two threads and bridges them to the session
 * through thread_pipes. Closing follows a fixed order so that both threads end before the device
 * is released.
 */
#include "driver/threaded_driver.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "common/error_text.hpp"
#include "driver/driver_log.hpp"

namespace kestd::driver {

threaded_driver::threaded_driver(boost::asio::io_context& io) : io(io), pipes(io) {}

void threaded_driver::start_threads() {
    read_thread = std::thread([this] {
        read_device();
        // Closing the delivery end lets the session's read see end of stream.
        pipes.end_delivery();
    });
    try {
        write_thread = std::thread([this] {
            write_device();
            // With its reader closed, later session writes fail.
            pipes.end_taking();
        });
    } catch (...) {
        // No destructor runs for a driver that was never made: the reader is stopped here.
        close_quietly(driver_log());
        throw;
    }
}

bool threaded_driver::close() {
    // On a second close, `wake` returns false and the pipes are left alone.
    if (!wake()) return true;
    std::exception_ptr failure;
    try {
        // Closing the loop's ends unblocks threads waiting on the pipes; a failure is held back
        // until after the joins, because a joinable std::thread that is destroyed calls
        // std::terminate.
        pipes.close_loop_ends();
    } catch (...) {
        failure = std::current_exception();
    }
    if (read_thread.joinable()) read_thread.join();
    if (write_thread.joinable()) write_thread.join();
    // Called only after both joins, so no thread still uses the device.
    release();
    pipes.close_thread_ends();
    if (failure) std::rethrow_exception(failure);
    return true;
}

void threaded_driver::close_quietly(logger& log) noexcept {
    try {
        close();
    } catch (const std::exception& e) {
        KESTD_LOG(log, error) << "close error: " << error_text(e);
    }
}

void threaded_driver::async_read(const boost::asio::mutable_buffer& buffer, io_handler&& handler) {
    if (buffer.size() == 0) {
        // An empty read would complete at once with zero bytes and be reissued forever.
        boost::asio::post(io, [handler = std::move(handler)] {
            handler(boost::asio::error::invalid_argument, 0);
        });
        return;
    }
    pipes.async_read(buffer, std::move(handler));
}

void threaded_driver::async_write(const boost::asio::const_buffer& buffer, io_handler&& handler) {
    pipes.async_write(buffer, std::move(handler));
}

}  // namespace kestd::driver
