#pragma once

#include <memory>

#include "driver/dxx/scoped_found_devices.hpp"
#include "driver/weak_device_driver.hpp"

namespace kestd::driver::dxx {

// A USB bridge device seen by an enumeration; its record lives in the shared result.
class weak_dxx_driver : public weak_device_driver {
public:
    weak_dxx_driver(const dxx_device_record* record, std::shared_ptr<scoped_found_devices> devices)
        : record(record), devices(std::move(devices)) {}

    std::shared_ptr<driver_base> open(boost::asio::io_context& io) override;
    const std::string& name() const override;

    const dxx_device_record& device() const { return *record; }

private:
    const dxx_device_record* record;
    std::shared_ptr<scoped_found_devices> devices;
};

}  // namespace kestd::driver::dxx
