#pragma once

// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

namespace kestd::driver {

// The system's adapter list, as GetAdaptersInfo gives it, read into `buffer`. Returns the
// first adapter, or nullptr when there is none (loopback alone is no adapter here), and sets
// `ok` to false only when the list cannot be read.
const IP_ADAPTER_INFO* read_adapters_info(std::vector<unsigned char>& buffer, bool& ok);

}  // namespace kestd::driver
