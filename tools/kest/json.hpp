#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kest/client.hpp"

namespace kest {

// `text` as a JSON string, quotes included. Quotes, backslashes and control bytes are
// escaped; bytes that are not UTF-8 become U+FFFD, since JSON text must be UTF-8 and a
// stored value may hold anything.
std::string json_string(std::string_view text);

// One JSON object on one line, its members in the order they were added.
class json_object {
public:
    // Distinct names: a string literal would otherwise pick the bool overload.
    json_object& add_string(std::string_view key, std::string_view value);
    json_object& add_number(std::string_view key, std::uint64_t value);
    json_object& add_bool(std::string_view key, bool value);
    // The members "serial", "address" and "port".
    json_object& add_device(const device& d);

    std::string text() const { return members_.empty() ? "{}" : members_ + '}'; }

private:
    json_object& add(std::string_view key, std::string_view json_value);

    std::string members_;
};

// A JSON array of the devices, one object each, sorted by serial as the table is.
std::string device_list_json(std::vector<device> devices);

}  // namespace kest
