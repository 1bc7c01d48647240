#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/dxx/usb_node_path.hpp"

namespace kestd::driver::dxx {

// What identifies one plugging-in of a device: its address, which the system hands out anew
// at every plugging-in (a device at the same address again is one plugged in some hundred
// pluggings later, once the addresses went round, and a find in between forgot the first),
// and its descriptor.
struct plugging {
    usb_address address;
    std::uint16_t vid, pid, release;
    std::uint8_t serial_index;
    auto operator<=>(const plugging&) const = default;
};

// Serial numbers read at earlier finds. Reading one means opening the device and asking it
// for its strings; a find a second (kest watch) would do that to every device every second.
// Only what was read is kept: a device that could not be asked is asked again. Safe from any
// thread.
class serial_memory {
public:
    std::optional<std::string> recall(const plugging& key);
    void keep(const plugging& key, const std::string& serial);
    // Only what the latest find saw stays remembered.
    void forget_all_but(const std::vector<plugging>& seen);

private:
    std::mutex lock;
    std::map<plugging, std::string> serials;
};

}  // namespace kestd::driver::dxx
