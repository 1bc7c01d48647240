/*
 * Builds the set of device finders the server runs, one for each transport switched on in the
 * config, and leaves the slot of a transport that is off empty. The CAB finder is added only when
 * the capture library reports itself usable. Otherwise a warning with the reason it gave is
 * logged, and only CAB stays off.
 */
#include "app/enabled_transports.hpp"

#include <string>

#include "driver/cab/cab_log.hpp"
#include "driver/cab/capture_library.hpp"
#include "driver/cab/find_devices.hpp"
#include "driver/dxx/find_devices.hpp"
#include "driver/serial_port/find_devices.hpp"
#include "driver/tcp/find_devices.hpp"

namespace kestd {

transport_set enabled_transports(const config& cfg) {
    transport_set set;
    if (cfg.serial_port) set.serial_port = driver::serial_port::find_devices;
    if (cfg.dxx)
        set.dxx = [](driver::found_device_map& found) { driver::dxx::find_devices(found); };
    if (cfg.tcp) set.tcp = driver::tcp::async_find_devices;
    std::string why;
    if (cfg.cab && !driver::cab::capture_library_usable(why)) {
        KESTD_LOG(driver::cab::cab_log(), warning) << "CAB driver off: " << why;
    } else if (cfg.cab) {
        // A run that could not start has dropped `done`, which tells the finder it is over.
        set.cab = [](boost::asio::io_context& io, std::chrono::milliseconds window,
                     driver::found_device_map& found, std::function<void()>&& done) {
            driver::cab::async_find_devices(io, window, found, std::move(done));
        };
    }
    return set;
}

}  // namespace kestd
