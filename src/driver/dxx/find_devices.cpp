#include "driver/dxx/find_devices.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "common/printable.hpp"
#include "driver/dxx/dxx_log.hpp"
#include "driver/dxx/weak_dxx_driver.hpp"
#include "driver/dxx/windows_id_rules.hpp"
#include "driver/is_valid_serial.hpp"

namespace kestd::driver::dxx {

namespace {

// A record serial as the log shows it: one that holds only the start of a longer one says so.
std::string shown(const std::string& serial) {
    if (!serial.starts_with(cut_serial_mark)) return printable_word(serial);
    return printable_word(serial.substr(1)) + "... (longer than 15 bytes)";
}

}  // namespace

bool find_devices(found_device_map& found) {
    return find_devices(found, supported_devices(), supported_device_count());
}

bool find_devices(found_device_map& found, const supported_device* table, std::size_t size) {
    auto devices = std::make_shared<scoped_found_devices>();
    // A failed enumeration leaves the count at 0: no devices rather than a partial list.
    enumerate_devices(table, size, &devices->records, &devices->count);
    for (std::uint64_t i = 0; i < devices->count; ++i) {
        char bytes[serial_bytes];
        get_serial(devices->records[i], bytes);
        const std::string serial(bytes, ::strnlen(bytes, sizeof bytes));
        if (!is_valid_serial(serial)) {
            KESTD_LOG(dxx_log(), warning) << "invalid serial: " << shown(serial);
            continue;
        }
        if (found.contains(serial)) continue;
        found.emplace(serial, std::make_unique<weak_dxx_driver>(devices->records[i], devices));
    }
    return true;
}

}  // namespace kestd::driver::dxx
