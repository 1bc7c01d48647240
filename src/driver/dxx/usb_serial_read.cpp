#include "driver/dxx/usb_serial_read.hpp"

#include "driver/dxx/usb_serial_descriptor.hpp"

namespace kestd::driver::dxx {

std::optional<std::string> read_serial(libusb_device_handle* handle, std::uint8_t index) {
    if (index == 0) return std::string();
    unsigned char buffer[255];
    // String 0 lists the languages; take the first, as the kernel does.
    const int languages = libusb_get_string_descriptor(handle, 0, 0, buffer, sizeof buffer);
    if (languages < 0) return std::nullopt;
    const auto language = first_language({buffer, static_cast<std::size_t>(languages)});
    if (!language) return std::string();  // no language, no strings
    const int size = libusb_get_string_descriptor(handle, index, *language, buffer, sizeof buffer);
    if (size < 0) return std::nullopt;
    return serial_from_descriptor({buffer, static_cast<std::size_t>(size)});
}

}  // namespace kestd::driver::dxx
