// CAB discovery and the CAB driver in this process, against a raw-frame peer at the far end
// of veth links in another network namespace.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "driver/cab/cab_driver.hpp"
#include "driver/cab/find_devices.hpp"
#include "driver/cab/get_mac_address.hpp"
#include "driver/cab/search_log.hpp"
#include "driver/cab/weak_cab_driver.hpp"
#include "cab_frames.hpp"
#include "driver/contract/driver_contract.hpp"
#include "support/log_capture.hpp"
#include "support/peer_network.hpp"
#include "support/private_network.hpp"
#include "support/raw_peer.hpp"

namespace kestd::driver::cab {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;
using test::log_capture;
using test::OpenDriver;
using test::peer_network;
using test::raw_peer;

// Integration tests that run discovery and an open CAB driver in this process against raw_peer
// endpoints at the far end of veth links, which peer_network builds in another namespace; they
// skip without root. Device frames are forged by header and the reply builders, sent by the peer,
// and the peer also receives what this process sent. sysfs and /proc counters show that nothing
// went out and nothing leaked. discover runs one async_find_devices window on its own io_context,
// and the CabDriver fixture opens a driver on cab0, pumping its loop through run_until. cab_device
// plugs the same links into the shared driver contract suite.
bytes header(const mac_address& to, const mac_address& from, std::uint16_t length,
             std::uint16_t sequence, std::uint8_t flags) {
    bytes f(to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), {0xCA, 0xB2, 0xAA, 0xAA, 0x55, 0x55});
    f.push_back(static_cast<std::uint8_t>(length));
    f.push_back(static_cast<std::uint8_t>(length >> 8));
    f.push_back(static_cast<std::uint8_t>(sequence));
    f.push_back(static_cast<std::uint8_t>(sequence >> 8));
    f.push_back(flags);
    f.push_back(0);
    return f;
}

// Serial characters go backwards from payload offset 20, so "A0000" fills offsets 20 down to 16;
// all other payload bytes stay zero.
bytes form_b_reply(const mac_address& to, const mac_address& from, const std::string& serial) {
    bytes f = header(to, from, 26, 0, 0x03);
    bytes payload(26, 0);
    payload[0] = payload[1] = 0x01;
    for (std::size_t i = 0; i < serial.size(); ++i) payload[20 - i] = serial[i];
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

bytes form_a_reply(const mac_address& to, const mac_address& from, std::uint64_t serial) {
    bytes f = header(to, from, 40, 0, 0x03);
    bytes payload(40, 0);
    // Payload bytes 6 and 7 are left zero here; the serial follows at offsets 10-17, low byte
    // first.
    const bytes fixed = {0xAA, 0x0C, 0x28, 0x00, 0x25, 0x00, 0, 0, 0x9B, 0xA1};
    std::copy(fixed.begin(), fixed.end(), payload.begin());
    for (int i = 0; i < 8; ++i) payload[10 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Bytes 6-11 of an Ethernet frame are its source address.
mac_address source_of(const bytes& frame) {
    mac_address mac{};
    std::copy_n(frame.begin() + 6, 6, mac.begin());
    return mac;
}

// Reads a little-endian code from frame bytes 24-27. The top byte is cast first because a uint8
// promotes to int, and 0xFF shifted by 24 does not fit in a 32-bit int.
std::uint32_t query_code(const bytes& frame) {
    return frame[24] | frame[25] << 8 | frame[26] << 16 |
           static_cast<std::uint32_t>(frame[27]) << 24;
}

std::uint64_t tx_packets(const std::string& interface) {
    // If the counter file can't be read, n stays 0.
    std::ifstream in("/sys/class/net/" + interface + "/statistics/tx_packets");
    std::uint64_t n = 0;
    in >> n;
    return n;
}

std::size_t open_descriptors() {
    // The iterator holds one descriptor on the directory while counting, and does so in every
    // call, so two counts can be compared.
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// One discovery run with the window given, on a loop of its own.
struct discovery_result {
    // started is what async_find_devices returned; done is set only by its completion handler.
    bool started = false;
    bool done = false;
    found_device_map found;
};

discovery_result discover(std::chrono::milliseconds window,
                          const std::function<void()>& while_collecting = {}) {
    asio::io_context io;
    discovery_result r;
    // The queries are out by the time this returns, so while_collecting can receive them from the
    // peer before the loop runs, and replies sent there are still read when the window ends.
    r.started = async_find_devices(io, window, r.found, [&] { r.done = true; });
    if (while_collecting) while_collecting();
    io.run();
    return r;
}

class CabLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::in_private_network()) GTEST_SKIP() << "needs root and network namespaces";
        // Each test gets its own peer_network; tests add the links they need.
        devices = std::make_unique<peer_network>("cabdev");
    }
    std::unique_ptr<peer_network> devices;
};

TEST_F(CabLinks, WithoutUsableAdaptersTheWindowStillEnds) {
    log_capture log;
    // No links are made, so no adapter qualifies; loopback's sent-packet counter must not move
    // even though the window runs to its end.
    const auto before = tx_packets("lo");
    const auto r = discover(20ms);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(r.found.empty());
    EXPECT_EQ(tx_packets("lo"), before) << "loopback is never asked";
}

TEST_F(CabLinks, RepliesOfBothFormsOnTwoAdaptersListEachDeviceOnce) {
    devices->link("cab0", "10.7.0.1/24", "dev0", "10.7.0.2/24");
    devices->link("cab1", "10.7.1.1/24", "dev1", "10.7.1.2/24");
    raw_peer first(devices->name(), "dev0");
    raw_peer second(devices->name(), "dev1");
    log_capture log;
    const auto r = discover(300ms, [&] {
        // Each link sees query A then query B from its own adapter.
        for (raw_peer* peer : {&first, &second}) {
            const auto a = peer->receive();
            const auto b = peer->receive();
            ASSERT_TRUE(a && b);
            ASSERT_EQ(a->size(), 28u);
            // Codes are read as little-endian words: query A comes first, then query B, and both
            // are broadcast.
            EXPECT_EQ(query_code(*a), 0x44A11BAAu);
            EXPECT_EQ(query_code(*b), 0x00000001u);
            EXPECT_EQ(bytes(a->begin(), a->begin() + 6), bytes(6, 0xFF));
            const mac_address adapter = source_of(*a);
            const mac_address device = peer->mac();
            // One device answering both queries with one serial, on both links; one more
            // with a broken serial, and one more on the first link only.
            peer->send(form_a_reply(adapter, device, 36ull * 36 * 36 * 36 * 10));  // a0000
            // The form A serial 10 * 36^4 and the form B "A0000" give the same key, so the device
            // is listed once. "A 1" fails on each link, giving two log lines, with its space
            // logged as \x20.
            peer->send(form_b_reply(adapter, device, "A0000"));
            peer->send(form_b_reply(adapter, device, "A 1"));
            if (peer == &first) peer->send(form_b_reply(adapter, device, "123456"));
        }
    });
    ASSERT_TRUE(r.done);
    ASSERT_EQ(r.found.size(), 2u);
    ASSERT_TRUE(r.found.contains("A0000"));
    ASSERT_TRUE(r.found.contains("123456"));
    const auto& a0000 = dynamic_cast<const weak_cab_driver&>(*r.found.at("A0000"));
    // Both links answer for A0000, so either adapter may be the one kept.
    EXPECT_TRUE(a0000.adapter() == "cab0" || a0000.adapter() == "cab1");
    EXPECT_EQ(r.found.at("123456")->name(), "cab");
    EXPECT_EQ(dynamic_cast<const weak_cab_driver&>(*r.found.at("123456")).device(), first.mac());
    EXPECT_EQ(log.count("invalid serial: A\\x201"), 2u);
}

TEST_F(CabLinks, LinksThatCannotReachADeviceAreNeverAsked) {
    // The maker's own adapter is the devices' side of a link; a link whose far end is down
    // has nobody on it.
    devices->link("oui0", "10.7.2.1/24", "dev2", "10.7.2.2/24", KESTD_MAKER_OUI_MAC);
    devices->link("down0", "10.7.3.1/24", "dev3", "10.7.3.2/24");
    // dev3 goes down inside the namespace, leaving down0 with no far end; its sent counter must
    // not move.
    test::run_command("ip -n " + devices->name() + " link set dev3 down");
    raw_peer behind_oui(devices->name(), "dev2");
    const auto down_before = tx_packets("down0");
    const auto r = discover(50ms);
    EXPECT_TRUE(r.done);
    // Nothing reaches the peer behind the maker-OUI adapter within 100 ms.
    EXPECT_EQ(behind_oui.receive(100ms), std::nullopt);
    EXPECT_EQ(tx_packets("down0"), down_before);
}

TEST_F(CabLinks, AnAdaptersAddressIsItsOwnNotThatOfANameItIsPartOf) {
    // Empty address strings give links with no IP addresses. cabx1 is a prefix of cabx10, so a
    // lookup that matched on a prefix would return the wrong adapter's MAC.
    devices->link("cabx1", "", "devx1", "", "02:00:00:00:00:01");
    devices->link("cabx10", "", "devx10", "", "02:00:00:00:00:10");
    mac_address mac{};
    ASSERT_TRUE(get_mac_address("cabx10", mac));
    EXPECT_EQ(mac, (mac_address{0x02, 0, 0, 0, 0, 0x10}));
    ASSERT_TRUE(get_mac_address("cabx1", mac));
    EXPECT_EQ(mac, (mac_address{0x02, 0, 0, 0, 0, 0x01}));
    EXPECT_FALSE(get_mac_address("cabx", mac)) << "a part of a name is no adapter";
}

// A capture of `frames`, read back from a file as from an adapter's ring.
struct recorded_capture {
    // Writes `frames` to a pcap file through a dead handle, with caplen equal to the full length,
    // then reopens the file offline so read_replies reads them as if from a live capture.
    explicit recorded_capture(const std::vector<bytes>& frames) {
        pcap_t* dead = ::pcap_open_dead(DLT_EN10MB, 65535);
        pcap_dumper_t* dump = ::pcap_dump_open(dead, path.c_str());
        for (const auto& f : frames) {
            pcap_pkthdr header{};
            header.caplen = header.len = static_cast<bpf_u_int32>(f.size());
            ::pcap_dump(reinterpret_cast<unsigned char*>(dump), &header, f.data());
        }
        ::pcap_dump_close(dump);
        ::pcap_close(dead);
        char errors[PCAP_ERRBUF_SIZE] = "";
        // handle stays null if reopening fails; the first block asserts it before use.
        handle = ::pcap_open_offline(path.c_str(), errors);
    }
    ~recorded_capture() {
        if (handle != nullptr) ::pcap_close(handle);
        std::filesystem::remove(path);
    }
    // The process id in the file name keeps test processes running at once from sharing a file.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("kestd-replies-" + std::to_string(::getpid()) + ".pcap"))
                           .string();
    pcap_t* handle = nullptr;
};

TEST(CabReplies, AWindowsEndReadsABoundedNumberOfFramesAndCapsTheDevices) {
    const kest::sim::cab::mac_address adapter{0x02, 0, 0, 0, 0, 1};
    std::vector<bytes> frames;
    // Ten devices, D00000 to D00009, each reply pushed twice, for 20 frames in all.
    for (int i = 0; i < 10; ++i) {
        bytes reply(kest::sim::cab::reply_b_size);
        const kest::sim::cab::mac_address device{0x02, 0, 0, 0, 1, static_cast<std::uint8_t>(i)};
        kest::sim::cab::write_reply_b(reply.data(), adapter, device, "D0000" + std::to_string(i));
        frames.push_back(reply);
        frames.push_back(reply);  // each device answers both queries
    }
    {
        // A flood that keeps coming ends the read at the bound, with what was read so far kept.
        recorded_capture capture(frames);
        ASSERT_NE(capture.handle, nullptr);
        found_device_map found;
        bool full = false;
        // A bound of 7 reads frames 0-6: two each for devices 0-2 and one for device 3, so four
        // devices are found.
        EXPECT_EQ(read_replies(capture.handle, "cab0", found, full, 7), 7u);
        EXPECT_EQ(found.size(), 4u);
        EXPECT_FALSE(full);
    }
    {
        recorded_capture capture(frames);
        found_device_map found;
        bool full = false;
        // With no bound all 20 frames are read; the repeated replies add no entries.
        EXPECT_EQ(read_replies(capture.handle, "cab0", found, full), frames.size());
        EXPECT_EQ(found.size(), 10u);
        EXPECT_TRUE(found.contains("D00009"));
        EXPECT_FALSE(full);
    }
    {
        // A transport already at its cap takes no more, and says so.
        recorded_capture capture(frames);
        found_device_map found;
        // Filled up to the cap with null entries: read_replies adds nothing and sets full.
        for (std::size_t i = 0; i < max_found_per_transport; ++i) {
            found.emplace("X" + std::to_string(i), nullptr);
        }
        bool full = false;
        read_replies(capture.handle, "cab0", found, full);
        EXPECT_EQ(found.size(), max_found_per_transport);
        EXPECT_TRUE(full);
    }
}

TEST_F(CabLinks, ALoopTornDownMidWindowNeverCallsDoneAndClosesItsAdapters) {
    devices->link("cab0", "", "dev0", "");
    raw_peer device(devices->name(), "dev0");
    log_capture log;
    bool done = false;
    found_device_map found;
    const auto descriptors = open_descriptors();
    {
        asio::io_context io;
        // A 10 s window, so the loop is destroyed long before the window ends.
        EXPECT_TRUE(async_find_devices(io, 10s, found, [&] { done = true; }));
        ASSERT_TRUE(device.receive(1s)) << "the queries went out";
        io.run_for(20ms);
    }  // the loop goes with the run's handler in it
    EXPECT_FALSE(done);
    EXPECT_TRUE(found.empty());
    // Destroying the loop must also release the adapters' capture descriptors, bringing the count
    // back to where it started.
    EXPECT_EQ(open_descriptors(), descriptors) << "its capture handles went with it";
    EXPECT_EQ(log.count("error waiting for CAB discovery"), 0u);
}

// An open driver on one link, with the device's end in hand.
class CabDriver : public CabLinks {
protected:
    void SetUp() override {
        // The base SetUp may skip the test, and nothing below must run after a skip.
        CabLinks::SetUp();
        if (IsSkipped()) return;
        devices->link("cab0", "10.7.0.1/24", "dev0", "10.7.0.2/24");
        device = std::make_unique<raw_peer>(devices->name(), "dev0");
        // The driver is opened as if found under serial A0000; that serial decides which search
        // answers it leaves out.
        weak_cab_driver found("cab0", device->mac(), "A0000");
        driver = found.open(io);
        // The adapter's address, as the driver's frames carry it.
        get_mac_address("cab0", adapter);
    }

    // Runs the loop until `done` or the time is up.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // Runs the loop in short slices so done() is checked often; restart lets the next
            // slice run if the loop ran out of work.
            io.run_for(10ms);
            io.restart();
        }
        return done();
    }

    asio::io_context io;
    std::unique_ptr<raw_peer> device;
    std::shared_ptr<driver_base> driver;
    mac_address adapter{};
    log_capture log;
};

TEST_F(CabDriver, AClientWriteReachesTheDeviceInNumberedFramesOfAtMost1487Bytes) {
    bytes data(3000);
    std::iota(data.begin(), data.end(), 0);
    bool written = false;
    driver->async_write(asio::buffer(data),
                        [&](const boost::system::error_code& ec, std::size_t n) {
                            EXPECT_FALSE(ec);
                            EXPECT_EQ(n, 3000u);
                            written = true;
                        });
    ASSERT_TRUE(run_until([&] { return written; }));
    bytes arrived;
    std::uint16_t expected = 0;
    int frames = 0;
    // Frames are collected until all 3000 bytes are back; with at most 1487 bytes per frame that
    // takes at least 3 frames.
    while (arrived.size() < data.size()) {
        const auto frame = device->receive();
        ASSERT_TRUE(frame) << "after " << arrived.size() << " bytes";
        ASSERT_GE(frame->size(), 25u);
        EXPECT_EQ(source_of(*frame), adapter);
        EXPECT_EQ(bytes(frame->begin(), frame->begin() + 6),
                  bytes(device->mac().begin(), device->mac().end()));
        const std::size_t length = (*frame)[18] | (*frame)[19] << 8;
        // Each frame is exactly its header plus its length, with flags 0x03 and a sequence
        // counting up from 0, so every frame is a whole message.
        EXPECT_EQ(frame->size(), 24 + length) << "no padding, no more than the length";
        EXPECT_LE(length, 1487u);
        EXPECT_EQ((*frame)[20] | (*frame)[21] << 8, expected++);
        EXPECT_EQ((*frame)[22], 0x03);
        EXPECT_EQ((*frame)[23], 0x00);
        arrived.insert(arrived.end(), frame->begin() + 24, frame->end());
        ++frames;
    }
    EXPECT_GE(frames, 3);
    EXPECT_EQ(arrived, data);
}

// A device answers every search, also while it is open. Right after this process searched
// the link, its answer is left out of its stream; a message of the same shape that is no
// answer of its own, or comes outside a search, is the device's data.
TEST_F(CabDriver, OnlyTheDevicesOwnAnswerToASearchIsLeftOutOfItsStream) {
    bytes first = header(adapter, device->mac(), 3, 0, 0x03);
    first.insert(first.end(), {1, 2, 3});
    // 10 * 36^4 is A0000, the driver's own serial, so during the search this answer is left out;
    // lookalike carries A00001, so it counts as data.
    const bytes answer = form_a_reply(adapter, device->mac(), 36 * 36 * 36 * 36 * 10);  // A0000
    const bytes lookalike = form_b_reply(adapter, device->mac(), "A00001");
    bytes got;
    std::vector<char> buffer(65536);
    std::size_t wanted = 0;
    std::function<void()> read = [&] {
        driver->async_read(
            asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
                ASSERT_FALSE(ec) << ec.message();
                got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
                if (got.size() < wanted) read();
            });
    };
    const auto message_of = [](const bytes& frame) { return bytes(frame.begin() + 24, frame.end()); };

    // Marks cab0 as searched just now, as a discovery run would.
    note_search("cab0");
    for (const auto& frame : {first, answer, lookalike, first}) device->send(frame);
    bytes expected = {1, 2, 3};
    const bytes data = message_of(lookalike);
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), {1, 2, 3});
    wanted = expected.size();
    read();
    ASSERT_TRUE(run_until([&] { return got.size() >= wanted; }));
    // Running a little longer shows that no further bytes, such as the answer's, follow the
    // expected ones.
    io.run_for(50ms);
    EXPECT_EQ(got, expected);

    // Once no search is under way, an answer's shape is data like any other.
    std::this_thread::sleep_for(answers_expected_for + 100ms);
    got.clear();
    device->send(answer);
    wanted = message_of(answer).size();
    read();
    ASSERT_TRUE(run_until([&] { return got.size() >= wanted; }));
    EXPECT_EQ(got, message_of(answer));
}

TEST_F(CabDriver, DeviceMessagesArriveWholeAndForeignFramesAreNot) {
    bytes message(4000);
    std::iota(message.begin(), message.end(), 7);
    mac_address stranger = device->mac();
    // Flipping the last address byte gives a source that the driver's filter must reject.
    stranger[5] ^= 0xFF;
    bytes foreign = header(adapter, stranger, 3, 0, 0x03);
    foreign.insert(foreign.end(), {1, 2, 3});
    device->send(foreign);
    // 4000 bytes go in fragments of 1486, 1486 and 1028, all with sequence 12; only the first
    // header announces the total.
    for (std::size_t at = 0; at < message.size(); at += 1486) {
        const std::size_t n = std::min<std::size_t>(1486, message.size() - at);
        const std::uint8_t flags = (at == 0 ? 0x01 : 0) | (at + n == message.size() ? 0x02 : 0);
        bytes f = header(adapter, device->mac(), at == 0 ? 4000 : 0, 12, flags);
        f.insert(f.end(), message.begin() + static_cast<long>(at),
                 message.begin() + static_cast<long>(at + n));
        device->send(f);
    }
    bytes got;
    std::vector<char> buffer(65536);
    std::function<void()> read = [&] {
        driver->async_read(
            asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
                ASSERT_FALSE(ec) << ec.message();
                got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
                if (got.size() < message.size()) read();
            });
    };
    read();
    ASSERT_TRUE(run_until([&] { return got.size() >= message.size(); }));
    EXPECT_EQ(got, message) << "the stranger's frame is filtered out";
}

TEST_F(CabDriver, CloseEndsAPendingReadAndStopsBothThreads) {
    std::vector<char> buffer(100);
    std::optional<boost::system::error_code> result;
    driver->async_read(asio::buffer(buffer),
                       [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    io.run_for(20ms);
    io.restart();
    // A second close also returns true, and each log line below still appears only once.
    EXPECT_TRUE(driver->close());
    EXPECT_TRUE(driver->close()) << "a second close is harmless";
    ASSERT_TRUE(run_until([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_EQ(log.count("closing cab driver"), 1u);
    // The read thread logs -2 when close stops it, and -1 in the link-removal test.
    EXPECT_EQ(log.count("CAB read thread exiting: -2"), 1u);
    EXPECT_EQ(log.count("CAB write thread"), 1u);
}

TEST_F(CabDriver, ADriverLetGoWithoutCloseStopsItsThreadsFirst) {
    // Dropping the only shared_ptr destroys the driver, and its read thread logs its exit without
    // any close call.
    driver.reset();
    EXPECT_EQ(log.count("CAB read thread exiting: -2"), 1u);
    EXPECT_EQ(log.count("driver destroyed"), 1u);
}

TEST_F(CabDriver, TheLinkGoingAwayEndsThePendingRead) {
    std::vector<char> buffer(100);
    std::optional<boost::system::error_code> result;
    driver->async_read(asio::buffer(buffer),
                       [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    io.run_for(20ms);
    io.restart();
    // Deleting cab0 also removes its veth peer, and the pending read must finish with eof.
    test::run_command("ip link del cab0");
    ASSERT_TRUE(run_until([&] { return result.has_value(); }))
        << "clients would hang on a device that is gone";
    EXPECT_EQ(*result, asio::error::eof);
    EXPECT_EQ(log.count("CAB read thread exiting: -1"), 1u);
    driver->close();
}

// The device's side of the driver contract: a raw-frame peer at the far end of a veth.
class cab_device : public test::driver_under_test {
public:
    // Each open builds a fresh link and peer and opens a driver without a serial.
    std::shared_ptr<driver_base> open(asio::io_context& io) override {
        devices_.link("cab0", "10.7.0.1/24", "dev0", "10.7.0.2/24");
        peer_ = std::make_unique<raw_peer>(devices_.name(), "dev0");
        get_mac_address("cab0", adapter_);
        return weak_cab_driver("cab0", peer_->mac()).open(io);
    }
    // One message per frame, as a device sending a stream of short messages does.
    void send(const bytes& data) override {
        // Each chunk of up to 1486 bytes is a complete message flagged 0x03 with the next sequence
        // number, which wraps at 65536.
        for (std::size_t at = 0; at < data.size(); at += max_payload) {
            const std::size_t n = std::min(max_payload, data.size() - at);
            bytes f =
                header(adapter_, peer_->mac(), static_cast<std::uint16_t>(n), sequence_++, 0x03);
            f.insert(f.end(), data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(at + n));
            peer_->send(f);
        }
    }
    // Polls the peer in 100 ms slices until n bytes arrive or the limit passes, so it may return
    // fewer than n; frames of 24 bytes or less carry nothing and are skipped.
    bytes receive(std::size_t n, std::chrono::milliseconds limit) override {
        bytes got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            const auto frame = peer_->receive(100ms);
            if (frame && frame->size() > 24)
                got.insert(got.end(), frame->begin() + 24, frame->end());
        }
        return got;
    }
    void go_away() override { test::run_command("ip link del cab0"); }

private:
    static constexpr std::size_t max_payload = 1486;
    peer_network devices_{"cabdev"};
    std::unique_ptr<raw_peer> peer_;
    mac_address adapter_{};
    std::uint16_t sequence_ = 0;
};

// Runs the shared OpenDriver suite on cab_device, skipped without a private network; eof is also
// what TheLinkGoingAwayEndsThePendingRead gets when the link is deleted.
INSTANTIATE_TEST_SUITE_P(
    Cab, OpenDriver,
    ::testing::Values(test::driver_kind{
        "Cab", [] { return std::make_unique<cab_device>(); },
        [] { return test::in_private_network() ? "" : "needs root and network namespaces"; },
        asio::error::eof}),
    test::kind_name);

TEST(CabDriverSetUp, AnAdapterWithoutAnAddressFailsBeforeAnyThreadStarts) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    log_capture log;
    asio::io_context io;
    try {
        // nosuch0 has no address, so open throws before any thread starts; the partly built driver
        // is still destroyed and logs that.
        weak_cab_driver("nosuch0", mac_address{}).open(io);
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unable to get MAC address for nosuch0");
    }
    EXPECT_EQ(log.count("CAB read thread"), 0u);
    EXPECT_EQ(log.count("driver destroyed"), 1u);
}

}  // namespace
}  // namespace kestd::driver::cab
