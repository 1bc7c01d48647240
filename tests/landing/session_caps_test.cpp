// The landing's limits on what one find can make it hold and send: the number of sessions and
// the size of the device list. In-process, with a transport that reports as many devices as
// a test wants, in a private network.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <set>
#include <thread>

#include "libkest/device_client.hpp"
#include "libkest/device_list.hpp"
#include "libkest/request_client.hpp"
#include "landing/landing.hpp"
#include "support/fake_transport.hpp"
#include "support/log_capture.hpp"
#include "support/private_network.hpp"
#include "support/running_landing.hpp"

namespace kestd::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// `count` devices with serials of `length` characters ("0000", "0001", ... padded on the left
// with 'A'), as a transport would report them.
void see_devices(driver::found_device_map& found, std::size_t count, std::size_t length) {
    for (std::size_t i = 0; i < count; ++i) {
        std::string serial = std::to_string(10000 + i).substr(1);
        serial.insert(0, length - serial.size(), 'A');
        found.try_emplace(serial, nullptr);
    }
}

std::optional<std::string> find() {
    kest::request_client client(20s);  // hundreds of sessions start within one find
    return client.request(kest::landing_endpoint(), "2 find");
}

std::set<std::string> serials(const std::string& list) {
    std::set<std::string> result;
    for (const auto& entry : kest::parse_device_list(list)) result.insert(entry.serial);
    return result;
}

TEST(SessionCaps, DevicesBeyondTheSessionCapAreNotListedUntilPlacesAreFree) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    log_capture log;
    // One run finds at most as many devices as the landing holds sessions; what overflows
    // them is a session kept for its client while a run finds a whole new set.
    fake_transport transport("AB12CD");
    std::atomic<std::size_t> others{0};
    auto transports = transport.transports();
    transports.dxx = [&](driver::found_device_map& found) { see_devices(found, others, 6); };
    running_landing landing(transports);
    kest::device_client client;
    const auto alone = client.find();
    ASSERT_EQ(alone.size(), 1u);
    asio::io_context io;
    auto data = client.open(io, alone[0]);
    ASSERT_TRUE(log.wait_for("added client, now 1"));

    transport.present = false;
    others = landing::max_devices;
    const auto first = find();
    ASSERT_TRUE(first);
    const auto listed = serials(*first);
    EXPECT_EQ(listed.size(), landing::max_devices);
    EXPECT_TRUE(listed.contains("AB12CD")) << "a session in use is never dropped";
    EXPECT_EQ(log.count("[warning] [landing] too many devices, 1 not listed"), 1u);
    // The sessions held are kept; the one left out is still left out, and said so again.
    const auto second = find();
    ASSERT_TRUE(second);
    EXPECT_EQ(serials(*second), listed);
    EXPECT_EQ(log.count("too many devices, 1 not listed"), 2u);

    // Its client gone, the session kept beyond the run's devices makes room for the last.
    data.close();
    ASSERT_TRUE(log.wait_for("driver closed"));
    const auto third = find();
    ASSERT_TRUE(third);
    const auto now_listed = serials(*third);
    EXPECT_EQ(now_listed.size(), landing::max_devices);
    EXPECT_FALSE(now_listed.contains("AB12CD"));
    EXPECT_EQ(log.count("too many devices"), 2u);
    EXPECT_EQ(kest::request_client(2s).request(kest::landing_endpoint(), "2 version"), "2");
}

TEST(SessionCaps, ADeviceListTooLongForOneDatagramIsCutAtWholeLines) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    log_capture log(boost::log::trivial::info);
    // Serials this long never come from a real transport; they make the cap's worth of
    // sessions outgrow one datagram.
    constexpr std::size_t length = 300;
    transport_set transports;
    transports.serial_port = [](driver::found_device_map& found) {
        see_devices(found, landing::max_devices, length);
    };
    running_landing landing(transports);

    const auto reply = find();
    ASSERT_TRUE(reply) << "still answered, in one datagram";
    EXPECT_LE(reply->size(), landing::max_list_size);
    const auto entries = kest::parse_device_list(*reply);  // throws on a broken line
    for (const auto& entry : entries) EXPECT_EQ(entry.serial.size(), length);
    const std::size_t left_out = landing::max_devices - entries.size();
    EXPECT_GT(left_out, 0u);
    // Every line is as long as the first, so the next one would not have fitted.
    const std::size_t line = reply->find('\n');
    EXPECT_GT(reply->size() + 1 + line, landing::max_list_size);
    EXPECT_EQ(log.count("[warning] [landing] device list too long for one datagram, " +
                        std::to_string(left_out) + " devices left out"),
              1u);
    EXPECT_EQ(kest::request_client(2s).request(kest::landing_endpoint(), "2 version"), "2");
}

}  // namespace
}  // namespace kestd::test
