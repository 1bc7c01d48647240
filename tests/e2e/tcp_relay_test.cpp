// kestd with its TCP transport, end to end: simulated network devices in namespaces of their
// own, joined to the server's by veth pairs, found by multicast DNS and relayed.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "libkest/device_client.hpp"
#include "libkest/device_list.hpp"
#include "libkest/request_client.hpp"
#include "landing/landing.hpp"
#include "support/kestd_server.hpp"
#include "support/peer_network.hpp"
#include "support/private_network.hpp"
#include "support/stream_checks.hpp"

namespace kestd::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Command line for the device simulator in its tcp mode, with the given arguments after it.
std::vector<std::string> sim_command(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {kest_sim_binary(), "tcp"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// A simulated device, started and ready.
std::unique_ptr<child_process> start_sim(const peer_network* where,
                                         const std::vector<std::string>& arguments) {
    auto argv = sim_command(arguments);
    // Runs inside the given peer network's namespace, or in the test's own namespace when `where`
    // is null. A failed ready wait is reported by EXPECT, so the sim is still returned and owned.
    auto sim = std::make_unique<child_process>(where ? where->command(argv) : argv);
    EXPECT_TRUE(sim->wait_for_stderr("kest-sim: ready")) << sim->stderr_text();
    return sim;
}

class TcpEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        KESTD_REQUIRE_PRIVATE_NETWORK();
        net = std::make_unique<peer_network>("kt-dev");
        net->link("kt0", "10.31.0.1/24", "kt0p", "10.31.0.2/24");
    }

    static std::vector<std::string> server_options(std::vector<std::string> more = {}) {
        // "--tcp" and the three "--no-" flags always come first, and a test's extra options are
        // appended after them.
        std::vector<std::string> options = {"--tcp", "--no-cab", "--no-dxx", "--no-serial-port"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    std::optional<kest::device_entry> wait_listed(const std::string& serial,
                                                  std::chrono::milliseconds timeout = 10s) {
        // Forwards to the shared helper with this fixture's client, whose find and call timeouts
        // are 10 s each.
        return test::wait_listed(client, serial, timeout);
    }

    std::unique_ptr<peer_network> net;
    kest::device_client client{kest::client_timeouts{10s, 10s}};
    asio::io_context io;
};

TEST_F(TcpEndToEnd, DevicesOnAVethAndOnLoopbackAreFoundAndRelayed) {
    auto remote = start_sim(net.get(), {"--device", "1A2B3C:echo"});
    auto local = start_sim(nullptr, {"--interface", "127.0.0.1", "--device", "4D5E6F:stream"});
    kestd_server server(server_options({"--log-level", "trace"}));
    ASSERT_TRUE(server.ready()) << server.log();
    const auto echo = wait_listed("1A2B3C");
    const auto stream = wait_listed("4D5E6F");
    ASSERT_TRUE(echo && stream) << server.log();
    EXPECT_TRUE(server.process().wait_for_stderr("sending multicast query from 10.31.0.1"));
    EXPECT_TRUE(server.process().wait_for_stderr(
        "received 86 bytes via TCP discovery on 10.31.0.1 from 10.31.0.2"));
    EXPECT_TRUE(server.process().wait_for_stderr("discovered device 1A2B3C at 10.31.0.2:"));
    EXPECT_TRUE(server.process().wait_for_stderr("discovered device 4D5E6F at 127.0.0.1:"));

    tcp::socket a = client.open(io, *echo);
    tcp::socket b = client.open(io, *echo);
    ASSERT_TRUE(server.process().wait_for_stderr("added client, now 2"));
    asio::write(a, asio::buffer(std::string("over the wire")));
    EXPECT_EQ(receive(a, 13), "over the wire");
    EXPECT_EQ(receive(b, 13), "over the wire");

    tcp::socket s = client.open(io, *stream);
    const std::string got = receive(s, 1 << 20);
    EXPECT_TRUE(in_order(got));
    // The stream begins at byte 0, so the relay passes on the device's bytes from their very first
    // one.
    EXPECT_EQ(got.substr(0, 3), std::string("\0\1\2", 3)) << "the device's stream starts at 0";

    // Closing: one client by RPC, the other by leaving; then the device connection goes.
    const auto a_end = a.local_endpoint();
    // The same close as in the serial tests, here sent through client.call. It names client a by
    // its local endpoint.
    EXPECT_EQ(
        client.call(*echo, "close", {a_end.address().to_string(), std::to_string(a_end.port())}),
        "1");
    EXPECT_TRUE(ended_by_server(a));
    b.close();
    s.close();
    // Polls up to 5 s for two "driver closed" lines, one for the echo device's connection and one
    // for the stream's.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lines_with(server.log(), "driver closed").size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(lines_with(server.log(), "driver closed").size(), 2u) << server.log();
}

TEST_F(TcpEndToEnd, EachDeviceIsReachedFromTheInterfaceItAnsweredOn) {
    // Two networks, each reachable only through its own interface: connecting from the
    // wrong interface address would not get through.
    peer_network other("kt-dev2");
    other.link("kt1", "10.32.0.1/24", "kt1p", "10.32.0.2/24");
    auto first = start_sim(net.get(), {"--device", "1A2B3C:echo"});
    auto second = start_sim(&other, {"--device", "4D5E6F:echo"});
    kestd_server server(server_options({"--log-level", "trace"}));
    ASSERT_TRUE(server.ready());
    const auto one = wait_listed("1A2B3C");
    const auto two = wait_listed("4D5E6F");
    ASSERT_TRUE(one && two) << server.log();
    EXPECT_TRUE(server.process().wait_for_stderr(
        "received 86 bytes via TCP discovery on 10.32.0.1 from 10.32.0.2"));
    // Neither device's answer is logged on the other network's interface. Each device is bound to
    // the interface its answer arrived on.
    EXPECT_TRUE(lines_with(server.log(), "on 10.31.0.1 from 10.32.0.2").empty());
    EXPECT_TRUE(lines_with(server.log(), "on 10.32.0.1 from 10.31.0.2").empty());
    for (const auto& device : {*one, *two}) {
        tcp::socket c = client.open(io, device);
        // The serial is six characters and both devices echo, so each reply is the serial itself.
        asio::write(c, asio::buffer(device.serial));
        EXPECT_EQ(receive(c, 6), device.serial);
    }
}

TEST_F(TcpEndToEnd, OfTwoDevicesWithOneSerialTheFirstAnswerStays) {
    peer_network other("kt-dev2");
    other.link("kt1", "10.32.0.1/24", "kt1p", "10.32.0.2/24");
    auto prompt = start_sim(net.get(), {"--device", "1A2B3C:echo"});
    auto late = start_sim(&other, {"--delay", "30", "--device", "1A2B3C:stream"});
    kestd_server server(server_options({"--log-level", "trace"}));
    ASSERT_TRUE(server.ready());
    const auto device = wait_listed("1A2B3C");
    ASSERT_TRUE(device);
    tcp::socket c = client.open(io, *device);
    asio::write(c, asio::buffer(std::string("echo?")));
    EXPECT_EQ(receive(c, 5), "echo?") << "the echo device answered first";
    EXPECT_EQ(kest::parse_device_list(client.find_raw()).size(), 1u);
}

TEST_F(TcpEndToEnd, OnlyOtherMakersEthernetAdaptersAreAsked) {
    peer_network own("kt-own");
    own.link("kt2", "10.33.0.1/24", "kt2p", "10.33.0.2/24", KESTD_MAKER_OUI_MAC);
    // A point-to-point tunnel is no Ethernet adapter.
    run_command(
        "ip tuntap add mode tun kt3 && ip addr add 10.34.0.1/24 dev kt3 && ip link set kt3 up");
    auto sim = start_sim(&own, {"--device", "1A2B3C:echo"});
    auto other = start_sim(net.get(), {"--device", "4D5E6F:echo"});
    kestd_server server(server_options({"--log-level", "trace"}));
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(wait_listed("4D5E6F")) << server.log();
    EXPECT_TRUE(lines_with(server.log(), "sending multicast query from 10.33.0.1").empty());
    EXPECT_TRUE(lines_with(server.log(), "sending multicast query from 10.34.0.1").empty());
    EXPECT_TRUE(server.process().wait_for_stderr("sending multicast query from 10.31.0.1"));
    // The sim behind the skipped adapter logs no answer within 300 ms, and its device never
    // appears in a find.
    EXPECT_FALSE(sim->wait_for_stderr("answered query", 300ms));
    EXPECT_FALSE(kest::find_device(client.find(), "1A2B3C"));
}

TEST_F(TcpEndToEnd, AnswersCountOnlyWithinTheirWindow) {
    // Answers are not matched to queries: any answer heard while a window is open counts.
    // So finds are spaced out here, letting every late answer go by unheard.
    auto in_time = start_sim(net.get(), {"--delay", "30", "--device", "4D5E6F:echo"});
    auto too_late = start_sim(
        nullptr, {"--interface", "127.0.0.1", "--delay", "250", "--device", "1A2B3C:echo"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    std::optional<kest::device_entry> entry;
    for (int i = 0; i < 3; ++i) {
        // Each find waits 400 ms after the previous one. The 250 ms answer from an earlier find
        // has then passed, and it cannot land in the next find's window.
        std::this_thread::sleep_for(400ms);
        const auto devices = client.find();
        EXPECT_FALSE(kest::find_device(devices, "1A2B3C")) << "250 ms is past the find's window";
        entry = kest::find_device(devices, "4D5E6F");
        EXPECT_TRUE(entry) << "30 ms is within the find's window";
    }
    ASSERT_TRUE(entry);
    // An open looks again in much shorter windows, and keeps looking until the answer to an
    // earlier one comes in.
    std::this_thread::sleep_for(400ms);
    // The 30 ms answer can fall outside the open's short windows, so the server retries ("retrying
    // 1/"). It only succeeds once an answer to an earlier query arrives during a later window.
    tcp::socket c = client.open(io, *entry);
    EXPECT_TRUE(server.process().wait_for_stderr("device not found, retrying 1/")) << server.log();
    asio::write(c, asio::buffer(std::string("late")));
    EXPECT_EQ(receive(c, 4), "late");
}

TEST_F(TcpEndToEnd, StandardResponderLayoutsAreReadAndBrokenOnesRejected) {
    // The "full" layout must be parsed into a usable entry. The malformed answer on loopback must
    // produce the two log lines and no listing.
    auto full = start_sim(net.get(), {"--layout", "full", "--device", "1A2B3C:echo"});
    auto broken =
        start_sim(nullptr, {"--interface", "127.0.0.1", "--malformed", "--device", "4D5E6F:echo"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    const auto device = wait_listed("1A2B3C");
    ASSERT_TRUE(device) << server.log();
    EXPECT_FALSE(kest::find_device(client.find(), "4D5E6F"));
    EXPECT_TRUE(server.process().wait_for_stderr(
        "malformed TCP discovery response record, missing record type"));
    EXPECT_TRUE(
        server.process().wait_for_stderr("unhandled mDNS record type in TCP discovery response"));
    tcp::socket c = client.open(io, *device);
    asio::write(c, asio::buffer(std::string("full")));
    EXPECT_EQ(receive(c, 4), "full");
}

TEST_F(TcpEndToEnd, ARefusedPortFailsTheOpen) {
    auto sim = start_sim(net.get(), {"--refuse", "--device", "1A2B3C:echo"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    const auto device = wait_listed("1A2B3C");
    ASSERT_TRUE(device);
    // Against a port that refuses, the open RPC answers "0" and logs the refused connect.
    EXPECT_EQ(client.call(*device, "open", {}), "0");
    EXPECT_TRUE(
        server.process().wait_for_stderr("unable to open driver: connect: Connection refused"))
        << server.log();
}

TEST_F(TcpEndToEnd, TheDeviceClosingItsSideDisconnectsTheClients) {
    auto sim = start_sim(net.get(), {"--device", "1A2B3C:echo"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    const auto device = wait_listed("1A2B3C");
    ASSERT_TRUE(device);
    tcp::socket a = client.open(io, *device);
    tcp::socket b = client.open(io, *device);
    ASSERT_TRUE(server.process().wait_for_stderr("added client, now 2"));
    // The sim closes its end of the device connection. Both clients are ended, and a later open
    // still works because the device was never unplugged.
    sim->write_stdin("close 1A2B3C\n");
    EXPECT_TRUE(ended_by_server(a));
    EXPECT_TRUE(ended_by_server(b));
    EXPECT_TRUE(server.process().wait_for_stderr("driver read error"));
    // The device is still there and opens again.
    tcp::socket again = client.open(io, *device);
    asio::write(again, asio::buffer(std::string("back")));
    EXPECT_EQ(receive(again, 4), "back");
}

TEST_F(TcpEndToEnd, LabelsThatWouldBreakTheDeviceListAreRejected) {
    // Anything on the link may answer, with any six bytes as its label.
    auto sim = start_sim(net.get(), {"--device", "1A2B3C:echo", "--device", "A0000 =7001",
                                     "--device", "A0000\\x0a=7002", "--device", "A0000\\x00=7003",
                                     "--device", "A0000\\xff=7004"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(wait_listed("1A2B3C")) << server.log();
    const auto raw = ask_landing("2 find");
    ASSERT_TRUE(raw);
    const auto devices = kest::parse_device_list(*raw);  // throws on a broken line
    ASSERT_EQ(devices.size(), 1u) << *raw;
    EXPECT_EQ(devices[0].serial, "1A2B3C");
    // Each rejected label is logged in escaped form: \x20, \n, \x00 and \xff.
    for (const char* escaped : {"A0000\\x20", "A0000\\n", "A0000\\x00", "A0000\\xff"}) {
        EXPECT_TRUE(server.process().wait_for_stderr(
            std::string("[warning] [tcp] invalid serial: ") + escaped))
            << escaped;
    }
}

// A device that answers discovery but never accepts: an open waits in its connect until the
// session ends, and is answered at once then, whether a find drops the session or the server
// stops; nothing of the session is logged after it is destroyed.
TEST_F(TcpEndToEnd, AnOpenWaitingToConnectEndsWithItsSession) {
    // A listener whose queue is full leaves further connections unanswered.
    tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // A backlog of 0, plus the one connection `queued` already made, keeps the kestd connect from
    // completing. The device entry points the sim's answers at this listener's port.
    full.listen(0);
    tcp::socket queued(io);
    queued.connect(full.local_endpoint());
    const std::string device = "5A5A5A=" + std::to_string(full.local_endpoint().port());
    auto sim = start_sim(nullptr, {"--interface", "127.0.0.1", "--device", device});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    // Starts an open RPC in the background with a 3 s timeout. It then waits until the log gains a
    // new "device found (tcp), opening" line, so the open is known to be stuck in its connect.
    // Calling value() throws if the device was never listed.
    const auto opening = [&] {
        const auto entry = wait_listed("5A5A5A");
        const auto before = lines_with(server.log(), "device found (tcp), opening").size();
        auto answer = std::async(std::launch::async, [rpc = entry.value().rpc] {
            return kest::request_client(3s).request(rpc, "2 open");
        });
        while (lines_with(server.log(), "device found (tcp), opening").size() == before) {
            std::this_thread::sleep_for(10ms);
        }
        return answer;
    };

    // Unplugged meanwhile: the find that drops the session answers the open, well before the
    // connect's own 5 seconds.
    auto dropped = opening();
    sim->write_stdin("unplug 5A5A5A\n");
    while (ask_landing("2 find", 5s).value_or("x") != "") std::this_thread::sleep_for(50ms);
    EXPECT_EQ(dropped.get(), "0");

    sim->write_stdin("plug 5A5A5A\n");
    auto stopped = opening();
    const auto stop = std::chrono::steady_clock::now();
    server.process().signal(SIGINT);
    EXPECT_EQ(server.process().wait(), 0);
    // SIGINT must end the server cleanly within 1 s, and the blocked open must be answered "0"
    // rather than time out.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
    EXPECT_EQ(stopped.get(), "0");
    const std::string log = server.log();
    // After the last "device destroyed" no "[device]" line may follow, so the destroyed session
    // logged nothing more.
    const auto destroyed = log.rfind("device destroyed");
    ASSERT_NE(destroyed, std::string::npos);
    EXPECT_EQ(log.find("[device]", destroyed), std::string::npos) << log;
    EXPECT_TRUE(lines_with(log, "[error]").empty()) << log;
}

TEST_F(TcpEndToEnd, AFloodOfAnnouncedDevicesIsBoundedAndPassesOver) {
    auto device = start_sim(net.get(), {"--device", "1A2B3C:echo"});
    peer_network hostile("kt-flood");
    hostile.link("kt4", "10.35.0.1/24", "kt4p", "10.35.0.2/24");
    // One host announces 3000 devices. Up to 20 finds give the flood time to hit the 256-device
    // cap.
    auto flood = start_sim(&hostile, {"--flood", "3000", "--device", "F99999=9"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    for (int i = 0; i < 20 && lines_with(server.log(), "more than 256 devices found").empty();
         ++i) {
        ask_landing("2 find", 5s);
    }
    ASSERT_FALSE(lines_with(server.log(), "more than 256 devices found").empty())
        << "the flood did not get through";
    // One host cannot take every place: the real device stays listed, in the same session,
    // and the flood's sessions are not made again find after find.
    std::optional<kest::device_entry> real;
    std::size_t sessions_made = 0;
    // Eight finds, each one datagram with at most max_devices entries. The real device keeps the
    // same entry each time. Sessions made after the second find are counted, and they may grow by
    // at most 8.
    for (int i = 0; i < 8; ++i) {
        const auto raw = ask_landing("2 find", 5s);
        ASSERT_TRUE(raw) << "every find is answered, in one datagram";
        const auto listed = kest::parse_device_list(*raw);
        EXPECT_LE(listed.size(), landing::max_devices);
        const auto it = std::find_if(listed.begin(), listed.end(),
                                     [](const auto& d) { return d.serial == "1A2B3C"; });
        ASSERT_NE(it, listed.end()) << "find " << i;
        if (!real) real = *it;
        EXPECT_EQ(*it, *real) << "find " << i;
        if (i == 1) sessions_made = lines_with(server.log(), "device constructed").size();
    }
    EXPECT_LE(lines_with(server.log(), "device constructed").size() - sessions_made, 8u);
    {
        tcp::socket during = client.open(io, *real);
        asio::write(during, asio::buffer(std::string("amid")));
        EXPECT_EQ(receive(during, 4), "amid");
    }
    // Sessions are threads: they stay bounded too, once the dropped ones have ended.
    const auto threads = [&] {
        // Reads the "Threads:" count from /proc/<pid>/status. It returns 0 if the line is never
        // found.
        std::ifstream status("/proc/" + std::to_string(server.process().pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
        }
        return 0ul;
    };
    // Beside the sessions: the main thread, the reaper, the log's flush thread, and a
    // sanitizer's own thread.
    constexpr std::size_t others = 4;
    // Polls up to 100 × 20 ms = 2 s for threads to drop to the sessions' bound plus the four other
    // threads.
    for (int i = 0; i < 100 && threads() > landing::max_devices + others; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(threads(), landing::max_devices + others);

    // Once the flood stops, the finds list the real device again and it opens.
    flood.reset();
    const auto entry = wait_listed("1A2B3C");
    ASSERT_TRUE(entry);
    // With the flood's child_process released, the list shrinks back to two entries at most. The
    // real device then opens and echoes again.
    EXPECT_LE(client.find().size(), 2u) << "the flood's sessions are gone";
    tcp::socket c = client.open(io, *entry);
    asio::write(c, asio::buffer(std::string("calm")));
    EXPECT_EQ(receive(c, 4), "calm");
}

}  // namespace
}  // namespace kestd::test
