#include "driver/cab/cab2_reassembler.hpp"

#include <algorithm>

#include "driver/cab/cab_log.hpp"
#include "driver/cab/frame_layout.hpp"

namespace kestd::driver::cab {

namespace fl = frame_layout;

bool cab2_reassembler::accept(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) {
    if (frame.size() < fl::header_size) {
        KESTD_LOG(cab_log(), warning) << "dropping short packet (" << frame.size() << " bytes)";
        return false;
    }
    const std::uint8_t flags = frame[fl::flags];
    const std::uint16_t sequence = fl::read_u16(frame.data() + fl::sequence);
    if (flags & fl::first_fragment) {
        // The message before never got its last fragment.
        if (assembling) drop_cut(out);
        message_length = fl::read_u16(frame.data() + fl::length);
        expected_sequence = sequence;
        assembled = 0;
        assembling = true;
    } else if (sequence != expected_sequence) {
        KESTD_LOG(cab_log(), warning) << "dropping CAB2, unexpected sequence number: " << sequence
                                      << ", expected: " << expected_sequence;
        return false;
    }
    // Padding after the message's last byte is the adapter's, not the device's.
    const std::size_t k = std::min(frame.size() - fl::header_size, message_length - assembled);
    const auto payload = frame.begin() + static_cast<long>(fl::header_size);
    out.insert(out.end(), payload, payload + static_cast<long>(k));
    assembled += k;
    if (!(flags & fl::last_fragment)) return false;
    // Fragments carry no offset: a message that ends short lost one on the way, and glued
    // together it would be another message.
    if (assembled < message_length) {
        drop_cut(out);
        return false;
    }
    // Handed over once: a repeated last fragment must not complete the same message again.
    const bool whole = assembled > 0;
    assembled = 0;
    message_length = 0;
    assembling = false;
    return whole;
}

std::span<const std::uint8_t> cab2_reassembler::accept(std::span<const std::uint8_t> frame) {
    if (pending() == 0) own.clear();
    if (!accept(frame, own)) return {};
    return own;
}

void cab2_reassembler::drop_cut(std::vector<std::uint8_t>& out) {
    ++cut_messages;
    KESTD_LOG_LOSS(cab_log(), warning, message_length - assembled, "bytes")
        << "dropping CAB2 message cut short: " << assembled << " of " << message_length << " bytes";
    out.resize(out.size() - assembled);
    assembled = 0;
    message_length = 0;
    assembling = false;
}

}  // namespace kestd::driver::cab
