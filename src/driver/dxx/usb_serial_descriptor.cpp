#include "driver/dxx/usb_serial_descriptor.hpp"

#include <algorithm>

#include "driver/dxx/windows_id_rules.hpp"

namespace kestd::driver::dxx {

namespace {
constexpr std::uint8_t string_descriptor_type = 3;
}

std::optional<std::uint16_t> first_language(std::span<const std::uint8_t> descriptor) {
    // Bytes past bLength are not the device's list, whatever the transfer returned.
    if (descriptor.size() < 4 || descriptor[0] < 4 || descriptor[1] != string_descriptor_type) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(descriptor[2] | (descriptor[3] << 8));
}

std::string serial_from_descriptor(std::span<const std::uint8_t> descriptor) {
    if (descriptor.size() < 2 || descriptor[1] != string_descriptor_type) return {};
    // bLength bounds the text: bytes past it are not the device's.
    const std::size_t length = std::min<std::size_t>(descriptor.size(), descriptor[0]);
    std::u16string text;
    for (std::size_t i = 2; i + 1 < length; i += 2) {
        text.push_back(static_cast<char16_t>(descriptor[i] | (descriptor[i + 1] << 8)));
    }
    return serial_record_text(text);
}

}  // namespace kestd::driver::dxx
