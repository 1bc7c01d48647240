/*
 * Builds and reads the USB instance IDs that tie a serial port to a device of the family. The
 * Linux enumeration builds the ID with usb_instance_id, serial_text takes the serial back out of
 * an ID, and consider_port combines serial_text with is_valid_serial to decide whether the port
 * joins `found` as a weak_serial_port_driver.
 */
#include "driver/serial_port/port_rule.hpp"

#include <cctype>

#include "common/printable.hpp"
#include "driver/is_valid_serial.hpp"
#include "driver/serial_port/serial_port_log.hpp"
#include "driver/serial_port/weak_serial_port_driver.hpp"

namespace kestd::driver::serial_port {

namespace {
constexpr std::size_t serial_length = 6;
}

std::string instance_id_prefix() { return std::string("USB\\VID_") + KESTD_USB_VENDOR_ID; }

std::string usb_instance_id(std::string_view vendor, std::string_view product,
                            std::string_view serial) {
    const auto upper = [](std::string_view text) {
        std::string s(text);
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // Dropping the serial leaves the ID ending in a backslash, so serial_text finds fewer than 6
    // characters after it and rejects the port.
    if (serial.find('\\') != std::string_view::npos) serial = {};
    return "USB\\VID_" + upper(vendor) + "&PID_" + upper(product) + "\\" + std::string(serial);
}

std::optional<std::string> serial_text(std::string_view instance_id, std::string_view prefix) {
    if (!instance_id.starts_with(prefix)) return std::nullopt;
    const auto slash = instance_id.rfind('\\');
    // E.g. an ID ending "\ABC123XY" has 8 characters after the last backslash, and "ABC123" is
    // returned; one ending "\AB12" has 4, and nothing is returned.
    if (slash == std::string_view::npos || instance_id.size() - slash - 1 < serial_length) {
        return std::nullopt;
    }
    return std::string(instance_id.substr(slash + 1, serial_length));
}

void consider_port(driver::found_device_map& found, std::string_view instance_id,
                   const std::string& port_name, std::string_view prefix) {
    const auto serial = serial_text(instance_id, prefix);
    if (!serial) return;
    if (!is_valid_serial(*serial)) {
        KESTD_LOG(serial_port_log(), warning) << "invalid serial: " << printable_word(*serial);
        return;
    }
    // An empty port name is skipped, and so is a serial already in `found`, so the first port seen
    // for a serial stays.
    if (port_name.empty() || found.contains(*serial)) return;
    found.emplace(*serial, std::make_unique<weak_serial_port_driver>(port_name));
}

}  // namespace kestd::driver::serial_port
