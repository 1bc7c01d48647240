// The landing's request path, end to end: each input is one datagram to the real landing on
// its fixed port, whose discovery finds one device of a fake transport. A version request
// from a second socket follows every input and must be answered, which proves the input was
// handled in full and the landing still serves. The input's own replies are checked against
// the request grammar.
#include "landing/landing.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "libkest/device_list.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/fake_transport.hpp"
#include "support/private_network.hpp"

namespace {

using namespace std::chrono_literals;
using kestd::landing;

constexpr const char* serial = "A00001";
// The longest UDP payload over IPv4.
constexpr std::size_t max_datagram = 65507;

struct harness {
    kestd::test::fake_transport transport{serial};
    landing server{transport.transports()};
    std::thread loop;
    kestd::fuzz::udp_peer input;
    kestd::fuzz::udp_peer probe;
    const sockaddr_in to = kestd::fuzz::loopback(landing::port);

    harness() {
        server.queue_read();
        loop = std::thread([this] { server.event_loop().run(); });
    }
};

// Never destroyed: libFuzzer ends the process with the landing still serving.
harness* h = nullptr;

// What the landing must answer at once: "0" for another API version, "2" for the version
// request, nothing for too few tokens or another command. A find is answered later.
std::optional<std::string> immediate_reply(std::string_view datagram) {
    datagram = datagram.substr(0, landing::buffer_size - 1);  // the rest is cut off
    datagram = datagram.substr(0, datagram.find('\0'));
    const auto blank = datagram.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view version = datagram.substr(0, blank);
    std::string_view command = datagram.substr(blank + 1);
    command = command.substr(0, command.find(' '));
    if (version != "2") return "0";
    if (command == "version") return "2";
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The landing's port is fixed; it must never meet a server running on this machine.
    if (const std::string why = kestd::test::enter_private_network(); !why.empty()) {
        std::fprintf(stderr,
                     "fuzz_landing: cannot enter a private network namespace (%s); it needs "
                     "root and network namespaces\n",
                     why.c_str());
        std::exit(1);
    }
    kestd::fuzz::discard_log();
    h = new harness;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestd::fuzz::check;
    size = std::min(size, max_datagram);
    h->input.send_to(h->to, data, size);
    h->probe.send_to(h->to, "2 version");
    const auto answer = h->probe.receive(10s);
    check(answer.has_value(), "the landing stopped answering version requests");
    check(*answer == "2", "the landing answered a version request with something else");

    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto expected = immediate_reply(datagram);
    std::size_t immediate = 0;
    for (const std::string& reply : h->input.drain()) {
        if (reply == "0" || reply == "2") {
            check(expected && reply == *expected, "a reply the request grammar does not give");
            ++immediate;
            continue;
        }
        // A find's answer, to this input or an earlier one: the device list.
        try {
            for (const auto& entry : kest::parse_device_list(reply)) {
                check(entry.serial == serial, "the device list names a device never found");
                check(entry.rpc.address().to_string() == "127.0.0.1",
                      "a device's RPC endpoint is not on the loopback address");
            }
        } catch (const std::runtime_error&) {
            kestd::fuzz::fail("a reply that is neither \"0\", \"2\" nor a device list");
        }
    }
    check(immediate == (expected ? 1u : 0u), "the landing did not answer exactly as promised");
    return 0;
}
