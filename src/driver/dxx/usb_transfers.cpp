/*
 * Lets blocking threads use libusb's asynchronous bulk transfers: run submits its direction's
 * transfer and waits on `changed` until `done`, called from the event thread, clears in_flight.
 * wake sets `closing` and cancels whatever is out, so waiters return. stop waits for both slots to
 * settle, ends the event loop and frees the transfers; the destructor calls stop.
 */
#include "driver/dxx/usb_transfers.hpp"

#include <utility>

#include "driver/dxx/device_access.hpp"

namespace kestd::driver::dxx {

usb_transfers::~usb_transfers() { stop(); }

bool usb_transfers::start(libusb_context* on) {
    context = on;
    reading.transfer = libusb_alloc_transfer(0);
    writing.transfer = libusb_alloc_transfer(0);
    // If only one was allocated, stop frees it later.
    if (!reading.transfer || !writing.transfer) return false;
    try {
        events = std::thread([this] {
            while (!stop_events) libusb_handle_events_completed(context, nullptr);
        });
    } catch (...) {
        return false;
    }
    return true;
}

void LIBUSB_CALL usb_transfers::done(libusb_transfer* transfer) {
    auto* self = static_cast<usb_transfers*>(transfer->user_data);
    std::lock_guard guard(self->lock);
    (transfer == self->reading.transfer ? self->reading : self->writing).in_flight = false;
    self->changed.notify_all();
}

int usb_transfers::run(direction which, libusb_device_handle* handle, unsigned char endpoint,
                       unsigned char* buffer, int length, int& transferred) {
    slot& s = slot_of(which);
    std::unique_lock guard(lock);
    // Checked under the lock that wake takes: either wake came first and nothing is submitted, or
    // in_flight is already set when wake looks and the transfer is cancelled.
    if (closing) return status_closed;
    libusb_fill_bulk_transfer(s.transfer, handle, endpoint, buffer, length, done, this, 0);
    if (libusb_submit_transfer(s.transfer) != 0) return status_failed;
    s.in_flight = true;
    changed.wait(guard, [&] { return !s.in_flight; });
    transferred = s.transfer->actual_length;
    switch (s.transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return status_ok;
        case LIBUSB_TRANSFER_CANCELLED:
            // A cancel that did not come from wake counts as a failure.
            return closing ? status_closed : status_failed;
        default:  // unplugged, stalled, or failed
            return status_failed;
    }
}

void usb_transfers::wake() {
    std::lock_guard guard(lock);
    closing = true;
    for (auto* s : {&reading, &writing}) {
        if (s->in_flight) libusb_cancel_transfer(s->transfer);
    }
}

void usb_transfers::stop() {
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return !reading.in_flight && !writing.in_flight; });
    }
    if (events.joinable()) {
        // Set before the interrupt, so the loop sees it once the handling call returns.
        stop_events = true;
        libusb_interrupt_event_handler(context);
        events.join();
    }
    for (auto* s : {&reading, &writing}) {
        if (s->transfer) libusb_free_transfer(std::exchange(s->transfer, nullptr));
    }
}

}  // namespace kestd::driver::dxx
