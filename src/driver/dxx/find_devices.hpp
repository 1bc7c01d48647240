#pragma once

#include "driver/dxx/device_access.hpp"
#include "driver/weak_device_driver.hpp"

namespace kestd::driver::dxx {

// Adds one found device per valid serial among the present supported devices (the first
// enumerated wins a serial). A failed enumeration finds nothing. Always true.
bool find_devices(found_device_map& found);

// The same over another table of supported devices.
bool find_devices(found_device_map& found, const supported_device* table, std::size_t size);

}  // namespace kestd::driver::dxx
