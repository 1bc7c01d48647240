/*
 * Parses the landing's device list, one "SERIAL ADDRESS PORT" line per device, and compares two
 * such lists. Entries order by serial, then by RPC endpoint. That same order drives sorting,
 * duplicate removal and the set differences that yield arrivals and departures.
 */
#include "libkest/device_list.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "libkest/tokens.hpp"

namespace kest {

namespace asio = boost::asio;

namespace {

device_entry parse_line(std::string_view line) {
    const auto tokens = split_blanks(line);
    boost::system::error_code ec;
    const auto address = tokens.size() == 3 ? asio::ip::make_address(std::string(tokens[1]), ec)
                                            : asio::ip::address();
    const auto port = tokens.size() == 3 ? parse_port(tokens[2]) : std::nullopt;
    // A token count other than three, an empty serial, or a bad address or port rejects the line,
    // and the message quotes it whole.
    if (tokens.size() != 3 || tokens[0].empty() || ec || !port) {
        throw std::runtime_error("unexpected line in the device list: '" + std::string(line) + "'");
    }
    return {std::string(tokens[0]), {address, *port}};
}

bool by_serial(const device_entry& a, const device_entry& b) {
    if (a.serial != b.serial) return a.serial < b.serial;
    // Equal serials at different endpoints stay distinct and keep a fixed order.
    return a.rpc < b.rpc;
}

}  // namespace

std::vector<device_entry> parse_device_list(std::string_view reply) {
    std::vector<device_entry> devices;
    while (!reply.empty()) {
        // The last line may lack a newline: end is then the size, and remove_prefix clamps to it,
        // so a trailing newline adds no empty line.
        const auto end = std::min(reply.find('\n'), reply.size());
        devices.push_back(parse_line(reply.substr(0, end)));
        reply.remove_prefix(std::min(end + 1, reply.size()));
    }
    return devices;
}

std::optional<device_entry> find_device(const std::vector<device_entry>& devices,
                                        std::string_view serial) {
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [&](const device_entry& d) { return d.serial == serial; });
    if (it == devices.end()) return std::nullopt;
    return *it;
}

void sort_by_serial(std::vector<device_entry>& devices) {
    std::sort(devices.begin(), devices.end(), by_serial);
}

device_changes compare_device_lists(std::vector<device_entry> before,
                                    std::vector<device_entry> after) {
    // As sets: a line the server repeats is still one device.
    for (auto* list : {&before, &after}) {
        sort_by_serial(*list);
        // Sorting makes duplicates adjacent, which std::unique needs in order to drop them.
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    device_changes changes;
    // set_difference needs both inputs sorted by the same comparator, which the loop above
    // ensured. Before {A, B} and after {B, C} give departed {A} and arrived {C}; a serial whose
    // endpoint changed shows up in both.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(changes.departed), by_serial);
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(changes.arrived), by_serial);
    return changes;
}

std::string to_text(const asio::ip::udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ':' + std::to_string(endpoint.port());
}

}  // namespace kest
