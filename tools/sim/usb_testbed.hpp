#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device_player.hpp"

struct _UMockdevTestbed;

namespace kest::sim {

// One simulated USB device of the DXX family.
struct usb_device_setup {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    // 0: the serial bridge chip (bulk 0x81 IN / 0x02 OUT, two modem-status bytes at the start
    // of every IN packet, vendor control requests); 1: the device's own bulk pipes (0x82 / 0x02).
    int access_kind = 1;
    std::string serial;  // UTF-8; empty means the device has no serial number string
    behaviour what = behaviour::echo;
    double rate = 0;         // bytes per second a stream is paced at; 0 is flat out
    bool composite = false;  // a second function on interface 1 (bulk 0x83 IN / 0x04 OUT)
    std::string manufacturer, product;  // optional strings; empty means none
    // String requests the device stalls before it answers them, as one still starting up.
    int unanswered_string_requests = 0;
    // A kernel driver bound to the device's interfaces when it is plugged in, as the
    // USB-serial driver takes a bridge chip; a program detaches it before it claims one.
    std::string kernel_driver;
};

// USB devices in a umockdev test bed, with the kernel's usbdevfs ioctls emulated so that
// libusb enumerates, opens and drives them as real ones. Programs see them only when they run
// with umockdev's preload library and this test bed's UMOCKDEV_DIR (see child_environment in
// serial_testbed.hpp); a test process under the preload may use libusb on them directly.
// umockdev serves the ioctls on a worker thread of its own, so no main loop is needed here.
class usb_testbed {
public:
    usb_testbed();
    ~usb_testbed();
    usb_testbed(const usb_testbed&) = delete;
    usb_testbed& operator=(const usb_testbed&) = delete;

    // Plugs a device in and returns its node, e.g. /dev/bus/usb/001/002: bus 1 first, the
    // next bus once 126 devices were plugged into one.
    std::string add_device(const usb_device_setup& setup);

    // The device goes: pending transfers end with -ESHUTDOWN, every later ioctl fails with
    // ENODEV, the node hangs up and the sysfs entries are removed with "remove" uevents.
    void unplug(const std::string& node);

    // Bytes the device took from OUT transfers and put into IN transfers (data only, without
    // status bytes), over all its functions. These throw std::invalid_argument for a node the
    // test bed never made; an unplugged device keeps its counts.
    std::uint64_t received(const std::string& node) const;
    std::uint64_t sent(const std::string& node) const;
    // How many of its interfaces are claimed now, by any program, and how many have the
    // kernel driver bound.
    int claims(const std::string& node) const;
    int kernel_bound(const std::string& node) const;
    // String descriptors asked of it, by any program.
    std::uint64_t string_requests(const std::string& node) const;

    // The test bed's root directory (the UMOCKDEV_DIR programs need).
    std::string root() const;
    // The umockdev test bed itself, so serial ports can share it (a program sees one).
    _UMockdevTestbed* handle() const;

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace kest::sim
