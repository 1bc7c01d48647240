// CAB2 reassembly: each input is a sequence of captured frames, each one written as a
// two-byte little-endian length and then its bytes. Every frame's outcome is compared with a
// plain restatement of the rule: a first fragment starts a message of the length it names,
// later fragments must carry its sequence number, payload beyond what the message lacks is
// padding, and a last fragment hands over what was assembled, once. So nothing beyond the
// message length is ever delivered. Then the input's bytes, cut into fragments, must come
// back as one message.
#include <algorithm>
#include <span>
#include <vector>

#include "driver/cab/cab2_reassembler.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using kestd::fuzz::check;

constexpr std::size_t header = 24;

struct model {
    std::vector<std::uint8_t> assembled;
    std::size_t length = 0;
    std::uint16_t sequence = 0;

    // What the frame delivers: nothing, or the message.
    std::vector<std::uint8_t> accept(std::span<const std::uint8_t> f) {
        if (f.size() < header) return {};
        const std::uint8_t flags = f[22];
        const std::uint16_t number = static_cast<std::uint16_t>(f[20] | f[21] << 8);
        if (flags & 0x01) {
            length = static_cast<std::size_t>(f[18] | f[19] << 8);
            sequence = number;
            assembled.clear();
        } else if (number != sequence) {
            return {};
        }
        const std::size_t lacking = length - assembled.size();
        const auto payload = f.subspan(header);
        assembled.insert(assembled.end(), payload.begin(),
                         payload.begin() + static_cast<long>(std::min(payload.size(), lacking)));
        if (!(flags & 0x02)) return {};
        // A message that ends short lost a fragment: dropped, never glued.
        if (assembled.size() < length) {
            assembled.clear();
            length = 0;
            return {};
        }
        if (assembled.empty()) return {};
        std::vector<std::uint8_t> message;
        message.swap(assembled);
        length = 0;
        return message;
    }
};

std::vector<std::uint8_t> frame(std::uint16_t length, std::uint16_t sequence, std::uint8_t flags,
                                std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> f(header, 0);
    f[12] = 0xCA;
    f[13] = 0xB2;
    f[14] = f[15] = 0xAA;
    f[16] = f[17] = 0x55;
    f[18] = static_cast<std::uint8_t>(length);
    f[19] = static_cast<std::uint8_t>(length >> 8);
    f[20] = static_cast<std::uint8_t>(sequence);
    f[21] = static_cast<std::uint8_t>(sequence >> 8);
    f[22] = flags;
    f.insert(f.end(), payload.begin(), payload.end());
    if (f.size() < 60) f.resize(60, 0);  // an adapter pads short frames
    return f;
}

// The input as one message in fragments of 36 to 1311 bytes as data[0] says, the last one
// padded when short. CAB2 frames carry no payload length of their own, so only a message's
// last fragment may be shorter than an unpadded frame's 36 bytes.
void round_trip(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return;
    const std::size_t piece = 36 + 5 * std::size_t{data[0]};
    const std::span<const std::uint8_t> message(data + 1, std::min<std::size_t>(size - 1, 65535));
    const auto sequence = static_cast<std::uint16_t>(size);
    // A first fragment sets the whole state, so one reassembler serves every input here.
    static kestd::driver::cab::cab2_reassembler reassembler;
    for (std::size_t at = 0; at < message.size(); at += piece) {
        const std::size_t n = std::min(piece, message.size() - at);
        std::uint8_t flags = 0;
        if (at == 0) flags |= 0x01;
        if (at + n == message.size()) flags |= 0x02;
        const auto f = frame(static_cast<std::uint16_t>(message.size()), sequence, flags,
                             message.subspan(at, n));
        const auto delivered = reassembler.accept(f);
        if (!(flags & 0x02)) {
            check(delivered.empty(), "a message was delivered before its last fragment");
        } else {
            check(std::equal(delivered.begin(), delivered.end(), message.begin(), message.end()),
                  "a fragmented message came back changed");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestd::fuzz::silence_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestd::driver::cab::cab2_reassembler reassembler;
    model expected;
    std::size_t last_first_length = 0;
    for (std::size_t at = 0; at + 2 <= size;) {
        const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        // A copy of exactly the frame's bytes, so a read past its end is caught.
        const std::vector<std::uint8_t> f(data + at + 2, data + at + 2 + n);
        at += 2 + n;
        if (f.size() >= header && (f[22] & 0x01)) last_first_length = f[18] | f[19] << 8;
        const auto delivered = reassembler.accept(f);
        const auto wanted = expected.accept(f);
        check(delivered.size() <= last_first_length, "more delivered than the message length");
        check(std::equal(delivered.begin(), delivered.end(), wanted.begin(), wanted.end()),
              "a frame's outcome differs from the reassembly rule");
    }
    round_trip(data, size);
    return 0;
}
