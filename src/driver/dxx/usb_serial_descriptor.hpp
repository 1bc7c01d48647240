#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// How the Linux device-access layer reads a device's serial number from the USB string
// descriptors it fetches. The bytes come from the device, so these are pure functions that
// take any input and are tested without one.
namespace kestd::driver::dxx {

// The first language ID that string descriptor 0 lists; nothing when the bytes are not a
// string descriptor with one.
std::optional<std::uint16_t> first_language(std::span<const std::uint8_t> descriptor);

// The serial number a string descriptor carries, in the record's form (serial_record_text):
// empty when the bytes are not a string descriptor or the text does not fit.
std::string serial_from_descriptor(std::span<const std::uint8_t> descriptor);

}  // namespace kestd::driver::dxx
