/*
 * Builds the broadcast discovery queries and recognises devices' replies to them in captured
 * frames. reply_form matches a frame against one of two reply forms. Form A carries its serial as
 * a little-endian number shown in base 36, and form B as up to six bytes stored last byte first.
 * reply_of turns either form into a discovery_reply with the sender's address. read_reply logs a
 * form A number too wide for 32 bits, and reply_serial does not.
 */
#include "driver/cab/discovery_frames.hpp"

#include <algorithm>
#include <cctype>

#include "driver/cab/cab_log.hpp"
#include "driver/cab/frame_layout.hpp"

namespace kestd::driver::cab {

namespace fl = frame_layout;

namespace {

constexpr std::uint16_t form_a = 0x0CAA;
constexpr std::uint16_t form_b = 0x0101;

// Little-endian, with p[0] the lowest byte, so the bytes 01 00 00 00 00 00 00 00 read as 1.
std::uint64_t read_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The bytes each form reads: its fields up to form A's serial, or up to form B's last zero.
constexpr std::size_t form_a_read = 42;
constexpr std::size_t form_b_read = 49;

// The reply form whose checks the frame passes, if any. The length field is checked against
// the frame as it was on the wire; only the bytes a form reads need to have been captured.
std::optional<std::uint16_t> reply_form(std::span<const std::uint8_t> f, std::size_t wire) {
    // 26 bytes cover the header, the length field and the two-byte form code read below.
    if (f.size() < fl::header_size + 2) return std::nullopt;
    if (!std::equal(std::begin(fl::marker_bytes), std::end(fl::marker_bytes),
                    f.begin() + fl::marker)) {
        return std::nullopt;
    }
    const std::size_t length = fl::read_u16(&f[fl::length]);
    // The length counts the payload after the 24-byte header, form code included, so a length of
    // 26 needs at least 50 bytes on the wire.
    if (length < 2 || length + fl::header_size > wire) return std::nullopt;
    const std::uint16_t form = fl::read_u16(&f[fl::header_size]);
    if (form == form_a && length >= 40 && f.size() >= form_a_read &&
        fl::read_u16(&f[26]) == 0x0028 && fl::read_u16(&f[28]) == 0x0025 && f[32] == 0x9B &&
        f[33] == 0xA1) {
        return form;
    }
    if (form == form_b && length == 26 && f.size() >= form_b_read && f[28] == 0 && f[29] == 0 &&
        f[33] == 0 && f[34] == 0 && f[48] == 0) {
        return form;
    }
    return std::nullopt;
}

// Form A's number, as base-36 text when it fits 32 bits.
std::optional<std::string> form_a_serial(std::span<const std::uint8_t> f, std::uint64_t& number) {
    // Bytes 34 to 41 end exactly at form_a_read, so they are present. A value over 32 bits is left
    // in `number` for the caller to log.
    number = read_u64(&f[34]);
    if (number > 0xFFFFFFFFu) return std::nullopt;
    return to_base36(number);
}

std::string form_b_serial(std::span<const std::uint8_t> f) {
    std::string serial;
    // Reads bytes 44 down to 39 and stops at the first zero, so there are at most six characters,
    // last byte first. Form B's checks already required 49 bytes, so every index read here is
    // present.
    for (std::size_t at = 44; at >= 39 && f[at] != 0; --at) serial += static_cast<char>(f[at]);
    return serial;
}

}  // namespace

std::array<std::uint8_t, query_size> make_query(std::uint32_t code, const mac_address& adapter) {
    std::array<std::uint8_t, query_size> q{};
    mac_address broadcast;
    broadcast.fill(0xFF);
    fl::write_cab1_start(q.data(), broadcast, adapter);
    fl::write_u16(&q[fl::length], 4);
    fl::write_u16(&q[fl::sequence], 0);
    q[fl::flags] = fl::whole_message;
    q[fl::kind] = fl::query_kind;
    // The code goes little-endian into bytes 24 to 27, filling the 28-byte query. The length of 4
    // set above counts just these bytes.
    for (int i = 0; i < 4; ++i) q[fl::header_size + i] = static_cast<std::uint8_t>(code >> (8 * i));
    return q;
}

namespace {

std::optional<discovery_reply> reply_of(std::span<const std::uint8_t> frame, std::size_t wire,
                                        std::uint64_t& beyond) {
    beyond = 0;
    const auto form = reply_form(frame, wire);
    if (!form) return std::nullopt;
    std::optional<std::string> serial =
        *form == form_a ? form_a_serial(frame, beyond) : std::optional(form_b_serial(frame));
    if (!serial) return std::nullopt;
    // Reset after success, so only a rejected form A number reaches the caller as nonzero.
    beyond = 0;
    discovery_reply reply;
    // The cast through unsigned char keeps bytes above 127 in the range toupper accepts.
    for (char& c : *serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    reply.serial = std::move(*serial);
    std::copy_n(frame.begin() + fl::source, 6, reply.device.begin());
    return reply;
}

}  // namespace

std::optional<discovery_reply> read_reply(std::span<const std::uint8_t> frame, std::size_t wire) {
    std::uint64_t beyond = 0;
    auto reply = reply_of(frame, wire, beyond);
    if (beyond != 0) {
        KESTD_LOG(cab_log(), warning) << "invalid serial number returned from device: " << beyond;
    }
    return reply;
}

std::optional<discovery_reply> read_reply(std::span<const std::uint8_t> frame) {
    return read_reply(frame, frame.size());
}

std::optional<std::string> reply_serial(std::span<const std::uint8_t> frame, std::size_t wire) {
    std::uint64_t beyond = 0;
    auto reply = reply_of(frame, wire, beyond);
    if (!reply) return std::nullopt;
    return std::move(reply->serial);
}

std::string to_base36(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    // The do-while makes zero still yield one digit. For example, 71 gives 'z' and then '1', which
    // reverse to "1z".
    do {
        text += digits[value % 36];
        value /= 36;
    } while (value != 0);
    std::reverse(text.begin(), text.end());
    return text;
}

}  // namespace kestd::driver::cab
