#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "driver/driver_base.hpp"
#include "driver/dxx/device_access.hpp"
#include "driver/thread_pipes.hpp"

namespace kestd::driver::dxx {

// An open USB bridge device. Its calls block, so a read thread and a write thread of the
// driver's own move the bytes and meet the event loop through pipes.
class dxx_driver : public driver_base {
public:
    // Throws std::runtime_error "unable to open DXX device"; no thread runs then.
    dxx_driver(boost::asio::io_context& io, const dxx_device_record& record);
    // Closes the device if that has not happened yet and waits for both threads.
    ~dxx_driver() override;

    // Wakes both threads, waits for them, then releases the device. Call on the event loop;
    // a second call does nothing.
    bool close() override;
    void async_read(const boost::asio::mutable_buffer& buffer, io_handler&& handler) override;
    void async_write(const boost::asio::const_buffer& buffer, io_handler&& handler) override;

    // Device reads ask for this much; writes move up to write_size at a time.
    static constexpr std::size_t read_size = 32768;
    static constexpr std::size_t write_size = 2 * 1024 * 1024;

private:
    void read_device_data(dxx_device* open);
    void write_client_data(dxx_device* open);
    // A thread that stopped on an error wakes the other one out of the device; the device
    // itself is released only by close(), once neither thread can touch it.
    void stop_threads();

    boost::asio::io_context& io;
    std::atomic<bool> running{true};
    thread_pipes pipes;
    dxx_device* device = nullptr;
    bool woken = false;
    std::mutex lock;
    std::thread read_thread;
    std::thread write_thread;
};

}  // namespace kestd::driver::dxx
