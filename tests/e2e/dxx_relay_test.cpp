// kestd end to end with simulated USB bridge devices: find, open, relay, share, unplug.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "libkest/device_client.hpp"
#include "support/kestd_server.hpp"
#include "support/private_network.hpp"
#include "support/stream_checks.hpp"

namespace kestd::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What arrived of `n` bytes: an error cuts it short instead of throwing, since a throw in a
// helper thread, or past one still running, would end the whole test program.
std::string receive_some(tcp::socket& socket, std::size_t n) {
    std::string got(n, '\0');
    boost::system::error_code ec;
    got.resize(asio::read(socket, asio::buffer(got), ec));
    return got;
}

class DxxEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { KESTD_REQUIRE_PRIVATE_NETWORK(); }
    kest::device_client client;
    asio::io_context io;
};

TEST_F(DxxEndToEnd, ClientsShareAnEchoDeviceByteExactBothWays) {
    simulated_server server({"AB12CD:echo", "--kind 0", "A00001:echo"}, {}, "dxx");
    ASSERT_TRUE(server.ready(2)) << server.log();
    for (const char* serial : {"AB12CD", "A00001"}) {
        SCOPED_TRACE(serial);
        const auto device = client.locate(serial);
        tcp::socket a = client.open(io, device);
        tcp::socket b = client.open(io, device);
        ASSERT_TRUE(server.process().wait_for_stderr("added client, now 2"));
        // One client write of 2 MiB: it reaches the device whole, and its echo both clients.
        const std::string big = pattern(2 << 20);
        std::thread writer([&] {
            boost::system::error_code ec;
            asio::write(a, asio::buffer(big), ec);
        });
        std::string got_a;
        std::thread reader([&] { got_a = receive_some(a, big.size()); });
        const std::string got_b = receive_some(b, big.size());
        writer.join();
        reader.join();
        EXPECT_TRUE(got_a == big) << got_a.size();
        EXPECT_TRUE(got_b == big) << got_b.size();
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
    EXPECT_TRUE(lines_with(server.log(), "client dropped").empty()) << server.log();
}

TEST_F(DxxEndToEnd, ALongStreamReachesEveryClientInOrder) {
    simulated_server server({"--kind 0", "123456:stream"}, {"--log-level", "info"}, "dxx");
    ASSERT_TRUE(server.ready(1)) << server.log();
    const auto device = client.locate("123456");
    tcp::socket a = client.open(io, device);
    tcp::socket b = client.open(io, device);
    std::string got_a, got_b;
    std::thread reader([&] { got_a = receive_some(a, 8 << 20); });
    got_b = receive_some(b, 8 << 20);
    reader.join();
    EXPECT_EQ(got_a.size(), 8u << 20);
    EXPECT_TRUE(in_order(got_a)) << "no status byte or gap in the stream";
    EXPECT_TRUE(in_order(got_b));
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(DxxEndToEnd, UnplugMidStreamDisconnectsTheClientsAndTheNextFindDropsIt) {
    simulated_server server({"123456:stream", "AB12CD"}, {}, "dxx");
    ASSERT_TRUE(server.ready(2)) << server.log();
    const auto device = client.locate("123456");
    tcp::socket a = client.open(io, device);
    tcp::socket b = client.open(io, device);
    receive(a, 100000);
    server.process().write_stdin("unplug 123456\n");
    EXPECT_TRUE(ended_by_server(a));
    EXPECT_TRUE(ended_by_server(b));
    EXPECT_TRUE(server.process().wait_for_stderr("read error: device: 1")) << server.log();
    EXPECT_TRUE(server.process().wait_for_stderr("driver closed"));
    // Transfers fail before the device leaves the bus listing, as on real hardware; once the
    // simulator says it is unplugged, the next find no longer sees it.
    ASSERT_TRUE(server.process().wait_for_stdout("kest-sim: unplugged 123456"));
    EXPECT_EQ(client.find().size(), 1u);
    EXPECT_TRUE(server.process().wait_for_stderr("removing device 123456, no longer found"));
    EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace kestd::test
