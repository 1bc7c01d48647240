#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the fuzz targets share: a log that formats every record and keeps none, a loopback
// UDP peer, and a way to stop with a message libFuzzer reports as a finding.
namespace kestd::fuzz {

// Every record is formatted, so the code that writes untrusted text into the log runs,
// and nothing reaches the terminal. Call once, before the first record.
void discard_log();
// No records at all, for targets whose log lines carry only numbers: formatting them would
// cost more than the parsing under test.
void silence_log();

// Prints "fuzz: " and the message, then aborts (libFuzzer saves the input).
[[noreturn]] void fail(const std::string& message);

// Stops the process at once unless the condition holds.
inline void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

// A blocking UDP socket bound to 127.0.0.1 with a port of the system's choice.
class udp_peer {
public:
    udp_peer();
    ~udp_peer();
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    void send_to(const sockaddr_in& to, const void* data, std::size_t size) const;
    void send_to(const sockaddr_in& to, std::string_view text) const {
        send_to(to, text.data(), text.size());
    }
    // The next datagram, or nothing when none comes within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout) const;
    // Every datagram already waiting.
    std::vector<std::string> drain() const;

private:
    int fd_ = -1;
};

sockaddr_in loopback(std::uint16_t port);

// The parts of a fuzz input: the bytes between `separator` bytes.
std::vector<std::string_view> split_input(const std::uint8_t* data, std::size_t size,
                                          char separator);

}  // namespace kestd::fuzz
