// The CAB frame formats: what the driver sends, what it takes from captured frames.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "driver/cab/cab1_frame.hpp"
#include "driver/cab/cab2_reassembler.hpp"
#include "driver/cab/cab_driver.hpp"
#include "driver/cab/discovery_frames.hpp"
#include "driver/cab/find_devices.hpp"
#include "support/log_capture.hpp"

namespace kestd::driver::cab {
namespace {

using bytes = std::vector<std::uint8_t>;
using test::log_capture;

// Unit tests for the CAB frame code, with no network involved. Tests build frames byte by byte and
// check four things: what cab1_frame seals, what cab2_reassembler delivers from device fragments,
// the broadcast queries, and how read_reply takes a device address and serial from a reply. The
// cab2 helper makes device frames with a 24-byte header: bytes 18-19 hold the length and 20-21 the
// sequence, both low byte first, and byte 22 holds the flags. Tests then cut, pad or overwrite
// single bytes to reach each check. log_capture lets a test count log lines, so most tests check
// both the result and what was logged.
const mac_address device_mac{0x00, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
const mac_address adapter_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A CAB2 frame from the device: header, then `payload`, then `padding` zero bytes.
bytes cab2(std::uint16_t length, std::uint16_t sequence, std::uint8_t flags, const bytes& payload,
           std::size_t padding = 0) {
    // Destination is adapter_mac and source is device_mac (bytes 6-11), so read_reply sees
    // device_mac as the sender; with the six bytes pushed below the header is 24 bytes long.
    bytes f = {0x02, 0,    0,    0,    0,    1,    0x00, 0x0a, 0x1b,
               0x2c, 0x3d, 0x4e, 0xCA, 0xB2, 0xAA, 0xAA, 0x55, 0x55};
    // Length and sequence go low byte first; length 3000 (0x0BB8), for example, pushes 0xB8 and
    // then 0x0B.
    f.push_back(static_cast<std::uint8_t>(length));
    f.push_back(static_cast<std::uint8_t>(length >> 8));
    f.push_back(static_cast<std::uint8_t>(sequence));
    f.push_back(static_cast<std::uint8_t>(sequence >> 8));
    f.push_back(flags);
    f.push_back(0);
    f.insert(f.end(), payload.begin(), payload.end());
    // Padding comes after the payload and is not counted in `length`, so the reassembler must cut
    // by the announced length and not by the frame size.
    f.insert(f.end(), padding, 0);
    return f;
}

// Yields from, from+1, ... wrapping modulo 256, so counting(1000, 1000 % 256) continues where
// counting(1000) ends (231, then 232), and three such parts equal counting(3000).
bytes counting(std::size_t n, std::uint8_t from = 0) {
    bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

// Copies a span into a vector so EXPECT_EQ can compare it and print it on failure.
bytes received(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Cab1Frame, CarriesTheHeaderLengthAndARunningSequenceUnpadded) {
    cab1_frame frame(device_mac, adapter_mac);
    frame.payload()[0] = 0x7F;
    const bytes one = received(frame.seal(1));
    EXPECT_EQ(one, (bytes{0x00, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x02, 0, 0, 0,    0,    1,   0xCA,
                          0xB1, 0xAA, 0xAA, 0x55, 0x55, 1,    0,    0, 0, 0x03, 0x00, 0x7F}))
        << "25 bytes, sequence 0, no padding to the Ethernet minimum";
    // 1511 = 24 header bytes + 1487, the largest payload; the sequence reads 1 because this is the
    // second seal; 0 and 1488 are both out of range and throw.
    const auto full = frame.seal(frame_layout::max_payload);
    EXPECT_EQ(full.size(), 1511u);
    EXPECT_EQ(full[18] | full[19] << 8, 1487);
    EXPECT_EQ(full[20] | full[21] << 8, 1);
    EXPECT_THROW(frame.seal(0), std::length_error);
    EXPECT_THROW(frame.seal(1488), std::length_error);
}

TEST(Cab1Frame, The65537thFrameCarriesSequenceZeroAgain) {
    cab1_frame frame(device_mac, adapter_mac);
    // These 65535 seals use sequences 0..65534, so the next seal carries 65535 and the one after
    // wraps to 0 in 16 bits.
    for (int i = 0; i < 65535; ++i) frame.seal(1);
    const auto last = frame.seal(1);
    EXPECT_EQ(last[20] | last[21] << 8, 65535);
    const auto wrapped = frame.seal(1);
    EXPECT_EQ(wrapped[20] | wrapped[21] << 8, 0);
}

TEST(CaptureFilter, NamesTheDeviceInUpperCaseHex) {
    EXPECT_EQ(cab_driver::capture_filter(device_mac),
              "ether proto 0xCAB2 && ether src 00:0A:1B:2C:3D:4E");
}

TEST(Cab2Reassembler, ShortFramesAreDroppedAndAHeaderAloneCarriesNothing) {
    log_capture log;
    cab2_reassembler r;
    const bytes header_only = cab2(0, 0, 0x03, {});
    // 23 bytes, one short of the header, is dropped with one log line; the full 24-byte header
    // passes with an empty payload and adds no log line.
    EXPECT_TRUE(r.accept(bytes(header_only.begin(), header_only.end() - 1)).empty());
    EXPECT_EQ(log.count("dropping short packet (23 bytes)"), 1u);
    EXPECT_TRUE(r.accept(header_only).empty()) << "24 bytes: accepted, no payload";
    EXPECT_EQ(log.count("dropping short packet"), 1u);
}

TEST(Cab2Reassembler, PaddingAndOverlongPayloadsAreCutToTheMessage) {
    cab2_reassembler r;
    // 24 + 10 + 26 = 60 bytes on the wire; the announced length of 10 cuts off the 26 zero bytes
    // of padding.
    EXPECT_EQ(received(r.accept(cab2(10, 7, 0x03, counting(10), 26))), counting(10))
        << "a 60-byte padded frame delivers its 10 bytes";
    // First fragment announces 6 bytes; the last brings more than the 2 still missing.
    EXPECT_TRUE(r.accept(cab2(6, 8, 0x01, counting(4))).empty());
    // 4 bytes are held and 2 are missing, so of 4..8 only 4 and 5 are kept, giving 0..5.
    EXPECT_EQ(received(r.accept(cab2(0, 8, 0x02, counting(5, 4)))), counting(6));
}

TEST(Cab2Reassembler, FragmentsOfAnotherMessageAreDroppedAndTheMessageGoesOn) {
    log_capture log;
    cab2_reassembler r;
    EXPECT_TRUE(r.accept(cab2(3000, 41, 0x01, counting(1000))).empty());
    // Sequence 42 arrives while 41 is mid-message, so it is dropped and logged; the 41 message
    // still completes from the fragments that follow.
    EXPECT_TRUE(r.accept(cab2(0, 42, 0x00, bytes(1000, 0xEE))).empty());
    EXPECT_EQ(log.count("dropping CAB2, unexpected sequence number: 42, expected: 41"), 1u);
    EXPECT_TRUE(r.accept(cab2(0, 41, 0x00, counting(1000, 1000 % 256))).empty());
    const bytes whole = received(r.accept(cab2(0, 41, 0x02, counting(1000, 2000 % 256))));
    EXPECT_EQ(whole, counting(3000));
}

TEST(Cab2Reassembler, AMessageThatLostAFragmentIsDroppedAndToldNeverGlued) {
    log_capture log;
    cab2_reassembler r;
    // 3000 bytes are announced, but only 1000 + 1000 have arrived when the last fragment comes, so
    // the message is dropped and counted instead of glued.
    EXPECT_TRUE(r.accept(cab2(3000, 7, 0x01, counting(1000))).empty());
    // The middle fragment lost on the way.
    EXPECT_TRUE(r.accept(cab2(0, 7, 0x02, counting(1000, 2000 % 256))).empty());
    EXPECT_EQ(log.count("[warning] [cab] dropping CAB2 message cut short: 2000 of 3000 bytes"), 1u);
    // The last fragment lost: the next message's first tells.
    EXPECT_TRUE(r.accept(cab2(3000, 8, 0x01, counting(1000))).empty());
    // The single-frame seq 9 message finds seq 8 stuck at 1000 of 3000, ends it as cut, and is
    // then delivered itself; messages_cut counts both drops.
    EXPECT_EQ(received(r.accept(cab2(10, 9, 0x03, counting(10)))), counting(10));
    EXPECT_EQ(log.count("dropping CAB2 message cut short: 1000 of 3000 bytes"), 1u);
    EXPECT_EQ(r.messages_cut(), 2u);
}

TEST(Cab2Reassembler, ALastFragmentWithNothingAssembledDeliversNothing) {
    cab2_reassembler r;
    // A last fragment with no first fragment since the start delivers nothing, and neither does
    // one that follows a first fragment announcing length 0.
    EXPECT_TRUE(r.accept(cab2(0, 0, 0x02, counting(5))).empty())
        << "no first fragment since the start";
    EXPECT_TRUE(r.accept(cab2(0, 3, 0x01, {})).empty());
    EXPECT_TRUE(r.accept(cab2(0, 3, 0x02, counting(5))).empty()) << "a first fragment of length 0";
    // A message is handed over once: the same last fragment again is not a second copy.
    EXPECT_EQ(received(r.accept(cab2(4, 9, 0x03, counting(4)))), counting(4));
    // Nothing stays assembled after delivery, so the repeated last fragment yields nothing.
    EXPECT_TRUE(r.accept(cab2(4, 9, 0x02, counting(4))).empty());
}

TEST(Cab2Reassembler, TheLongestMessageFitsWhole) {
    cab2_reassembler r;
    const bytes message = counting(65535);
    std::size_t sent = 0;
    bytes out;
    while (sent < message.size()) {
        // 65535 bytes go in fragments of up to 1486: 44 full ones (65384 bytes) and a last one of
        // 151. The first is flagged 0x01 and the last 0x02, and only the last accept returns the
        // message.
        const std::size_t n = std::min<std::size_t>(1486, message.size() - sent);
        const std::uint8_t flags = (sent == 0 ? 0x01 : 0) | (sent + n == message.size() ? 0x02 : 0);
        out = received(r.accept(cab2(65535, 5, flags,
                                     bytes(message.begin() + static_cast<long>(sent),
                                           message.begin() + static_cast<long>(sent + n)))));
        sent += n;
    }
    EXPECT_EQ(out, message);
}

TEST(CabQuery, IsTheTwentyEightBytesOfEachCode) {
    // 28 bytes: broadcast destination, adapter_mac as source, announced length 4, then four code
    // bytes at offsets 24-27.
    EXPECT_EQ(
        received(make_query(query_a, adapter_mac)),
        (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0,    0,    0,    1,    0xCA, 0xB1,
               0xAA, 0xAA, 0x55, 0x55, 4,    0,    0,    0, 0x03, 0x01, 0xAA, 0x1B, 0xA1, 0x44}));
    EXPECT_EQ(received(make_query(query_b, adapter_mac)).back(), 0x00);
    EXPECT_EQ(make_query(query_b, adapter_mac)[24], 0x01);
}

// Form A reply: ten fixed payload bytes, then the serial as 8 little-endian bytes at payload
// offsets 10-17; `length` sets both the payload size and the announced length.
bytes form_a(std::uint64_t serial, std::uint16_t length = 40) {
    bytes payload(length, 0);
    const bytes fixed = {0xAA, 0x0C, 0x28, 0x00, 0x25, 0x00, 0x12, 0x34, 0x9B, 0xA1};
    std::copy(fixed.begin(), fixed.end(), payload.begin());
    for (int i = 0; i < 8; ++i) payload[10 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
    return cab2(length, 0, 0x03, payload);
}

// Form B reply: payload bytes 0 and 1 are set to 1, and up to six serial characters are written
// backwards from offset 20, so "123456" fills offsets 20 down to 15.
bytes form_b(const std::string& serial, std::uint16_t length = 26) {
    bytes payload(length, 0);
    payload[0] = 0x01;
    payload[1] = 0x01;
    for (std::size_t i = 0; i < serial.size() && i < 6; ++i) payload[20 - i] = serial[i];
    return cab2(length, 0, 0x03, payload);
}

// Returns nullopt when read_reply rejects the frame; otherwise it also checks that the reported
// device is the frame's source address.
std::optional<std::string> serial_of(const bytes& frame) {
    const auto reply = read_reply(frame);
    if (!reply) return std::nullopt;
    EXPECT_EQ(reply->device, device_mac) << "the device is the frame's source";
    return reply->serial;
}

TEST(CabReply, BothFormsGiveTheirSerialInUpperCase) {
    // Serials come out in base 36 with digits 0-9 then A-Z: 10 * 36^4 gives "A0000", and
    // 0xFFFFFFFF gives "1Z141Z3".
    EXPECT_EQ(serial_of(form_a(36 * 36 * 36 * 36 * 10)), "A0000");
    EXPECT_EQ(serial_of(form_a(0)), "0");
    EXPECT_EQ(serial_of(form_a(0xFFFFFFFF)), "1Z141Z3");
    EXPECT_EQ(serial_of(form_b("123456")), "123456");
    EXPECT_EQ(serial_of(form_b("ab1")), "AB1") << "ends at the first zero byte";
}

TEST(CabReply, FramesFailingTheChecksAreIgnored) {
    log_capture log;
    // 2^32, one past 32 bits, is rejected and logged; length 39 for form A and length 27 for form
    // B are rejected too.
    EXPECT_EQ(serial_of(form_a(4294967296)), std::nullopt);
    EXPECT_EQ(log.count("invalid serial number returned from device: 4294967296"), 1u);
    EXPECT_EQ(serial_of(form_a(1, 39)), std::nullopt);
    EXPECT_EQ(serial_of(form_b("123456", 27)), std::nullopt);
    bytes unmarked = form_b("123456");
    // Each case below changes one thing: header byte 15, payload byte 1 at frame byte 25, form B
    // payload byte 24 at frame byte 48, or form A fixed byte 9 at frame byte 33. The last case is
    // a 23-byte frame, too short for a header.
    unmarked[15] = 0;
    EXPECT_EQ(serial_of(unmarked), std::nullopt);
    bytes truncated = form_a(1);
    truncated.pop_back();  // L + 24 beyond the frame
    EXPECT_EQ(serial_of(truncated), std::nullopt);
    bytes other_type = form_b("123456");
    other_type[25] = 0x02;
    EXPECT_EQ(serial_of(other_type), std::nullopt);
    bytes form_b_flag = form_b("123456");
    form_b_flag[48] = 1;
    EXPECT_EQ(serial_of(form_b_flag), std::nullopt);
    bytes form_a_mark = form_a(1);
    form_a_mark[33] = 0;
    EXPECT_EQ(serial_of(form_a_mark), std::nullopt);
    EXPECT_EQ(serial_of(bytes(23, 0xAA)), std::nullopt);
}

TEST(CabReply, TheLengthIsCheckedAgainstTheWireAndOnlyWhatAFormReadsMustBeCaptured) {
    // A form A reply longer than the capture keeps of it (128 bytes at a find).
    bytes long_reply = form_a(36 * 36 * 36 * 36 * 10, 200);
    // The wire length is 24 + 200 = 224; the capture keeps 128 bytes, which still holds the serial
    // at frame bytes 34-41.
    const std::size_t wire = long_reply.size();
    long_reply.resize(128);
    ASSERT_TRUE(read_reply(long_reply, wire));
    EXPECT_EQ(read_reply(long_reply, wire)->serial, "A0000");
    EXPECT_FALSE(read_reply(long_reply)) << "as captured, its length points past its end";
    bytes cut_b = form_b("123456");
    // 45 bytes keep frame bytes 0-44, dropping byte 48, which the earlier test shows form B
    // checks.
    cut_b.resize(45);
    EXPECT_FALSE(read_reply(cut_b, 50)) << "cut before the last byte form B reads";
    // The quiet reading an open driver uses tells nothing, and no serial for a number beyond
    // 32 bits.
    log_capture log;
    // The second argument is the wire length, here 64 = 24 + 40; a payload of counting bytes
    // matches neither form.
    EXPECT_EQ(reply_serial(form_a(36 * 36 * 36 * 36 * 10), 64), "A0000");
    EXPECT_EQ(reply_serial(form_a(4294967296), 64), std::nullopt);
    EXPECT_EQ(reply_serial(cab2(26, 0, 0x03, counting(26)), 50), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
}

TEST(CabAdapters, OnlyConnectedWiredAdaptersWithAddressesAreSearched) {
    // The first argument is the adapter's flags and the second says whether it has addresses; only
    // the combinations named in the messages are covered.
    EXPECT_TRUE(is_searched(0x16, true)) << "a veth whose both ends are up";
    EXPECT_TRUE(is_searched(0x30, true)) << "connection status not applicable";
    EXPECT_FALSE(is_searched(0x16, false)) << "no addresses";
    EXPECT_FALSE(is_searched(0x22, true)) << "disconnected";
    EXPECT_FALSE(is_searched(0x37, true)) << "loopback";
    EXPECT_FALSE(is_searched(0x18, true)) << "wireless";
}

}  // namespace
}  // namespace kestd::driver::cab
