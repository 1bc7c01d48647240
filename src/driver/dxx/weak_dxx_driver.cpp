/*
 * Opens a dxx_driver on the enumerated record, which the held shared result keeps valid, and names
 * the driver "dxx".
 */
#include "driver/dxx/weak_dxx_driver.hpp"

#include "driver/dxx/dxx_driver.hpp"

namespace kestd::driver::dxx {

std::shared_ptr<driver_base> weak_dxx_driver::open(boost::asio::io_context& io) {
    return std::make_shared<dxx_driver>(io, *record);
}

const std::string& weak_dxx_driver::name() const {
    static const std::string text = "dxx";
    return text;
}

}  // namespace kestd::driver::dxx
