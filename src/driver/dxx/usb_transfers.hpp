#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestd::driver::dxx {

// The two transfers of an open device, one reading and one writing, each submitted and waited
// for by a thread of its own, and the event thread of the device's libusb context that
// completes them. libusb's synchronous calls cannot be cut short: a wake cancels what is out
// instead, so a thread blocked on a transfer returns at once.
class usb_transfers {
public:
    enum class direction { in, out };

    usb_transfers() = default;
    ~usb_transfers();
    usb_transfers(const usb_transfers&) = delete;
    usb_transfers& operator=(const usb_transfers&) = delete;

    // Allocates both transfers and starts the event thread on `context`; false when either
    // cannot be had.
    bool start(libusb_context* context);

    // Fills the direction's transfer for a bulk transfer of `length` bytes at `buffer`,
    // submits it and waits for it: the device-access status (0 done, 1 failed, 2 woken), and
    // the bytes moved in `transferred`.
    int run(direction which, libusb_device_handle* handle, unsigned char endpoint,
            unsigned char* buffer, int length, int& transferred);

    // Marks the transfers closing, so none is submitted any more, and cancels what is out.
    void wake();
    // Once woken: waits until no transfer is out (a cancelled one is libusb's until its
    // callback has run), then ends the event thread and frees the transfers.
    void stop();

private:
    struct slot {
        libusb_transfer* transfer = nullptr;
        bool in_flight = false;
    };

    static void LIBUSB_CALL done(libusb_transfer* transfer);
    slot& slot_of(direction which) { return which == direction::in ? reading : writing; }

    libusb_context* context = nullptr;
    std::thread events;
    std::atomic<bool> stop_events{false};
    // Guards the slots and `closing`; the event thread's callbacks take it too.
    std::mutex lock;
    std::condition_variable changed;
    slot reading;
    slot writing;
    bool closing = false;
};

}  // namespace kestd::driver::dxx
