#pragma once

#include <cstdint>
#include <optional>

#include "driver/dxx/device_access.hpp"

namespace kestd::driver::dxx {

// Where a USB device is on Linux: its bus and its address on it, which is its node
// "/dev/bus/usb/BBB/DDD", kept in the record's path.
struct usb_address {
    std::uint8_t bus;
    std::uint8_t device;
    auto operator<=>(const usb_address&) const = default;
};

void store_path(dxx_device_record& record, const usb_address& address);
// Nothing when the path is not such a node.
std::optional<usb_address> read_path(const dxx_device_record& record);

}  // namespace kestd::driver::dxx
