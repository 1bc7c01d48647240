// What the device-access layer does the same on every platform.
#include "driver/dxx/device_access.hpp"

#include <cstring>

#include "driver/dxx/supported_row.hpp"

namespace kestd::driver::dxx {

int get_serial(const dxx_device_record* record, char out[serial_bytes]) {
    // Copies all serial_bytes as stored, padding included; always succeeds.
    std::memcpy(out, record->serial, serial_bytes);
    return status_ok;
}

const supported_device* find_row(const supported_device* table, std::size_t size, std::uint16_t vid,
                                 std::uint16_t pid) {
    // Linear scan: the first row matching both ids wins, so later duplicates are never returned;
    // no match gives null.
    for (std::size_t i = 0; i < size; ++i) {
        if (table[i].vid == vid && table[i].pid == pid) return &table[i];
    }
    return nullptr;
}

}  // namespace kestd::driver::dxx
