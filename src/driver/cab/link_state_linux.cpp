/*
 * Answers link_state's questions on Linux with one interface ioctl per question, each on a socket
 * opened and closed for it.
 */
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "driver/cab/link_state.hpp"

namespace kestd::driver::cab {

namespace {

std::optional<ifreq> ask(const std::string& capture_name, unsigned long request_code) {
    // IFNAMSIZ counts the terminating zero, which the zeroed request below supplies, so the name
    // must be strictly shorter.
    if (capture_name.size() >= IFNAMSIZ) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    ifreq request{};
    std::memcpy(request.ifr_name, capture_name.data(), capture_name.size());
    // The socket is closed before the result is looked at, so no path leaves it open.
    const bool asked = ::ioctl(fd, request_code, &request) == 0;
    ::close(fd);
    if (!asked) return std::nullopt;
    return request;
}

}  // namespace

// IFF_RUNNING is the carrier: a pulled cable, or `ip link set IF down`, clears it.
std::optional<bool> link_up(const std::string& capture_name) {
    const auto flags = ask(capture_name, SIOCGIFFLAGS);
    if (!flags) return std::nullopt;
    // An interface that is up but has no carrier still reads as down.
    return (flags->ifr_flags & IFF_UP) != 0 && (flags->ifr_flags & IFF_RUNNING) != 0;
}

std::optional<int> link_mtu(const std::string& capture_name) {
    const auto mtu = ask(capture_name, SIOCGIFMTU);
    if (!mtu || mtu->ifr_mtu <= 0) return std::nullopt;
    return mtu->ifr_mtu;
}

}  // namespace kestd::driver::cab
