// The device RPC dispatcher: each input is one datagram to a real device session's RPC
// endpoint; the device is a fake transport's socket pair, so "open" finds and opens it. The
// session handles one request at a time and answers in order, so a load from a second
// socket after every input proves the input was handled and the session still serves.
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "device/device.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/fake_transport.hpp"
#include "support/private_network.hpp"

namespace {

using namespace std::chrono_literals;
using kestd::fuzz::check;

constexpr std::size_t max_datagram = 65507;

struct harness {
    kestd::test::fake_transport transport{"A00001"};
    kestd::device session{"A00001", transport.transports()};
    kestd::fuzz::udp_peer input;
    kestd::fuzz::udp_peer probe;
    const sockaddr_in to = kestd::fuzz::loopback(session.rpc_endpoint().port());
};

harness* h = nullptr;

std::vector<std::string_view> tokens_of(std::string_view text) {
    std::vector<std::string_view> tokens;
    for (;;) {
        const auto blank = text.find(' ');
        tokens.push_back(text.substr(0, blank));
        if (blank == std::string_view::npos) return tokens;
        text.remove_prefix(blank + 1);
    }
}

bool is_zero_or_one(const std::string& r) { return r == "0" || r == "1"; }

// "127.0.0.1 PORT" with a port of 1 to 65535.
bool is_listener(const std::string& r) {
    constexpr std::string_view address = "127.0.0.1 ";
    if (!r.starts_with(address) || r.size() == address.size() || r.size() > address.size() + 5) {
        return false;
    }
    const std::string port = r.substr(address.size());
    if (port.find_first_not_of("0123456789") != std::string::npos || port[0] == '0') return false;
    return std::stoul(port) <= 65535;
}

// The replies the protocol allows for one request: none for an empty datagram or an unknown
// command, otherwise exactly one of the command's answers. Nothing is ever attached, so no
// "close" can find its client.
void check_replies(std::string_view datagram, const std::vector<std::string>& replies) {
    if (datagram.empty()) {
        check(replies.empty(), "an empty datagram was answered");
        return;
    }
    const auto tokens = tokens_of(datagram.substr(0, kestd::device::rpc_buffer_size));
    const std::size_t n = tokens.size();
    const std::string_view command = n < 2 ? std::string_view() : tokens[1];
    const bool known = n < 2 || command == "open" || command == "close" || command == "lock" ||
                       command == "unlock" || command == "load" || command == "store";
    if (!known) {
        check(replies.empty(), "an unknown command was answered");
        return;
    }
    check(replies.size() == 1, "a request was not answered exactly once");
    const std::string& r = replies.front();
    if (n < 2) return check(r == "0", "a request without a command was not refused");
    if (command == "open") return check(r == "0" || is_listener(r), "a malformed open reply");
    if (command == "close") return check(r == "0", "a close found a client nobody attached");
    if (command == "lock" || command == "store") {
        if (n < 4) return check(r == "0", "a request missing an argument was not refused");
        return check(is_zero_or_one(r), "a lock or store reply other than 0 or 1");
    }
    if (n < 3) return check(r == "0", "a request missing an argument was not refused");
    if (command == "unlock") return check(is_zero_or_one(r), "an unlock reply other than 0 or 1");
    // A loaded value was stored from one token.
    check(r.find(' ') == std::string::npos, "a loaded value holds a blank");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Only ports of the system's choice are bound, so a private network is welcome, not needed.
    (void)kestd::test::enter_private_network();
    kestd::fuzz::discard_log();
    h = new harness;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    size = std::min(size, max_datagram);
    h->input.send_to(h->to, data, size);
    h->probe.send_to(h->to, "2 load probe");
    check(h->probe.receive(10s).has_value(), "the device session stopped answering");
    check_replies({reinterpret_cast<const char*>(data), size}, h->input.drain());
    // The device's ends of the opens: closing them fails the driver's read, so the session
    // closes the device (and clears its locks and values) as after an unplug.
    for (int fd; (fd = h->transport.take_device_end(0ms)) >= 0;) ::close(fd);
    return 0;
}
