#pragma once

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

// One line of the landing's find reply: a device and its RPC endpoint.
struct device_entry {
    std::string serial;
    boost::asio::ip::udp::endpoint rpc;

    friend bool operator==(const device_entry&, const device_entry&) = default;
};

// The devices in a find reply, in the server's order. Throws std::runtime_error naming the
// first line that is not "SERIAL ADDRESS PORT".
std::vector<device_entry> parse_device_list(std::string_view reply);

// The entry listed for `serial`, if any.
std::optional<device_entry> find_device(const std::vector<device_entry>& devices,
                                        std::string_view serial);

// Sorts by serial, and a serial listed more than once by endpoint, so output is stable.
void sort_by_serial(std::vector<device_entry>& devices);

// How one device list differs from the one before it. A serial that moved to another
// endpoint is both: it departs from the old endpoint and arrives at the new one.
struct device_changes {
    std::vector<device_entry> departed;  // sorted by serial
    std::vector<device_entry> arrived;   // sorted by serial
};
device_changes compare_device_lists(std::vector<device_entry> before,
                                    std::vector<device_entry> after);

// "ADDRESS:PORT", the way people write endpoints.
std::string to_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace kest
