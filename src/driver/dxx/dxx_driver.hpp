#pragma once

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "driver/dxx/device_access.hpp"
#include "driver/threaded_driver.hpp"

namespace kestd::driver::dxx {

// An open USB bridge device. Its calls block, so a read thread and a write thread of the
// driver's own move the bytes and meet the event loop through pipes.
class dxx_driver : public threaded_driver {
public:
    // Throws std::runtime_error "unable to open DXX device"; no thread runs then.
    dxx_driver(boost::asio::io_context& io, const dxx_device_record& record);
    // Closes the device if that has not happened yet and waits for both threads.
    ~dxx_driver() override;

    // Device reads ask for this much; writes move up to write_size at a time.
    static constexpr std::size_t read_size = 32768;
    static constexpr std::size_t write_size = 2 * 1024 * 1024;

private:
    void read_device() override;
    void write_device() override;
    bool wake() override;
    void release() override;
    // A thread that stopped on an error wakes the other one out of the device; the device
    // itself is released only once neither thread can touch it.
    void stop_threads();

    // Taken by each thread as it starts: `device` itself is cleared under them.
    dxx_device* const opened;
    std::mutex lock;
    dxx_device* device;  // until the close
    bool woken = false;
};

}  // namespace kestd::driver::dxx
