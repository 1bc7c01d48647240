#pragma once

#include <libusb.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kestd::driver::dxx {

// The device's serial-number string in the record's form: empty when it has none (string
// index 0), nothing when it could not be read (a stall, a time-out, a device still booting),
// so that it is asked again later rather than taken to have none.
std::optional<std::string> read_serial(libusb_device_handle* handle, std::uint8_t index);

}  // namespace kestd::driver::dxx
