// kestd with the CAB transport, end to end: simulated devices on veth links, found by
// "find", opened and relayed by the real binaries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <memory>
#include <random>
#include <thread>

#include "libkest/device_client.hpp"
#include "libkest/device_list.hpp"
#include "support/kestd_server.hpp"
#include "support/peer_network.hpp"
#include "support/private_network.hpp"
#include "support/stream_checks.hpp"

namespace kestd::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A receive buffer of `bytes`, set before connecting: only then does the connection start
// with a window that rides out a reader held up for a moment. Set later, the window starts
// small and grows with the stream, and the first hiccup costs bytes.
kest::device_client::socket_setup receive_room(int bytes) {
    return [bytes](tcp::socket& socket) {
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    };
}

TEST(CabEndToEndStart, OnByDefaultAndQuietWithoutAdapters) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    kestd_server server({"--no-serial-port", "--no-dxx"});
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(ask_landing("2 find"), "");
    server.process().signal(SIGINT);
    EXPECT_EQ(server.process().wait(), 0);
    const std::string log = server.log();
    EXPECT_EQ(lines_with(log, "CAB driver: 1").size(), 1u) << log;
    EXPECT_TRUE(lines_with(log, "[cab]").empty()) << "loopback is never opened:\n" << log;
}

// Simulated CAB devices on the far end of `interface`, started and ready.
std::unique_ptr<child_process> start_devices(const peer_network& where,
                                             const std::string& interface,
                                             const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {kest_sim_binary(), "cab", "--interface", interface};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto sim = std::make_unique<child_process>(where.command(argv));
    EXPECT_TRUE(sim->wait_for_stdout("kest-sim: ready"))
        << sim->stdout_text() << sim->stderr_text();
    return sim;
}

class CabEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        KESTD_REQUIRE_PRIVATE_NETWORK();
        net = std::make_unique<peer_network>("kc-dev");
        // A link dedicated to devices: neither end has an IP address.
        net->link("kc0", "", "kc0p", "");
    }

    static std::vector<std::string> server_options(std::vector<std::string> more = {}) {
        std::vector<std::string> options = {"--no-dxx", "--no-serial-port"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    std::optional<kest::device_entry> wait_listed(const std::string& serial,
                                                  std::chrono::milliseconds timeout = 10s) {
        return test::wait_listed(client, serial, timeout);
    }

    void link_loss_ends_the_session(const std::string& cut, const std::string& told);

    std::unique_ptr<peer_network> net;
    kest::device_client client{kest::client_timeouts{10s, 10s}};
    asio::io_context io;
};

TEST_F(CabEndToEnd, BothReplyFormsAreListedOnceWithTheirSerials) {
    // Form A carries a number (listed in upper-case base 36), form B text (sent reversed).
    // B0000 answers both queries, 1A2B3C is on two adapters; XYZ is out of every valid range.
    auto first = start_devices(
        *net, "kc0p",
        {"--device", "4d5e6f:echo,form=a", "--device", "1A2B3C:echo,form=b,mac=02:ca:b0:00:00:0a",
         "--device", "B0000:echo,form=ab", "--device", "XYZ:echo,form=b"});
    peer_network other("kc-dev2");
    other.link("kc1", "", "kc1p", "");
    auto again = start_devices(other, "kc1p", {"--device", "1A2B3C:echo,mac=02:ca:b0:00:00:0a"});
    // An adapter with the maker's own prefix is the host side of a device: never asked.
    peer_network own("kc-own");
    own.link("kc2", "", "kc2p", "", KESTD_MAKER_OUI_MAC);
    auto unasked = start_devices(own, "kc2p", {"--device", "C0000:echo"});

    kestd_server server(server_options({"--log-level", "debug"}));
    ASSERT_TRUE(server.ready()) << server.log();
    ASSERT_TRUE(wait_listed("1A2B3C")) << server.log();
    ASSERT_TRUE(again->wait_for_stdout("answered query A"));
    const auto raw = ask_landing("2 find", 5s);
    ASSERT_TRUE(raw);
    const auto devices = kest::parse_device_list(*raw);
    std::vector<std::string> serials;
    for (const auto& d : devices) serials.push_back(d.serial);
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"1A2B3C", "4D5E6F", "B0000"})) << *raw;
    EXPECT_TRUE(server.process().wait_for_stderr("[warning] [cab] invalid serial: XYZ"));
    EXPECT_FALSE(unasked->wait_for_stdout("answered query", 300ms)) << unasked->stdout_text();
}

// A device echoing at its input rate is ordinary use: a burst comes back whole. (A capture
// ring of slots the size of the capture's snapshot, 256 KiB, held a few dozen frames.)
TEST_F(CabEndToEnd, AnEchoedBurstComesBackWhole) {
    auto sim = start_devices(*net, "kc0p", {"--device", "1A2B3C:echo"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    const auto device = wait_listed("1A2B3C");
    ASSERT_TRUE(device) << server.log();
    tcp::socket a = client.open(io, *device, receive_room(16 << 20));
    std::string burst(3 << 20, '\0');
    std::mt19937 random(23);
    for (auto& c : burst) c = static_cast<char>(random());
    std::thread writer([&] { asio::write(a, asio::buffer(burst)); });
    const std::string back = receive(a, burst.size());
    writer.join();
    EXPECT_TRUE(back == burst) << server.log();
    EXPECT_TRUE(lines_with(server.log(), "frames lost").empty()) << server.log();
}

TEST_F(CabEndToEnd, ClientBytesGoOutInNumberedFramesAndEchoesReachEveryClient) {
    auto sim = start_devices(*net, "kc0p", {"--log-frames", "--device", "1A2B3C:echo"});
    kestd_server server(server_options({"--log-level", "debug"}));
    ASSERT_TRUE(server.ready());
    const auto device = wait_listed("1A2B3C");
    ASSERT_TRUE(device) << server.log();
    tcp::socket a = client.open(io, *device);
    tcp::socket b = client.open(io, *device);
    ASSERT_TRUE(server.process().wait_for_stderr("added client, now 2"));

    const std::string sent = pattern(3000, 7);
    asio::write(a, asio::buffer(sent));
    EXPECT_EQ(receive(a, sent.size()), sent);
    EXPECT_EQ(receive(b, sent.size()), sent);
    ASSERT_TRUE(sim->wait_for_stdout("cab frame 1A2B3C seq 2 len 26"));
    const std::string frames = sim->stdout_text();
    EXPECT_EQ(lines_with(frames, "cab frame 1A2B3C seq 0 len 1487").size(), 1u) << frames;
    EXPECT_EQ(lines_with(frames, "cab frame 1A2B3C seq 1 len 1487").size(), 1u) << frames;
    EXPECT_EQ(lines_with(frames, "cab frame").size(), 3u) << "no other frame, and none odd";

    // The last client leaving closes the driver, its capture loop broken off.
    a.close();
    b.close();
    EXPECT_TRUE(server.process().wait_for_stderr("closing cab driver")) << server.log();
    // A close asked for is no fault: told at debug.
    EXPECT_TRUE(server.process().wait_for_stderr("[debug] [cab] CAB read thread exiting: -2"))
        << server.log();
    EXPECT_TRUE(server.process().wait_for_stderr("driver closed"));
    // The write thread either sees the stop or fails on the closed pipe; both end it.
    ASSERT_TRUE(server.process().wait_for_stderr("CAB write thread ex")) << server.log();
    const std::string log = server.log();
    EXPECT_EQ(lines_with(log, "CAB write thread exiting").size() +
                  lines_with(log, "CAB write thread exception: ").size(),
              1u)
        << log;
    EXPECT_TRUE(lines_with(log, "[error]").empty()) << log;
}

TEST_F(CabEndToEnd, APacedStreamOfFragmentedMessagesArrivesWithoutAGap) {
    // Messages of 5000 bytes in five fragments each, 100 MB in all, at a rate a loaded
    // machine still keeps up with (at 25 MB/s, with the CPU taken by other work, the capture
    // ring overflowed in run after run). A sanitizer makes kestd several times slower: there
    // the stream is slower and shorter.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string rate = "5M";
    constexpr std::size_t total = 50'000'000;
#else
    const std::string rate = "10M";
    constexpr std::size_t total = 100'000'000;
#endif
    // Raw frames are not sent again: when this virtual machine takes the CPU from kestd or
    // from this reader for longer than the capture ring or the client's socket holds, bytes
    // are lost, and kestd says so. Such a run proves nothing about the relay and is run
    // again; a gap kestd did not report, or losses in every run, fail.
    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        auto sim = start_devices(
            *net, "kc0p", {"--device", "1A2B3C:stream:" + rate + ",message=5000,fragment=1000"});
        kestd_server server(server_options({"--log-level", "debug"}));
        ASSERT_TRUE(server.ready());
        const auto device = wait_listed("1A2B3C");
        ASSERT_TRUE(device) << server.log();
        tcp::socket a = client.open(io, *device, receive_room(16 << 20));
        tcp::socket b = client.open(io, *device, receive_room(16 << 20));
        asio::write(a, asio::buffer(std::string("go")));  // the device streams once it hears
        constexpr std::size_t chunk = 1 << 20;
        // The second client reads a little and then stops: it must not hold up the first.
        std::string b_got;
        std::thread other([&] { b_got = receive(b, chunk); });
        std::size_t intact = 0;
        while (intact < total) {
            const std::string got = receive(a, std::min(chunk, total - intact));
            if (got != pattern(got.size(), intact)) break;
            intact += got.size();
        }
        other.join();
        const bool b_whole = in_order(b_got);
        // A client's losses are logged as it is let go: the first one's before the stop, the
        // second one's at it.
        a.close();
        ASSERT_TRUE(server.process().wait_for_stderr("client removed")) << server.log();
        const std::size_t a_dropped = lines_with(server.log(), "client dropped ").size();
        server.process().signal(SIGINT);
        server.process().wait();
        const std::string log = server.log();
        const bool ring_full = !lines_with(log, "[cab] capture ring full, ").empty();
        const bool b_dropped = lines_with(log, "client dropped ").size() > a_dropped;
        // A frame lost in the middle of a message breaks its sequence; nothing else may.
        if (!ring_full) {
            EXPECT_TRUE(lines_with(log, "dropping").empty()) << log;
        }
        if (intact == total && b_whole) return;
        ASSERT_TRUE(intact == total || ring_full || a_dropped > 0)
            << "a gap after byte " << intact << " that kestd did not report\n" << log;
        ASSERT_TRUE(b_whole || ring_full || b_dropped)
            << "a gap in the second client's stream that kestd did not report\n" << log;
        std::cerr << "attempt " << attempt << ": a reported loss, the first client's after byte "
                  << intact << "\n";
        for (const auto& line : lines_with(log, " lost")) std::cerr << line << "\n";
        for (const auto& line : lines_with(log, "client dropped ")) std::cerr << line << "\n";
    }
    FAIL() << "bytes were lost in every one of " << attempts << " runs";
}

TEST_F(CabEndToEnd, ACaptureRingThatOverflowsIsLoggedAndTheStreamGoesOn) {
    // kestd stopped for longer than its capture ring holds of a 25 MB/s stream: the frames
    // that found no room are lost for good, and the log is where a user learns of the gap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string rate = "5M";  // what a sanitized kestd keeps up with
    const auto stopped = 4s;
#else
    const std::string rate = "25M";
    const auto stopped = 1500ms;
#endif
    auto sim = start_devices(*net, "kc0p",
                             {"--device", "1A2B3C:stream:" + rate + ",message=5000,fragment=1000"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    const auto device = wait_listed("1A2B3C");
    ASSERT_TRUE(device) << server.log();
    tcp::socket a = client.open(io, *device, receive_room(64 << 20));  // not what overflows
    asio::write(a, asio::buffer(std::string("go")));
    EXPECT_TRUE(in_order(receive(a, 1 << 20)));
    server.process().signal(SIGSTOP);
    std::this_thread::sleep_for(stopped);
    server.process().signal(SIGCONT);
    EXPECT_TRUE(server.process().wait_for_stderr(" frames lost")) << server.log();
    EXPECT_TRUE(lines_with(server.log(), "[warning] [cab] capture ring full, ").size() == 1)
        << "once a second at most:\n" << server.log();
    // What the ring held is relayed, then the stream after the gap.
    receive(a, 16 << 20);
    EXPECT_TRUE(in_order(receive(a, 1 << 20))) << "the stream flows on after the gap";
}

TEST_F(CabEndToEnd, BrokenFramesAroundEveryMessageLeaveTheStreamIntact) {
    // Before each message a short frame and a frame from another address, after its first
    // fragment a stray fragment of another message, every frame padded: the stream is whole.
    // A message that lost its middle fragment is dropped and told, never glued together.
    auto sim = start_devices(
        *net, "kc0p",
        {"--device",
         "1A2B3C:stream:2M,message=3000,fragment=1000,short,foreign,wrong-sequence,padded,"
         "fault-every=1",
         "--device", "4D5E6F:stream:2M,message=3000,fragment=1000,lose-middle"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    const auto faulty = wait_listed("1A2B3C");
    const auto lossy = wait_listed("4D5E6F");
    ASSERT_TRUE(faulty && lossy) << server.log();
    tcp::socket a = client.open(io, *faulty);
    asio::write(a, asio::buffer(std::string("go")));
    EXPECT_EQ(receive(a, 300'000), pattern(300'000));
    EXPECT_TRUE(server.process().wait_for_stderr("dropping short packet (23 bytes)"));
    EXPECT_TRUE(server.process().wait_for_stderr("dropping CAB2, unexpected sequence number: "));

    tcp::socket b = client.open(io, *lossy);
    asio::write(b, asio::buffer(std::string("go")));
    EXPECT_TRUE(server.process().wait_for_stderr(
        "[warning] [cab] dropping CAB2 message cut short: 2000 of 3000 bytes"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b.available(), 0u) << "no part of a cut message reaches the client";
}

// The link going away, by `cut`: the clients are let go and the device is dropped.
void CabEndToEnd::link_loss_ends_the_session(const std::string& cut, const std::string& told) {
    auto sim = start_devices(*net, "kc0p", {"--device", "1A2B3C:stream:2M"});
    kestd_server server(server_options());
    ASSERT_TRUE(server.ready());
    const auto device = wait_listed("1A2B3C");
    ASSERT_TRUE(device) << server.log();
    tcp::socket a = client.open(io, *device);
    tcp::socket b = client.open(io, *device);
    asio::write(a, asio::buffer(std::string("go")));
    EXPECT_TRUE(in_order(receive(a, 100'000)));
    run_command(cut);
    EXPECT_TRUE(ended_by_server(a));
    EXPECT_TRUE(ended_by_server(b));
    EXPECT_TRUE(server.process().wait_for_stderr(told)) << server.log();
    EXPECT_TRUE(server.process().wait_for_stderr("driver read error")) << server.log();
    const auto raw = ask_landing("2 find", 5s);
    ASSERT_TRUE(raw) << server.log();
    EXPECT_EQ(*raw, "") << "the device is gone with its link";
}

TEST_F(CabEndToEnd, TheAdapterGoingAwayDisconnectsTheClientsAndTheDeviceIsDropped) {
    link_loss_ends_the_session("ip link del kc0", "[error] [cab] CAB read thread exiting: -1");
}

// Only the carrier goes: the capture itself would wait on for good.
TEST_F(CabEndToEnd, APulledCableDisconnectsTheClientsAndTheDeviceIsDropped) {
    link_loss_ends_the_session("ip -n " + net->name() + " link set kc0p down",
                               "[warning] [cab] link down on kc0");
}

TEST_F(CabEndToEnd, WithoutTheCaptureCapabilityTheOtherTransportsStillWork) {
    // A network device beside the raw-frame one, on a link with addresses this time.
    peer_network ip_net("kc-ip");
    ip_net.link("kc3", "10.41.0.1/24", "kc3p", "10.41.0.2/24");
    auto cab = start_devices(ip_net, "kc3p", {"--device", "B0000:echo"});
    child_process tcp_device(ip_net.command({kest_sim_binary(), "tcp", "--device", "1A2B3C:echo"}));
    ASSERT_TRUE(tcp_device.wait_for_stderr("kest-sim: ready")) << tcp_device.stderr_text();

    kestd_server server({"--tcp", "--no-dxx", "--no-serial-port"},
                        {"setpriv", "--bounding-set", "-net_raw"});
    ASSERT_TRUE(server.ready()) << server.log();
    const auto device = wait_listed("1A2B3C");
    ASSERT_TRUE(device) << server.log();
    EXPECT_FALSE(kest::find_device(client.find(), "B0000"));
    const auto warnings = lines_with(server.log(), "unable to activate interface: ");
    ASSERT_FALSE(warnings.empty()) << server.log();
    EXPECT_NE(warnings.front().find("Operation not permitted"), std::string::npos)
        << warnings.front();
    EXPECT_FALSE(cab->wait_for_stdout("answered query", 100ms));

    tcp::socket c = client.open(io, *device);
    asio::write(c, asio::buffer(std::string("still here")));
    EXPECT_EQ(receive(c, 10), "still here");
}

}  // namespace
}  // namespace kestd::test
