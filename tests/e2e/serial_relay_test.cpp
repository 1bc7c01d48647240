// kestd end to end with simulated USB serial devices: find, open, relay, share, leave.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "libkest/device_client.hpp"
#include "libkest/request_client.hpp"
#include "support/kestd_server.hpp"
#include "support/private_network.hpp"
#include "support/stream_checks.hpp"

namespace kestd::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Builds the "2 close <address> <port>" request. It names the client by the socket's own local
// endpoint, which is the address and port the server sees that connection come from.
std::string close_request(const tcp::socket& client) {
    const auto local = client.local_endpoint();
    return "2 close " + local.address().to_string() + " " + std::to_string(local.port());
}

// Fixture shared by the serial tests. The private-network requirement runs before each test body.
// The test then uses `client` for find, locate, open and RPC calls, and `io` owns every data
// socket the test opens.
class SerialEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { KESTD_REQUIRE_PRIVATE_NETWORK(); }
    kest::device_client client;
    asio::io_context io;
};

TEST_F(SerialEndToEnd, FindListsTheDevicesAndKeepsTheirEndpoints) {
    simulated_server server({"1A2B3C", "123456:stream"});
    ASSERT_TRUE(server.ready(2)) << server.log();
    // Two finds in a row. If the text is identical, the second find reused the sessions the first
    // one made instead of making new ones with new RPC ports.
    const auto first = client.find_raw();
    const auto second = client.find_raw();
    EXPECT_EQ(first, second) << "sessions, and so their RPC ports, stay";
    EXPECT_NE(first.find("1A2B3C 127.0.0.1 "), std::string::npos) << first;
    EXPECT_NE(first.find("123456 127.0.0.1 "), std::string::npos) << first;
    EXPECT_EQ(server.stop(), 0) << server.log();
    // Two devices and two finds give exactly one construction per device, so finding again never
    // rebuilds a session that still exists.
    EXPECT_EQ(lines_with(server.log(), "device constructed").size(), 2u);
    EXPECT_EQ(lines_with(server.log(), "device destroyed").size(), 2u);
}

TEST_F(SerialEndToEnd, ClientsShareADeviceBothWays) {
    simulated_server server({"1A2B3C:echo"});
    ASSERT_TRUE(server.ready(1));
    const auto device = client.locate("1A2B3C");
    tcp::socket a = client.open(io, device);
    tcp::socket b = client.open(io, device);
    // Waiting until the server counts two clients ensures b is registered before a writes.
    // Otherwise b could miss the echo of a's bytes.
    ASSERT_TRUE(server.process().wait_for_stderr("added client, now 2"));

    // The echo device answers each client's bytes to every client.
    const std::string from_a = pattern(100000);
    asio::write(a, asio::buffer(from_a));
    EXPECT_EQ(receive(a, from_a.size()), from_a);
    EXPECT_EQ(receive(b, from_a.size()), from_a);
    asio::write(b, asio::buffer(std::string("from b")));
    EXPECT_EQ(receive(a, 6), "from b");
    EXPECT_EQ(receive(b, 6), "from b");

    // store and lock answer "1" on success. The lock and the stored value are used again after the
    // last client leaves.
    EXPECT_EQ(client.call(device, "store", {"k", "v"}), "1");
    EXPECT_EQ(client.call(device, "lock", {"door", "60000"}), "1");
    kest::request_client rpc(2s);
    const asio::ip::udp::endpoint endpoint = device.rpc;
    // The first close removes a and answers "1". The second names a client that is already gone,
    // so it answers "0".
    EXPECT_EQ(rpc.request(endpoint, close_request(a)), "1");
    EXPECT_EQ(rpc.request(endpoint, close_request(a)), "0");
    EXPECT_TRUE(ended_by_server(a));
    EXPECT_EQ(client.call(device, "load", {"k"}), "v") << "b still holds the device open";

    b.close();
    ASSERT_TRUE(server.process().wait_for_stderr("driver closed"));
    EXPECT_TRUE(server.process().wait_for_stderr("no clients remaining, pruning"));
    // Once the last client has left and the device is pruned, the stored "k" is gone ("") and the
    // "door" lock can be taken again. So the session's state went with it.
    EXPECT_EQ(client.call(device, "load", {"k"}), "");
    EXPECT_EQ(client.call(device, "lock", {"door", "60000"}), "1");
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(SerialEndToEnd, AStreamReachesEveryClientInOrder) {
    simulated_server server({"123456:stream"}, {"--log-level", "info"});
    ASSERT_TRUE(server.ready(1));
    const auto device = client.locate("123456");
    tcp::socket a = client.open(io, device);
    tcp::socket b = client.open(io, device);
    std::string got_a, got_b;
    std::thread reader([&] { got_a = receive(a, 1 << 20); });
    got_b = receive(b, 1 << 20);
    reader.join();
    EXPECT_TRUE(in_order(got_a));
    EXPECT_TRUE(in_order(got_b));
    EXPECT_EQ(server.stop(), 0) << server.log();
    EXPECT_TRUE(lines_with(server.log(), "client dropped").empty()) << server.log();
}

TEST_F(SerialEndToEnd, UnplugMidStreamDisconnectsEveryClient) {
    simulated_server server({"123456:stream", "1A2B3C"});
    ASSERT_TRUE(server.ready(2));
    const auto device = client.locate("123456");
    tcp::socket a = client.open(io, device);
    tcp::socket b = client.open(io, device);
    // Reading 10000 bytes first makes sure the stream is flowing when the unplug arrives.
    receive(a, 10000);
    server.process().write_stdin("unplug 123456\n");
    EXPECT_TRUE(ended_by_server(a));
    EXPECT_TRUE(ended_by_server(b));
    EXPECT_TRUE(server.process().wait_for_stderr("driver read error: "));
    EXPECT_TRUE(server.process().wait_for_stderr("driver closed"));
    // The line fails before the port leaves the listing; once the simulator says it is
    // unplugged, the next find no longer sees it, and it has no clients: it goes.
    ASSERT_TRUE(server.process().wait_for_stderr("kest-sim: unplugged 123456")) << server.log();
    // Only 1A2B3C is still listed. That find is also what lets the server notice 123456 is gone
    // and remove it.
    EXPECT_EQ(client.find().size(), 1u);
    EXPECT_TRUE(server.process().wait_for_stderr("removing device 123456, no longer found"));
    // Plugged in again, at another port: found, and it streams from the start.
    server.process().write_stdin("plug 123456\n");
    ASSERT_TRUE(server.process().wait_for_stderr("kest-sim: plugged 123456"));
    // A fresh locate is needed because the device comes back as a new entry. The stream must then
    // start in order from its beginning.
    tcp::socket c = client.open(io, client.locate("123456"));
    EXPECT_TRUE(in_order(receive(c, 10000)));
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(SerialEndToEnd, ADeviceGoneBeforeOpenIsRefusedAfterElevenAttempts) {
    simulated_server server({"1A2B3C"});
    ASSERT_TRUE(server.ready(1));
    const auto device = client.locate("1A2B3C");
    server.process().write_stdin("unplug 1A2B3C\n");
    ASSERT_TRUE(server.process().wait_for_stderr("kest-sim: unplugged 1A2B3C"));
    // The 10 second timeout leaves room for all the open attempts before the "0" answer.
    kest::request_client rpc(10s);
    EXPECT_EQ(rpc.request(device.rpc, "2 open"), "0");
    ASSERT_TRUE(server.process().wait_for_stderr("unable to open driver"));
    const std::string log = server.log();
    // One initial attempt plus ten retries, each numbered 1/10 to 10/10 and each logged exactly
    // once, makes the eleven attempts in the test name.
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(lines_with(log, "device not found, retrying " + std::to_string(i) + "/10").size(),
                  1u);
    }
    EXPECT_EQ(lines_with(log, "[error] [device] unable to open driver: device not found").size(),
              1u);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(SerialEndToEnd, AnOpenNobodyUsesClosesTheDeviceAfterOneSecond) {
    simulated_server server({"1A2B3C"});
    ASSERT_TRUE(server.ready(1));
    const auto device = client.locate("1A2B3C");
    kest::request_client rpc(5s);
    const auto reply = rpc.request(device.rpc, "2 open");
    ASSERT_TRUE(reply && reply->starts_with("127.0.0.1 ")) << reply.value_or("(none)");
    EXPECT_TRUE(server.process().wait_for_stderr("accept timeout", 3s));
    EXPECT_TRUE(server.process().wait_for_stderr("driver closed", 3s));
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// What a process holds, to see that a busy spell leaves nothing behind.
struct held {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    bool operator==(const held&) const = default;
};

// Counts the entries under /proc/<pid>/task (one per thread) and /proc/<pid>/fd (one per open
// descriptor) on Linux. directory_iterator throws if the process has gone.
held resources_of(pid_t pid) {
    namespace fs = std::filesystem;
    held h;
    const fs::path proc = "/proc/" + std::to_string(pid);
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc / "task")) ++h.threads;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc / "fd")) ++h.descriptors;
    return h;
}

pid_t child_of(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" +
                           std::to_string(parent) + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
}

// kest after the end of its input: the connection half-closed, what arrives still printed.
TEST_F(SerialEndToEnd, AClientThatFinishedSendingStaysUntilItGoes) {
    simulated_server server({"1A2B3C:echo"});
    ASSERT_TRUE(server.ready(1));
    // Runs the real kest client against the echo device. Closing its stdin after one line ends its
    // input while its connection stays half-open.
    child_process kest({KEST_BINARY, "open", "1A2B3C"});
    kest.write_stdin("AAA\n");
    kest.close_stdin();
    // The echo still comes back after kest's input ended. So a client that finished sending keeps
    // receiving.
    EXPECT_TRUE(kest.wait_for_stdout("AAA\n")) << server.log();
    EXPECT_TRUE(server.process().wait_for_stderr("client finished sending"));
    // Only the SIGINT makes kest leave. After that the server prunes the device, since no clients
    // remain.
    kest.signal(SIGINT);
    kest.wait();
    EXPECT_TRUE(server.process().wait_for_stderr("no clients remaining, pruning"));
}

TEST_F(SerialEndToEnd, WhatWaitsInThePortIsNotTheNextSessions) {
    simulated_server server({"1A2B3C:echo"});
    ASSERT_TRUE(server.ready(1));
    const auto device = client.locate("1A2B3C");
    {
        // Gone at once: its echo comes back to a port nobody reads.
        tcp::socket first = client.open(io, device);
        // The socket closes at the end of this scope, right after writing. Its echo is left in the
        // port with no session to read it.
        asio::write(first, asio::buffer(std::string("AAA\n")));
    }
    ASSERT_TRUE(server.process().wait_for_stderr("driver closed"));
    // Gives the abandoned echo time to reach the port before the next session opens it.
    std::this_thread::sleep_for(200ms);
    tcp::socket second = client.open(io, device);
    asio::write(second, asio::buffer(std::string("BBB\n")));
    // The second session receives exactly its own "BBB\n". It must never see the earlier "AAA\n".
    EXPECT_EQ(receive(second, 4), "BBB\n");
}

TEST_F(SerialEndToEnd, AClientsLossIsToldWhenTheServerStops) {
    simulated_server server({"123456:stream"});
    ASSERT_TRUE(server.ready(1));
    const auto device = client.locate("123456");
    tcp::socket never_reads = client.open(io, device);
    // A 4096 byte receive buffer on a socket that never reads. The relay must fall behind on this
    // client.
    never_reads.set_option(asio::socket_base::receive_buffer_size(4096));
    tcp::socket reader = client.open(io, device);
    ASSERT_TRUE(server.process().wait_for_stderr("added client, now 2"));
    // Once another client has had more than both ends of the idle one's connection can
    // hold, the idle one has lost bytes, however slowly the machine streams.
    std::size_t send_room = 4 << 20;
    // Uses the kernel's largest send buffer when /proc can be read, and 4 MiB otherwise, capped at
    // 4 MiB. With a wmem_max of 212992, the reader drains 2 × 212992 + 1048576 = 1474560 bytes.
    // That is more than both ends of the idle connection can hold.
    std::ifstream("/proc/sys/net/core/wmem_max") >> send_room;
    receive(reader, 2 * std::min<std::size_t>(send_room, 4 << 20) + (1 << 20));
    reader.close();
    ASSERT_TRUE(server.process().wait_for_stderr("client removed"));
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log();
    // Only lines after "shutting down" count. The single dropped-client warning must be reported
    // when the server stops, not earlier.
    const std::string after_stop = log.substr(log.find("shutting down"));
    EXPECT_EQ(lines_with(after_stop, "[warning] [device] client dropped ").size(), 1u) << log;
}

TEST_F(SerialEndToEnd, BusyClientsLeaveNoThreadsOrDescriptorsBehind) {
    simulated_server server({"1A2B3C:echo", "123456:stream"}, {"--log-level", "info"});
    ASSERT_TRUE(server.ready(2));
    // Resource counts are taken from kestd itself, not from the wrapper process that started it.
    const pid_t kestd = child_of(server.process().pid());
    ASSERT_GT(kestd, 0);
    const held before = resources_of(kestd);

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, failures{0};
    std::vector<std::thread> workers;
    // Four workers, each seeded with its own index so its device choices repeat from run to run.
    // Each worker has its own client and io_context, because they all run at once.
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w));
            kest::device_client c;
            asio::io_context worker_io;
            while (!stop) {
                try {
                    const auto devices = c.find();
                    const auto& device = devices[random() % devices.size()];
                    tcp::socket data = c.open(worker_io, device);
                    const std::string key = "k" + std::to_string(w);
                    c.call(device, "store", {key, "v"});
                    // Takes a lock under the worker's own key and releases it in the same round,
                    // so no lock outlives the round.
                    c.call(device, "lock", {key, "5"});
                    c.call(device, "unlock", {key});
                    // Only the echo device needs input before it answers. The stream device sends
                    // on its own, and both cases read 4 bytes.
                    if (device.serial == "1A2B3C") {
                        asio::write(data, asio::buffer(std::string("ping")));
                    }
                    std::string some(4, '\0');
                    asio::read(data, asio::buffer(some));
                    ++rounds;
                } catch (const std::exception&) {
                    ++failures;  // an open racing another client's departure may be refused
                }
            }
        });
    }
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& t : workers) t.join();
    // At least 20 rounds in the 3 seconds shows the load really ran. Failures must stay below the
    // number of successful rounds.
    ASSERT_GT(rounds, 20) << server.log();
    EXPECT_LT(failures, rounds) << "most rounds succeed";

    // Once every device has closed again, the server holds what it held before.
    held after;
    // Polls up to 100 × 50 ms = 5 s for the devices to close and the counts to return to the
    // baseline. The loop stops as soon as both match.
    for (int i = 0; i < 100 && !((after = resources_of(kestd)) == before); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);
    // A version request still answers "2" after the load.
    EXPECT_EQ(client.version(), "2") << "still serving";
    EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace kestd::test
