#pragma once

#include <optional>
#include <string>

namespace kestd::driver::cab {

// Whether the adapter the capture library calls `capture_name` is up with its link (its
// cable) connected; nothing when the system cannot tell.
std::optional<bool> link_up(const std::string& capture_name);

// The largest frame the adapter carries, without its Ethernet header; nothing when the system
// cannot tell.
std::optional<int> link_mtu(const std::string& capture_name);

}  // namespace kestd::driver::cab
