#pragma once

#include <pcap.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "driver/weak_device_driver.hpp"

namespace kestd::driver::cab {

// Broadcasts both discovery queries on every usable adapter, collects replies for `window`
// on `io`, then fills `found` and calls `done`. False, with everything opened closed again
// and `done` never called, when the adapters cannot be listed or a capture handle made.
bool async_find_devices(boost::asio::io_context& io, std::chrono::milliseconds window,
                        found_device_map& found, std::function<void()>&& done);

// Frames read from one adapter at a window's end: two replies for each device a transport
// takes. Bounded, so a flood that keeps coming cannot hold the find up.
inline constexpr std::size_t max_replies_read = 2 * max_found_per_transport;

// Reads up to `most` captured frames of `capture` (on `adapter`) and adds each valid reply's
// device to `found`; `full` is set when one was refused for the transport's cap. Returns the
// frames read.
std::size_t read_replies(pcap_t* capture, const std::string& adapter, found_device_map& found,
                         bool& full, std::size_t most = max_replies_read);

// Whether an adapter with these capture-library flags is searched: it has addresses, is not
// loopback or wireless, and is connected (or has no notion of it).
bool is_searched(std::uint32_t flags, bool has_addresses);

}  // namespace kestd::driver::cab
