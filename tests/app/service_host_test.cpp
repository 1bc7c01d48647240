// kestd under a service manager: the notify protocol as systemd speaks it, seen from the
// manager's side of the socket, and the service callbacks' shutdown from another thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "app/service_landing.hpp"
#include "support/fake_transport.hpp"
#include "support/kestd_server.hpp"
#include "support/log_capture.hpp"
#include "support/private_network.hpp"

namespace kestd::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The manager's end of the notify protocol: a unix datagram socket kestd is pointed at.
class notify_listener {
public:
    // The path depends only on the process id, so one process can hold one listener at a time; the
    // first test's loop destroys each listener before making the next.
    notify_listener()
        : path_(fs::temp_directory_path() / ("kestd-notify-" + std::to_string(::getpid()))) {
        // A socket file left at this path by an earlier process with the same id would make bind
        // fail, so it goes first.
        fs::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most size-1 bytes into the zeroed address keeps the last byte a terminator; a
        // longer temp path would be cut short.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        // A failed socket() is reported through this same branch, with errno from whichever call
        // failed.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
        }
    }
    ~notify_listener() {
        ::close(fd_);
        // Unlinking matters because closing the descriptor leaves the socket file in the temp
        // directory.
        fs::remove(path_);
    }

    std::string path() const { return path_.string(); }

    // The next message, or nothing within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s) {
        pollfd wanted{fd_, POLLIN, 0};
        // poll gives 1 only when this one descriptor is readable; a timeout (0) and an error (-1)
        // both end in nullopt.
        if (::poll(&wanted, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[4096];
        // A datagram longer than the buffer is cut to its first 4096 bytes.
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        if (size < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(size));
    }

    // Messages until one contains `text` (returned last), or what came before a timeout.
    std::vector<std::string> receive_until(std::string_view text,
                                           std::chrono::milliseconds timeout = 10s) {
        std::vector<std::string> seen;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The clamp keeps the poll timeout positive: if the deadline passes between the loop
            // test and this subtraction, left comes out as, say, -3ms, and poll would take a
            // negative timeout as wait forever.
            auto message = receive(std::max(left, 1ms));
            // On a timeout the loop ends with what arrived so far, so callers check `contains`
            // rather than trusting the last element.
            if (!message) break;
            seen.push_back(*message);
            if (message->find(text) != std::string::npos) break;
        }
        return seen;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

bool contains(const std::vector<std::string>& messages, std::string_view text) {
    // A substring test, so "READY=1" is found even inside a datagram that carries several
    // NAME=value assignments.
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// kestd as a service, started with `environment` (NAME=value) and no manager settings of
// the test run's own.
child_process start_service(const std::vector<std::string>& environment) {
    // env -u removes any notify settings this test inherited from its own manager, so only the
    // NAME=value entries given here reach kestd.
    std::vector<std::string> argv = {"env",           "-u", "NOTIFY_SOCKET", "-u",
                                     "WATCHDOG_USEC", "-u", "WATCHDOG_PID"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(kestd_binary());
    // All three drivers that are on by default are turned off, and TCP is off unless --tcp is
    // given, so the service opens no device.
    argv.insert(argv.end(), {"--service", "--no-serial-port", "--no-dxx", "--no-cab"});
    return child_process(argv);
}

// Whether the landing answers before `limit`, asking again until it does.
bool answers_within(child_process& service, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A zero wait only checks whether the process has ended; a service that exited can never
        // answer, so the loop gives up at once.
        if (service.wait(0ms)) return false;
        // Each try waits at most 50ms, so a landing that binds late is asked again about every
        // 50ms until `limit` runs out.
        if (ask_landing("2 version", 50ms) == "2") return true;
    }
    return false;
}

std::size_t position(const std::string& log, std::string_view text) {
    const auto at = log.find(text);
    // A missing text fails the test here and returns npos, the largest size_t, so the caller's
    // comparisons still run.
    EXPECT_NE(at, std::string::npos) << "no \"" << text << "\" in\n" << log;
    return at;
}

TEST(ServiceHost, TellsTheManagerOnlyWhenServingAndStopsCleanlyOnEitherSignal) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    for (const auto& [signal_number, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        // Built inside the loop so each signal gets a fresh socket, and the pid-based path is free
        // again for the next pass.
        notify_listener manager;
        child_process service = start_service({"NOTIFY_SOCKET=" + manager.path()});
        // Everything sent up to and including READY=1 is kept, so the STATUS check below proves
        // the status came no later than readiness.
        const auto before_ready = manager.receive_until("READY=1");
        ASSERT_TRUE(contains(before_ready, "READY=1")) << service.stderr_text();
        // One try, no retry: a landing not yet bound would lose this request.
        EXPECT_EQ(ask_landing("2 version", 2s), "2") << "ready before the landing answers";
        EXPECT_TRUE(contains(before_ready, "STATUS=serving on 127.0.0.1:26741"));
        // Long enough for a watchdog's pings, had one been set up without being asked for.
        std::this_thread::sleep_for(500ms);

        service.signal(signal_number);
        // Only the messages sent after the signal, ending with the one that contains STOPPING=1.
        const auto after_ready = manager.receive_until("STOPPING=1");
        EXPECT_TRUE(contains(after_ready, "STOPPING=1"));
        EXPECT_FALSE(contains(before_ready, "WATCHDOG=1") || contains(after_ready, "WATCHDOG=1"))
            << "no watchdog was asked for";
        EXPECT_EQ(service.wait(), 0);
        const std::string log = service.stderr_text();
        const std::string requested = std::string("[service] ") + name + ", stop requested";
        // The log must show startup, then the signal by name, then the stop, and only then the
        // landing's receive ending with an error, the order in which shutdown unwinds.
        EXPECT_LT(position(log, "[main] service starting"), position(log, requested));
        EXPECT_LT(position(log, requested), position(log, "[main] service stopping"));
        EXPECT_LT(position(log, "[main] service stopping"),
                  position(log, "[landing] receive error"));
        EXPECT_EQ(log.find("no service manager listening"), std::string::npos);
        // The process has already exited, so anything it sent would be queued by now; a datagram
        // arriving within 300ms would mean something was sent after STOPPING=1.
        EXPECT_EQ(manager.receive(300ms), std::nullopt) << "nothing after the stop";
    }
}

TEST(ServiceHost, WithoutAManagerItServesAsAConsoleProgram) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    for (const int signal_number : {SIGTERM, SIGINT}) {
        // No NOTIFY_SOCKET at all, and the inherited one is stripped by start_service, so kestd
        // finds no manager.
        child_process service = start_service({});
        // With no READY=1 to wait for, readiness is found by asking the landing.
        ASSERT_TRUE(answers_within(service, 10s)) << service.stderr_text();
        service.signal(signal_number);
        EXPECT_EQ(service.wait(), 0);
        const std::string log = service.stderr_text();
        // Exactly one line each: the missing manager is reported once, not on every notify
        // attempt.
        EXPECT_EQ(lines_with(log, "no service manager listening").size(), 1u) << log;
        EXPECT_EQ(lines_with(log, "service stopping").size(), 1u) << log;
    }
}

TEST(ServiceHost, TheWatchdogHearsFromTheLoopAtHalfItsInterval) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    notify_listener manager;
    // Two seconds: sanitizer builds keep up with a ping a second easily.
    child_process service =
        start_service({"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=2000000"});
    ASSERT_TRUE(contains(manager.receive_until("READY=1"), "READY=1"));
    // Timing starts at READY=1, so pings sent before it are not counted.
    const auto start = std::chrono::steady_clock::now();
    int pings = 0;
    while (pings < 3) {
        const auto message = manager.receive(3s);
        ASSERT_TRUE(message) << "a ping missing after " << pings;
        // Only an exact "WATCHDOG=1" datagram counts; STATUS and other messages are skipped,
        // though each must still come within 3 s.
        if (*message == "WATCHDOG=1") ++pings;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The first goes at once, the next two a second apart each.
    EXPECT_GE(elapsed, 1500ms);
    // At the full 2 s interval the second and third pings would need at least 4 s, reaching this
    // bound.
    EXPECT_LT(elapsed, 4s) << "pings come at half the interval, not the whole";
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << "the watchdog timer must not keep the loop alive";
}

TEST(ServiceHost, ALandingThatCannotBindFailsTheServiceAndTellsTheManager) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    boost::asio::io_context io;
    boost::asio::ip::udp::socket holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 26741});
    notify_listener manager;
    child_process service = start_service({"NOTIFY_SOCKET=" + manager.path()});
    const auto messages = manager.receive_until("STOPPING=1");
    // The landing never served, so the manager must never have been told it was ready.
    EXPECT_FALSE(contains(messages, "READY=1"));
    EXPECT_TRUE(contains(messages, "STOPPING=1"));
    EXPECT_TRUE(contains(messages, "STATUS=failed"));
    // A failure exit, so the manager's restart-on-failure applies.
    EXPECT_EQ(service.wait(), 255);
    const std::string log = service.stderr_text();
    // The bind failure is logged as fatal before the service reports that the server ended without
    // being asked to stop.
    EXPECT_LT(position(log, "[fatal] [main] exception in landing: bind"),
              position(log, "[error] [service] server ended without a stop request"));
}

// The callbacks themselves, as the host calls them from two threads.
TEST(ServiceLanding, AStopFromAnotherThreadEndsTheServing) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    log_capture log;
    fake_transport transport("AB12CD");
    service_landing server(transport.transports());
    // start() blocks until a stop, so it runs on its own thread; `serving` is declared after
    // `server`, so it is destroyed first, and an async future's destructor waits for the thread,
    // which keeps `server` alive while start() still runs.
    auto serving = std::async(std::launch::async, [&] { server.start(); });
    ASSERT_TRUE(log.wait_for("service starting"));
    while (ask_landing("2 version", 50ms) != "2") {
        // A start() that returned would mean the landing gave up, and waiting on would hang the
        // loop.
        ASSERT_EQ(serving.wait_for(0s), std::future_status::timeout) << "start() gave up";
    }
    // rfind at position 0 is a prefix test; value_or("") turns no reply into a mismatch.
    EXPECT_EQ(ask_landing("2 find").value_or("").rfind("AB12CD 127.0.0.1 ", 0), 0u);
    // Called from the test thread while start() runs on the async one, as the host does.
    server.stop();
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(log.wait_for("[landing] receive error"));
    // Released before start() returns, which is when the manager hears "stopped".
    EXPECT_EQ(log.count("[device] device destroyed"), 1u);
}

TEST(ServiceLanding, AStopBeforeTheLandingExistsIsNotLost) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    log_capture log;
    fake_transport transport("AB12CD");
    service_landing server(transport.transports());
    // The stop comes before start() has made the landing, so start() has to see it once it begins.
    server.stop();
    auto serving = std::async(std::launch::async, [&] { server.start(); });
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready) << "served on after the stop";
    // A landing made after the stop must never answer, so even a short wait gets no reply.
    EXPECT_EQ(ask_landing("2 version", 200ms), std::nullopt);
}

}  // namespace
}  // namespace kestd::test
