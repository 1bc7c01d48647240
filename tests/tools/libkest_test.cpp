// The client library's C interface end to end: a real kestd with simulated serial devices,
// a scripted stand-in for the replies kestd never gives, and the example programs.
#include <gtest/gtest.h>
#include <kest/kest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/kestd_server.hpp"
#include "support/private_network.hpp"
#include "support/scripted_kestd.hpp"
#include "support/stream_checks.hpp"

namespace kestd::test {
namespace {

using namespace std::chrono_literals;

// Handles that end with the test.
struct handles {
    // Each test builds its own handles, so the device list and the client are freed however the
    // test exits, including through a failed ASSERT.
    handles() { kest_client_new(&client); }
    // The list is freed before the client that produced it.
    ~handles() {
        kest_device_list_free(list);
        kest_client_free(client);
    }
    kest_client* client = nullptr;
    kest_device_list* list = nullptr;
};

// Loops because recv may hand back fewer bytes than asked. It stops early on end of stream or an
// error, and the string is shrunk to what arrived, so a short result shows that the peer closed
// before n bytes came.
std::string read_exactly(kest_socket s, std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const auto r = recv(s, bytes.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

// Each test gets its own kestd with two simulated serial devices, an echo device and a streaming
// device, and the server must exit with status 0 when the test ends.
class LibkestWithDevices : public ::testing::Test {
protected:
    void SetUp() override {
        KESTD_REQUIRE_PRIVATE_NETWORK();
        server_.emplace(std::vector<std::string>{"EC0001:echo", "57A002:stream"});
        // The server's log is printed only when it fails to become ready.
        ASSERT_TRUE(server_->ready(2)) << server_->log();
    }
    void TearDown() override {
        // server_ stays empty if SetUp returns before the emplace, so there may be nothing to
        // stop.
        if (server_) {
            EXPECT_EQ(server_->stop(), 0);
        }
    }

    // The listed device `serial`, found through `h`.
    kest_device device(handles& h, const char* serial) {
        // The previous list is freed and nulled first, so each call leaves one live list in h.
        // Failures are EXPECTs, so a missing serial returns the zero-initialised device and the
        // test goes on.
        kest_device_list_free(h.list);
        h.list = nullptr;
        kest_device d{};
        EXPECT_EQ(kest_find(h.client, 2000, &h.list), KEST_OK) << kest_client_error(h.client);
        EXPECT_EQ(kest_device_list_lookup(h.list, serial, &d), KEST_OK) << serial;
        return d;
    }

    std::optional<simulated_server> server_;
};

TEST_F(LibkestWithDevices, VersionFindAndAByteExactEcho) {
    handles h;
    const char* version = nullptr;
    ASSERT_EQ(kest_server_version(h.client, 2000, &version), KEST_OK);
    EXPECT_STREQ(version, "2");

    const kest_device echo = device(h, "EC0001");
    // Two, matching the two devices given to the server in SetUp.
    EXPECT_EQ(kest_device_list_count(h.list), 2u);
    EXPECT_STREQ(echo.address, "127.0.0.1");
    kest_device past_end;
    // Index 2 is one past the end of a two-entry list.
    EXPECT_EQ(kest_device_list_get(h.list, 2, &past_end), KEST_INVALID_ARGUMENT);

    kest_socket s = KEST_INVALID_SOCKET;
    ASSERT_EQ(kest_open(h.client, &echo, 10000, &s), KEST_OK) << kest_client_error(h.client);
    std::string sent(4096, '\0');
    // i * 7 % 256 steps through every byte value, zero included, so a dropped or reordered byte
    // changes the comparison.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 256);
    ASSERT_EQ(send(s, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(read_exactly(s, sent.size()), sent);
    kest_socket_close(s);
}

TEST_F(LibkestWithDevices, TwoOpenedSocketsEachGetTheStreamAndOneIsDetachedByItsAddress) {
    handles h;
    const kest_device stream = device(h, "57A002");
    kest_socket a = KEST_INVALID_SOCKET, b = KEST_INVALID_SOCKET;
    ASSERT_EQ(kest_open(h.client, &stream, 10000, &a), KEST_OK) << kest_client_error(h.client);
    ASSERT_EQ(kest_open(h.client, &stream, 10000, &b), KEST_OK) << kest_client_error(h.client);
    // Both connections to the one stream device must each receive an unbroken sequence.
    for (const kest_socket s : {a, b}) EXPECT_TRUE(in_order(read_exactly(s, 100000)));

    sockaddr_in own{};
    socklen_t size = sizeof own;
    // getsockname gives b's local port, which, together with the address, names this one
    // connection to kestd.
    ASSERT_EQ(getsockname(b, reinterpret_cast<sockaddr*>(&own), &size), 0);
    int detached = -1;
    ASSERT_EQ(kest_detach(h.client, &stream, "127.0.0.1", ntohs(own.sin_port), 2000, &detached),
              KEST_OK);
    // One connection matched the address and port.
    EXPECT_EQ(detached, 1);
    // What was under way drains, then the server's end.
    char buffer[65536];
    // Reads until recv returns 0 or an error, so the connection is fully closed before the second
    // detach.
    while (recv(b, buffer, sizeof buffer, 0) > 0) {
    }
    EXPECT_EQ(kest_detach(h.client, &stream, "127.0.0.1", ntohs(own.sin_port), 2000, &detached),
              KEST_OK);
    // The same detach now matches nothing, because that connection is gone.
    EXPECT_EQ(detached, 0);
    EXPECT_TRUE(in_order(read_exactly(a, 10000))) << "the other client stays";
    kest_socket_close(a);
    kest_socket_close(b);
}

TEST_F(LibkestWithDevices, LocksAndStoredValuesAreSharedBetweenHandles) {
    handles first, second;
    const kest_device d1 = device(first, "EC0001");
    const kest_device d2 = device(second, "EC0001");
    kest_socket s = KEST_INVALID_SOCKET;  // locks and values live while the device is open
    ASSERT_EQ(kest_open(first.client, &d1, 10000, &s), KEST_OK);

    int taken = -1, released = -1, stored = -1;
    ASSERT_EQ(kest_lock(first.client, &d1, "door", 60000, 2000, &taken), KEST_OK);
    EXPECT_EQ(taken, 1);
    ASSERT_EQ(kest_lock(second.client, &d2, "door", 60000, 2000, &taken), KEST_OK);
    EXPECT_EQ(taken, 0) << "held by the first handle";
    ASSERT_EQ(kest_unlock(second.client, &d2, "door", 2000, &released), KEST_OK);
    EXPECT_EQ(released, 1) << "the server keeps no owner";
    ASSERT_EQ(kest_lock(second.client, &d2, "door", 60000, 2000, &taken), KEST_OK);
    EXPECT_EQ(taken, 1);

    const char* value = nullptr;
    // Starts at 99 so that a load which writes no length would be noticed.
    std::size_t length = 99;
    ASSERT_EQ(kest_store(first.client, &d1, "colour", "teal", 2000, &stored), KEST_OK);
    EXPECT_EQ(stored, 1);
    ASSERT_EQ(kest_load(second.client, &d2, "colour", 2000, &value, &length), KEST_OK);
    EXPECT_EQ(std::string(value, length), "teal");
    // An empty value is accepted, and the next load gives length 0.
    ASSERT_EQ(kest_store(second.client, &d2, "colour", "", 2000, &stored), KEST_OK);
    ASSERT_EQ(kest_load(first.client, &d1, "colour", 2000, &value, &length), KEST_OK);
    EXPECT_EQ(length, 0u);

    // Refused before anything is sent: a blank would split the request.
    EXPECT_EQ(kest_store(first.client, &d1, "colour", "dark teal", 2000, &stored),
              KEST_INVALID_ARGUMENT);
    EXPECT_STREQ(kest_client_error(first.client), "a value must be without blanks: 'dark teal'");
    // A 3000-character key is refused with the same status as the value with a blank.
    const std::string long_key(3000, 'k');
    EXPECT_EQ(kest_load(first.client, &d1, long_key.c_str(), 2000, &value, &length),
              KEST_INVALID_ARGUMENT);
    kest_socket_close(s);
}

TEST_F(LibkestWithDevices, AWatchSeesAnUnplugAndAReplugAndStopsFromAnotherThread) {
    handles h;
    kest_watch* watch = nullptr;
    ASSERT_EQ(kest_watch_new(h.client, 100, 2000, &watch), KEST_OK);
    kest_watch_event e;
    const auto next = [&](int kind, const char* serial) {
        ASSERT_EQ(kest_watch_next(watch, 10000, &e), KEST_OK);
        EXPECT_EQ(e.kind, kind);
        EXPECT_STREQ(e.device.serial, serial);
    };
    next(KEST_WATCH_ARRIVED, "57A002");  // sorted by serial
    next(KEST_WATCH_ARRIVED, "EC0001");
    // With no change, a short wait returns KEST_NOTHING_YET and not an event.
    EXPECT_EQ(kest_watch_next(watch, 300, &e), KEST_NOTHING_YET);

    // Commands written to the simulated server's stdin unplug and replug a device while kestd
    // runs.
    server_->process().write_stdin("unplug EC0001\n");
    next(KEST_WATCH_DEPARTED, "EC0001");
    server_->process().write_stdin("plug EC0001\n");
    next(KEST_WATCH_ARRIVED, "EC0001");

    std::thread stopper([watch] {
        std::this_thread::sleep_for(200ms);
        kest_watch_stop(watch);
    });
    // A timeout of -1 is accepted here, unlike for kest_server_version in the next test. Only the
    // stop from the other thread ends this wait.
    EXPECT_EQ(kest_watch_next(watch, -1, &e), KEST_STOPPED);
    stopper.join();
    EXPECT_EQ(kest_watch_next(watch, -1, &e), KEST_STOPPED) << "for good";
    kest_watch_free(watch);
}

TEST(LibkestFailures, EachFailureHasItsStatusAndMessage) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    handles h;
    const char* text = nullptr;
    // No server: the landing's port is closed, which loopback reports at once.
    const auto start = std::chrono::steady_clock::now();
    // The time check shows the refusal is reported at once and not after the full 5000 ms.
    EXPECT_EQ(kest_server_version(h.client, 5000, &text), KEST_NO_ANSWER);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_STREQ(kest_client_error(h.client),
                 "no answer from kestd at 127.0.0.1:26741 within 5000 ms; is the server running?");

    // From here, requests go to the scripted server, which answers each listed request line with a
    // fixed reply.
    scripted_kestd fake;
    fake.reply("2 find", fake.listing("AB1"));
    // A reply of "0" to open makes kest_open fail with KEST_NOT_OPENED.
    fake.reply("2 open", "0");
    // "maybe" is neither yes nor no, so kest_lock returns KEST_BAD_REPLY.
    fake.reply("2 lock door 5", "maybe");
    ASSERT_EQ(kest_find(h.client, 2000, &h.list), KEST_OK) << kest_client_error(h.client);
    kest_device d;
    // A serial not in the listing gives KEST_NO_SUCH_DEVICE.
    EXPECT_EQ(kest_device_list_lookup(h.list, "NOPE", &d), KEST_NO_SUCH_DEVICE);
    ASSERT_EQ(kest_device_list_lookup(h.list, "AB1", &d), KEST_OK);

    kest_socket s = KEST_INVALID_SOCKET;
    EXPECT_EQ(kest_open(h.client, &d, 2000, &s), KEST_NOT_OPENED);
    EXPECT_EQ(s, KEST_INVALID_SOCKET);
    EXPECT_STREQ(kest_client_error(h.client), "device AB1 could not be opened");
    int taken = -1;
    EXPECT_EQ(kest_lock(h.client, &d, "door", 5, 2000, &taken), KEST_BAD_REPLY);
    EXPECT_STREQ(kest_client_error(h.client),
                 "unexpected reply to '2 lock door 5' from kestd: 'maybe'");
    // A request the scripted device never answers.
    EXPECT_EQ(kest_unlock(h.client, &d, "door", 200, &taken), KEST_NO_ANSWER);
    EXPECT_EQ(std::string(kest_client_error(h.client)),
              "no answer from kestd for device AB1 at " + fake.rpc_text() +
                  " within 200 ms; is the server running?");
    // A negative timeout is refused here.
    EXPECT_EQ(kest_server_version(h.client, -1, &text), KEST_INVALID_ARGUMENT);
    EXPECT_STREQ(kest_status_text(KEST_NOT_OPENED), "the device could not be opened");
}

// The example programs, as a user runs them.
TEST_F(LibkestWithDevices, TheCAndCxxExamplesRun) {
    const std::string file = testing::TempDir() + "libkest-stream";
    child_process save({KEST_EXAMPLE_STREAM_TO_FILE, "57A002", file, "1"});
    EXPECT_EQ(save.wait(10s), 0) << save.stderr_text();
    std::ifstream in(file, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    // A saved file of more than 1000 bytes shows the example really streamed data before it
    // stopped.
    EXPECT_GT(saved.size(), 1000u);
    EXPECT_TRUE(in_order(saved));
    std::remove(file.c_str());

    child_process exchange({KEST_EXAMPLE_LOCKED_EXCHANGE, "EC0001", "ping"});
    EXPECT_EQ(exchange.wait(20s), 0) << exchange.stderr_text();
    // The locked exchange prints what the echo device sent back, followed by a newline.
    EXPECT_EQ(exchange.stdout_text(), "ping\n");
}

}  // namespace
}  // namespace kestd::test
