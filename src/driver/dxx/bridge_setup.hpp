#pragma once

#include <libusb.h>

namespace kestd::driver::dxx {

// Readies the family's serial bridge chip through its vendor requests: a reset, both buffers
// purged, and a short latency timer, so a few bytes are sent on within milliseconds instead
// of the chip's default 16 ms. False when the chip refuses one.
bool prepare_bridge(libusb_device_handle* handle, int interface_number);

}  // namespace kestd::driver::dxx
