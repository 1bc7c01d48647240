#pragma once

#include <mutex>

namespace kestd::driver {

// Taken around every open and close of a device node (a USB device, a serial port) and the
// set-up and end of a USB library context, so this process does one at a time. The drivers
// need nothing of the kind, but the preload library through which every simulated device is
// reached keeps its table of open nodes without a lock, and two threads opening nodes at
// once corrupt it until it aborts the process. Recursive: a failed open closes under it.
std::recursive_mutex& device_node_lock();

}  // namespace kestd::driver
