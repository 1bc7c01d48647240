/*
 * Parses a device's behaviour and rate and runs a device_player, which plays one device on its own
 * thread. The constructor makes the line non-blocking, creates an eventfd used as the stop signal,
 * and starts run(). run() calls one round of echo, stream or drain at a time until stopping_ is
 * set. Each round waits on both the line and the stop eventfd. A hang-up sends the player to
 * idle(), which sleeps until the stop signal or idle_ms passes. The destructor raises the stop
 * signal and joins the thread. The atomic byte counters can be read from any thread.
 */
#include "device_player.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kest::sim {

namespace {
// Size of buffer_, so the most bytes any single read or write moves.
constexpr std::size_t chunk = 65536;
constexpr int idle_ms = 10;  // how often a device without a reader looks again
}  // namespace

behaviour parse_behaviour(const std::string& name) {
    if (name == "echo") return behaviour::echo;
    if (name == "stream") return behaviour::stream;
    if (name == "silent") return behaviour::silent;
    throw std::invalid_argument("unknown device behaviour '" + name + "' (echo, stream, silent)");
}

const char* behaviour_name(behaviour what) {
    switch (what) {
        case behaviour::echo:
            return "echo";
        case behaviour::stream:
            return "stream";
        case behaviour::silent:
            return "silent";
    }
    return "?";
}

double parse_rate(const std::string& text) {
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        throw std::invalid_argument("bad rate '" + text + "'");
    }
    // Whatever stod did not consume is the suffix. For example, "25M" reads 25 with used = 2, so
    // the suffix is "M" and the rate is 25e6; "1.5k" gives 1500.
    const std::string suffix = text.substr(used);
    if (suffix == "K" || suffix == "k")
        value *= 1e3;
    else if (suffix == "M" || suffix == "m")
        value *= 1e6;
    else if (!suffix.empty())
        throw std::invalid_argument("bad rate '" + text + "'");
    // stod accepts "inf" and "nan", so only this check keeps them out.
    if (!std::isfinite(value) || value < 0 || value > 1e12) {
        throw std::invalid_argument("bad rate '" + text + "'");
    }
    return value;
}

device_player::device_player(int fd, behaviour what, double rate)
    : fd_(fd),
      what_(what),
      rate_(rate),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      buffer_(chunk) {
    // Throwing here, before the thread exists, leaves nothing to join.
    if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Started last, so run() only ever sees fully set-up members.
    thread_ = std::thread([this] { run(); });
}

device_player::~device_player() {
    // Set before signalling, so a round woken by the eventfd sees stopping_ and run() ends. The
    // eventfd is never read, so every later wait() and idle() returns at once.
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
}

// Waits for `events` on the line or for the stop signal; false when stopping.
bool device_player::wait(short events, short& revents) {
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    // A signal interrupting poll only restarts it; any other poll error ends the round.
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) return false;
    }
    revents = fds[0].revents;
    // False once the stop eventfd is readable, even if the line is ready too.
    return !stopping_ && fds[1].revents == 0;
}

// Nobody has the port open (the pty reports a hang-up): look again a little later.
void device_player::idle() {
    pollfd stop{stop_fd_, POLLIN, 0};
    ::poll(&stop, 1, idle_ms);
}

void device_player::run() {
    while (!stopping_) {
        switch (what_) {
            case behaviour::echo:
                echo_some();
                break;
            case behaviour::stream:
                stream_some();
                break;
            case behaviour::silent:
                drain();
                break;
        }
    }
}

void device_player::drain() {
    short revents = 0;
    if (!wait(POLLIN, revents)) return;
    if (revents & (POLLHUP | POLLERR)) return idle();
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) received_ += static_cast<std::uint64_t>(n);
    // A read error other than EAGAIN, such as a pty master's EIO while no one has the port open,
    // backs off instead of spinning.
    if (n < 0 && errno != EAGAIN) idle();
}

void device_player::echo_some() {
    short revents = 0;
    if (!wait(POLLIN, revents)) return;
    if (revents & (POLLHUP | POLLERR)) {
        // A device takes what reached it, whether or not anyone still listens; its answer to a
        // line nobody has open is lost, as it would be on a real one.
        if (revents & POLLIN) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n > 0) received_ += static_cast<std::uint64_t>(n);
        }
        return idle();
    }
    std::vector<char>& buffer = buffer_;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n <= 0) {
        if (n < 0 && errno != EAGAIN) idle();
        return;
    }
    received_ += static_cast<std::uint64_t>(n);
    // Writes can be partial, so the loop resends the rest until done, stopping, or the line fails.
    for (ssize_t done = 0; done < n && !stopping_;) {
        const ssize_t w = ::write(fd_, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w > 0) {
            done += w;
            sent_ += static_cast<std::uint64_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            // The line is full: wait until it takes more, giving up on stop or hang-up.
            if (!wait(POLLOUT, revents) || (revents & (POLLHUP | POLLERR))) return;
        } else {
            return;  // the port was closed; what is left is lost with it
        }
    }
}

void device_player::stream_some() {
    using clock = std::chrono::steady_clock;
    std::vector<char>& buffer = buffer_;
    short revents = 0;
    if (!wait(POLLOUT | POLLIN, revents)) return;
    if (revents & (POLLHUP | POLLERR)) return idle();
    if (revents & POLLIN) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) received_ += static_cast<std::uint64_t>(n);
    }
    if (!(revents & POLLOUT)) return;
    // Starting the pattern at the count already sent keeps the stream continuous across partial
    // writes. For example, position 300 makes the first byte 300 % 251 = 49.
    const std::uint64_t position = sent_.load();
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<char>((position + i) % 251);
    }
    const ssize_t n = ::write(fd_, buffer.data(), buffer.size());
    if (n <= 0) return;
    sent_ += static_cast<std::uint64_t>(n);
    if (rate_ > 0) {
        // Pace without catching up in bursts after a stall.
        const auto now = clock::now();
        // After a stall the schedule restarts from now instead of sending fast to catch up.
        if (paced_until_ < now) paced_until_ = now;
        // For example, at rate 1e6, a full 65536-byte write moves the deadline about 65.5 ms
        // ahead.
        paced_until_ += std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / rate_));
        pollfd stop{stop_fd_, POLLIN, 0};
        const auto wait_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(paced_until_ - now).count();
        // Sleeping in poll on the stop eventfd lets the destructor cut the pause short. The cast
        // truncates, so waits under 1 ms are skipped.
        if (wait_ms > 0) ::poll(&stop, 1, static_cast<int>(wait_ms));
    }
}

}  // namespace kest::sim
