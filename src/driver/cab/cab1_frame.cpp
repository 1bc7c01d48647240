/*
 * Builds outgoing CAB1 data frames in one reused buffer: addresses and kind are written once, and
 * each seal stamps the length, sequence and flags over the payload already copied in.
 */
#include "driver/cab/cab1_frame.hpp"

#include <algorithm>
#include <stdexcept>

namespace kestd::driver::cab {

namespace fl = frame_layout;

cab1_frame::cab1_frame(const mac_address& device, const mac_address& adapter) {
    fl::write_cab1_start(bytes.data(), device, adapter);
    bytes[fl::kind] = fl::data_kind;
}

std::span<const std::uint8_t> cab1_frame::seal(std::size_t size) {
    if (size == 0 || size > fl::max_payload) throw std::length_error("CAB1 payload size");
    fl::write_u16(bytes.data() + fl::length, static_cast<std::uint16_t>(size));
    // Each seal takes the next sequence number, so every frame sent advances it by one.
    fl::write_u16(bytes.data() + fl::sequence, sequence++);
    bytes[fl::flags] = fl::whole_message;
    return {bytes.data(), fl::header_size + size};
}

}  // namespace kestd::driver::cab
