// CAB discovery replies: any frame captured on an adapter reaches the checks. What they
// accept names the frame's sender and a serial of the form's shape; and the simulator's
// replies of both forms, padded as an adapter pads them or not, read back to their serial.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cab_frames.hpp"
#include "driver/cab/discovery_frames.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using kestd::fuzz::check;
namespace cab = kestd::driver::cab;
namespace sim = kest::sim::cab;

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::optional<cab::discovery_reply> read(const std::vector<std::uint8_t>& frame) {
    return cab::read_reply(std::span<const std::uint8_t>(frame));
}

void round_trip(const std::uint8_t* data, std::size_t size) {
    if (size < 20) return;
    sim::mac_address to, from;
    std::copy_n(data, 6, to.begin());
    std::copy_n(data + 6, 6, from.begin());
    std::uint64_t number = 0;
    for (int i = 0; i < 8; ++i) number = number << 8 | data[12 + i];

    for (const std::size_t padded : {std::size_t{0}, sim::ethernet_minimum}) {
        std::vector<std::uint8_t> frame(std::max(sim::reply_a_size, padded));
        sim::write_reply_a(frame.data(), to, from, number);
        const auto a = read(frame);
        if (number > 0xFFFFFFFFu) {
            check(!a, "a form A number beyond 32 bits was accepted");
        } else {
            check(a && a->serial == sim::base36(number), "a form A reply read back wrong");
            check(std::equal(from.begin(), from.end(), a->device.begin()),
                  "a reply read back to another sender");
        }

        // Form B carries up to six characters, ended early by a zero byte.
        std::string serial(reinterpret_cast<const char*>(data + 12),
                           std::min<std::size_t>(6, size - 12));
        serial = serial.substr(0, serial.find('\0'));
        frame.assign(std::max(sim::reply_b_size, padded), 0);
        sim::write_reply_b(frame.data(), to, from, serial);
        const auto b = read(frame);
        if (serial.empty()) {
            check(!b || b->serial.empty(), "an empty form B serial read back as text");
        } else {
            check(b && b->serial == upper(serial), "a form B reply read back wrong");
        }
    }
    // The base-36 text goes both ways.
    check(sim::parse_base36(cab::to_base36(number)) == number, "base 36 does not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestd::fuzz::discard_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reply = cab::read_reply({data, size});
    if (reply) {
        check(size >= 24 + 26, "a reply shorter than either form was accepted");
        check(std::equal(reply->device.begin(), reply->device.end(), data + 6),
              "the device's address is not the frame's source");
        check(reply->serial == upper(reply->serial), "a serial not in upper case");
        check(reply->serial.size() <= 7, "a serial longer than either form carries");
    }
    round_trip(data, size);
    return 0;
}
