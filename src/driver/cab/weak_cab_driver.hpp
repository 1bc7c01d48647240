/*
 * A discovery result that keeps the adapter name, device MAC and serial, and opens a cab_driver
 * from them on request; source gives the MAC as text.
 */
#pragma once

#include <string>

#include "driver/cab/mac_address.hpp"
#include "driver/weak_device_driver.hpp"

namespace kestd::driver::cab {

// A device that answered discovery: the adapter its reply came in on, and its address.
class weak_cab_driver : public weak_device_driver {
public:
    // The serial is empty unless one is given.
    weak_cab_driver(std::string adapter_name, const mac_address& device_mac,
                    std::string serial = {})
        : adapter_name(std::move(adapter_name)), device_mac(device_mac), serial(std::move(serial)) {}

    std::shared_ptr<driver_base> open(boost::asio::io_context& io) override;
    const std::string& name() const override;
    std::string source() const override { return to_text(device_mac); }

    // These return references into this object, valid only while it lives.
    const std::string& adapter() const { return adapter_name; }
    const mac_address& device() const { return device_mac; }

private:
    std::string adapter_name;
    mac_address device_mac;
    std::string serial;
};

}  // namespace kestd::driver::cab
