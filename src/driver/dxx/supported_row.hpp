#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/dxx/device_access.hpp"

namespace kestd::driver::dxx {

// The first row of the table of supported devices for this vendor and product, or nullptr.
const supported_device* find_row(const supported_device* table, std::size_t size, std::uint16_t vid,
                                 std::uint16_t pid);

}  // namespace kestd::driver::dxx
