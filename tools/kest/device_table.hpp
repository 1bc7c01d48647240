#pragma once

#include <string>
#include <vector>

#include "kest/client.hpp"

namespace kest {

// By serial, and a serial listed more than once by endpoint (address, then port), so
// output is stable.
void sort_devices(std::vector<device>& devices);

// "ADDRESS:PORT", the way people write endpoints.
std::string endpoint_text(const device& d);

// A table for people: a header, then one row per device sorted by serial.
std::string device_table(std::vector<device> devices);

}  // namespace kest
