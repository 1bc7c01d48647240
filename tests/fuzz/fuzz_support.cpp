#include "fuzz/fuzz_support.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestd::fuzz {

namespace {

namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

// Synchronized feeding with a consume that ignores its arguments: the frontend's formatter still
// runs on every record, and its output is dropped.
class null_backend : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view&, const string_type&) {}
};

// Reads errno when called, so it must come straight after the failing system call, before anything
// else can overwrite errno.
[[noreturn]] void fail_errno(const char* what) {
    fail(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

void discard_log() {
    auto sink = boost::make_shared<sinks::synchronous_sink<null_backend>>();
    // The formatter reads the Severity and Channel attributes and the message, so all three go
    // through the formatting code for each record.
    sink->set_formatter(expr::stream
                        << "[" << expr::attr<boost::log::trivial::severity_level>("Severity")
                        << "] [" << expr::attr<std::string>("Channel") << "] " << expr::smessage);
    boost::log::core::get()->add_sink(sink);
}

void silence_log() { boost::log::core::get()->set_logging_enabled(false); }

void fail(const std::string& message) {
    std::fprintf(stderr, "fuzz: %s\n", message.c_str());
    // Flushed before abort so the message is written out before the process ends.
    std::fflush(stderr);
    std::abort();
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Port and address both go into network byte order; a port of 0 lets bind choose a free port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

udp_peer::udp_peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail_errno("socket");
    const sockaddr_in any_port = loopback(0);
    // Binding gives the socket a fixed source address, so every datagram it sends carries the same
    // port and replies come back to this socket.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0) {
        fail_errno("bind");
    }
}

udp_peer::~udp_peer() { ::close(fd_); }

void udp_peer::send_to(const sockaddr_in& to, const void* data, std::size_t size) const {
    ssize_t sent;
    while ((sent = ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to),
                            sizeof to)) < 0 &&
           errno == EINTR) {
    }
    // Any result other than the full size, including -1, ends the run through fail.
    if (sent != static_cast<ssize_t>(size)) fail_errno("sendto");
}

std::optional<std::string> udp_peer::receive(std::chrono::milliseconds timeout) const {
    // libFuzzer's timeout alarm interrupts the wait every second.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed on each pass, so a poll interrupted by EINTR resumes with only the time that
        // is left; the clamp at 0 turns a passed deadline into a check that does not wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready > 0) break;
        if (ready == 0) return std::nullopt;
        if (errno != EINTR) fail_errno("poll");
    }
    // Large enough for any UDP datagram. It is thread_local so peers on different threads never
    // share it, and its bytes are copied into the returned string before return.
    static thread_local char buffer[65536];
    ssize_t got;
    while ((got = ::recv(fd_, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) fail_errno("recv");
    return std::string(buffer, static_cast<std::size_t>(got));
}

std::vector<std::string> udp_peer::drain() const {
    std::vector<std::string> all;
    // With a zero timeout each receive only checks, so the loop stops at the first moment no
    // datagram is queued.
    while (auto datagram = receive(std::chrono::milliseconds(0)))
        all.push_back(std::move(*datagram));
    return all;
}

std::vector<std::string_view> split_input(const std::uint8_t* data, std::size_t size,
                                          char separator) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // A length of npos takes the rest of the text. For example, "a,,b" split on ',' gives "a",
        // "" and "b"; an empty input gives one empty part; a trailing separator gives a trailing
        // empty part.
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace kestd::fuzz
