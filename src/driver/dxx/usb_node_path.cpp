/*
 * Converts between a bus and device address and the record's char16_t path, written as the Linux
 * node path and parsed back.
 */
#include "driver/dxx/usb_node_path.hpp"

#include <cstdio>
#include <string>

namespace kestd::driver::dxx {

void store_path(dxx_device_record& record, const usb_address& address) {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", unsigned{address.bus},
                  unsigned{address.device});
    std::size_t i = 0;
    // Widens each ASCII byte and leaves room for the terminator; for example, bus 1, device 5
    // gives "/dev/bus/usb/001/005".
    for (; text[i] && i + 1 < path_units; ++i) record.path[i] = static_cast<char16_t>(text[i]);
    record.path[i] = 0;
}

std::optional<usb_address> read_path(const dxx_device_record& record) {
    std::string text;
    for (std::size_t i = 0; i < path_units && record.path[i]; ++i) {
        // A unit above 0x7f cannot belong to such a path, so it fails rather than being cut to a
        // char.
        if (record.path[i] > 0x7f) return std::nullopt;
        text.push_back(static_cast<char>(record.path[i]));
    }
    unsigned bus = 0, device = 0;
    char end = 0;
    // A trailing character fills `end` and makes three conversions, so "/dev/bus/usb/001/005x" is
    // refused; %3u reads at most three digits, and values over 255 are refused.
    if (std::sscanf(text.c_str(), "/dev/bus/usb/%3u/%3u%c", &bus, &device, &end) != 2 ||
        bus > 255 || device > 255) {
        return std::nullopt;
    }
    return usb_address{static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device)};
}

}  // namespace kestd::driver::dxx
