#pragma once

#include <cstdint>

#include "driver/dxx/device_access.hpp"

namespace kestd::driver::dxx {

// The result of one enumeration, shared by every found device made from it, so a record
// stays valid as long as any of them may still open it.
struct scoped_found_devices {
    dxx_device_record** records = nullptr;
    std::uint64_t count = 0;

    scoped_found_devices() = default;
    ~scoped_found_devices();
    scoped_found_devices(const scoped_found_devices&) = delete;
    scoped_found_devices& operator=(const scoped_found_devices&) = delete;
};

}  // namespace kestd::driver::dxx
