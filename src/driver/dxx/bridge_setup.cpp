#include "driver/dxx/bridge_setup.hpp"

#include <cstdint>
#include <utility>

namespace kestd::driver::dxx {

namespace {

// Made here rather than through libftdi: its reads are synchronous libusb calls, which a
// close cannot cut short, and its own context would be a second libusb path beside the one
// the device's own pipes need anyway. Each latency period the chip sends a status-only packet
// while idle, so shorter costs wakeups.
constexpr std::uint8_t request_type = 0x40;
constexpr std::uint8_t reset = 0;
constexpr std::uint16_t reset_sio = 0, purge_rx = 1, purge_tx = 2;
constexpr std::uint8_t set_latency = 9;
constexpr std::uint16_t latency_ms = 4;
constexpr unsigned control_timeout_ms = 1000;

}  // namespace

bool prepare_bridge(libusb_device_handle* handle, int interface_number) {
    const auto index = static_cast<std::uint16_t>(interface_number + 1);
    for (const auto& [request, value] :
         {std::pair{reset, reset_sio}, std::pair{reset, purge_rx}, std::pair{reset, purge_tx},
          std::pair{set_latency, latency_ms}}) {
        if (libusb_control_transfer(handle, request_type, request, value, index, nullptr, 0,
                                    control_timeout_ms) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace kestd::driver::dxx
