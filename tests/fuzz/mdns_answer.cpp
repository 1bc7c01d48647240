// Multicast DNS answers: any datagram from the network reaches the parser. What it accepts
// must carry a valid serial where the answer's instance label stands; and every answer the
// simulator writes, in the devices' layout and in a general-purpose responder's, must be read
// back to the serial, port and address it was built from.
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <string>

#include "driver/is_valid_serial.hpp"
#include "driver/tcp/discovery_message.hpp"
#include "fuzz/fuzz_support.hpp"
#include "tcp_responder.hpp"

namespace {

using kestd::fuzz::check;
namespace tcp = kestd::driver::tcp;

struct parsed {
    bool accepted;
    std::string serial;
    boost::asio::ip::tcp::endpoint endpoint;
};

parsed parse(const std::uint8_t* data, std::size_t size) {
    parsed p{false, {}, {boost::asio::ip::address_v4::any(), 0}};
    p.accepted = tcp::parse_discovery_response(data, size, p.serial, p.endpoint);
    return p;
}

// The simulator's answers for a serial, port and address taken from the input.
void round_trip(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return;
    const std::string serial(reinterpret_cast<const char*>(data), 6);
    if (!kestd::driver::is_valid_serial(serial)) return;
    const auto port = static_cast<std::uint16_t>(data[6] << 8 | data[7]);
    std::uint32_t address = 0;
    for (int i = 8; i < 12; ++i) address = address << 8 | data[i];

    for (const auto layout : {kest::sim::answer_layout::device, kest::sim::answer_layout::full}) {
        const auto answer = kest::sim::build_answer(layout, serial, port, address);
        const parsed p = parse(answer.data(), answer.size());
        check(p.accepted, "a simulator answer was refused");
        check(p.serial == serial, "a simulator answer read back to another serial");
        check(p.endpoint.port() == port, "a simulator answer read back to another port");
        check(p.endpoint.address().to_v4().to_uint() == address,
              "a simulator answer read back to another address");
    }
    const auto broken =
        kest::sim::build_answer(kest::sim::answer_layout::malformed, serial, port, address);
    check(!parse(broken.data(), broken.size()).accepted,
          "an answer missing an announced record was accepted");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestd::fuzz::discard_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const parsed p = parse(data, size);
    if (p.accepted) {
        check(size >= tcp::min_response_size, "an answer shorter than the minimum was accepted");
        check(p.serial.size() == tcp::serial_label_size &&
                  std::memcmp(p.serial.data(), data + 42, p.serial.size()) == 0,
              "the serial is not the answer's instance label");
        check(kestd::driver::is_valid_serial(p.serial), "an invalid serial was accepted");
    }
    round_trip(data, size);
    return 0;
}
