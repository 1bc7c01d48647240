/*
 * Drives an opened DXX device through threaded_driver: the constructor opens the record, then
 * starts the threads, whose loops move bytes between device and pipes while `running` holds. A
 * loop that throws logs at error level, or at debug once `running` is already false, then calls
 * stop_threads so the other loop stops too. wake and stop_threads share `lock` and `woken`, so the
 * device is woken at most once, whichever runs first; release closes `opened`.
 */
#include "driver/dxx/dxx_driver.hpp"

#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "driver/dxx/dxx_log.hpp"

namespace kestd::driver::dxx {

namespace {

// Status codes become exceptions, so each loop's single catch handles device and pipe failures
// alike.
[[noreturn]] void throw_status(int status) {
    throw std::runtime_error("device: " + std::to_string(status));
}

// Throwing here leaves the constructor before start_threads runs.
dxx_device* open_record(const dxx_device_record& record) {
    dxx_device* device = nullptr;
    if (open_device(&record, &device) != status_ok) {
        throw std::runtime_error("unable to open DXX device");
    }
    return device;
}

}  // namespace

dxx_driver::dxx_driver(boost::asio::io_context& io, const dxx_device_record& record)
    : threaded_driver(io), opened(open_record(record)), device(opened) {
    start_threads();
}

dxx_driver::~dxx_driver() { close_quietly(dxx_log()); }

bool dxx_driver::wake() {
    std::lock_guard guard(lock);
    running.exchange(false);
    // Only the first call sees a non-null `device`; after it, stop_threads no longer wakes
    // anything.
    if (!std::exchange(device, nullptr)) return false;
    if (!woken) {
        wake_device(opened);
        woken = true;
    }
    return true;
}

void dxx_driver::release() { close_device(opened); }

void dxx_driver::stop_threads() {
    std::lock_guard guard(lock);
    running.exchange(false);
    if (device && !woken) {
        wake_device(device);
        woken = true;
    }
}

void dxx_driver::read_device() {
    try {
        std::vector<unsigned char> buffer(read_size);
        while (running) {
            // Set to the full buffer size before every call, since the call is handed its address.
            std::uint64_t count = buffer.size();
            if (const int status = dxx::read_device(opened, buffer.data(), &count);
                status != status_ok) {
                throw_status(status);
            }
            if (const auto ec = pipes.deliver(buffer.data(), count)) {
                throw boost::system::system_error(ec);
            }
        }
    } catch (const std::exception& e) {
        // A close ends the device's calls and the pipes: no fault then.
        if (running) {
            KESTD_LOG(dxx_log(), error) << "read error: " << error_text(e);
        } else {
            KESTD_LOG(dxx_log(), debug) << "read error: " << error_text(e);
        }
        // Wakes the device so the other thread's blocked call returns and its loop sees `running`
        // false.
        stop_threads();
    }
}

void dxx_driver::write_device() {
    try {
        std::vector<unsigned char> buffer(write_size);
        while (running) {
            const std::size_t size = pipes.take(buffer.data(), buffer.size());
            auto count = static_cast<std::uint32_t>(size);
            if (const int status = dxx::write_device(opened, buffer.data(), &count);
                status != status_ok) {
                throw_status(status);
            }
        }
    } catch (const std::exception& e) {
        if (running) {
            KESTD_LOG(dxx_log(), error) << "write error: " << error_text(e);
        } else {
            KESTD_LOG(dxx_log(), debug) << "write error: " << error_text(e);
        }
        stop_threads();
    }
}

}  // namespace kestd::driver::dxx
