/*
 * Sorts device records and lays them out as a plain two-column text table, SERIAL and RPC
 * ENDPOINT, one newline-terminated row per device under a header row.
 */
#include "kest/device_table.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <tuple>

namespace kest {

namespace {

// Addresses compare as addresses, not as text: 127.0.0.9 comes before 127.0.0.10.
auto sort_key(const device& d) {
    // ec is ignored, so a key is built even when the address text does not parse.
    boost::system::error_code ec;
    return std::make_tuple(std::string_view(d.serial), boost::asio::ip::make_address(d.address, ec),
                           d.port);
}

}  // namespace

// Devices are ordered by serial first, then by address, then by port.
void sort_devices(std::vector<device>& devices) {
    std::sort(devices.begin(), devices.end(),
              [](const device& a, const device& b) { return sort_key(a) < sort_key(b); });
}

std::string endpoint_text(const device& d) { return d.address + ':' + std::to_string(d.port); }

std::string device_table(std::vector<device> devices) {
    sort_devices(devices);
    std::size_t width = std::string_view("SERIAL").size();
    for (const auto& d : devices) width = std::max(width, d.serial.size());

    const auto row = [width](std::string_view first, std::string_view second) {
        std::string line(first);
        // width is the longest serial, but never less than 6, the length of "SERIAL", so it never
        // falls below first.size() and the subtraction cannot wrap. For example, with serials "ab"
        // and "device-12", width is 9 and the "ab" row gets 9 spaces before its endpoint.
        line.append(width - first.size() + 2, ' ');
        line.append(second);
        line += '\n';
        return line;
    };
    std::string table = row("SERIAL", "RPC ENDPOINT");
    for (const auto& d : devices) table += row(d.serial, endpoint_text(d));
    return table;
}

}  // namespace kest
