// The DXX transport against simulated USB bridge devices: kestd's libusb code as users run
// it, with umockdev standing in for the kernel's device nodes.
#include "driver/dxx/dxx_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/dxx/find_devices.hpp"
#include "driver/dxx/weak_dxx_driver.hpp"
#include "support/log_capture.hpp"
#include "usb_testbed.hpp"

namespace kestd::driver::dxx {
namespace {

using namespace std::chrono_literals;
using kest::sim::behaviour;
using kest::sim::usb_device_setup;
using test::log_capture;
namespace asio = boost::asio;

// Parses hexadecimal text into a 16-bit id; std::stoul throws when the text starts with no hex
// digit, and the cast keeps only the low 16 bits, so "1A2B" gives 0x1A2B.
std::uint16_t hex(const char* text) {
    return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
}

// These ids come from macros given as hex text, so every test matches whatever vendor and products
// those macros name rather than fixed numbers.
const std::uint16_t family = hex(KESTD_USB_VENDOR_ID);
const std::uint16_t event_product = hex(KESTD_DXX_EVENT_PRODUCT);
const std::uint16_t pipes_product = hex(KESTD_DXX_PIPES_PRODUCT);

// Kind 0 picks the event product and any other kind the pipes product, and the same kind is stored
// as access_kind, so passing kind alone keeps product and access kind in step; the default is a
// pipes device that echoes.
usb_device_setup device(std::string serial, int kind = 1, behaviour what = behaviour::echo) {
    usb_device_setup setup;
    setup.vid = family;
    setup.pid = kind == 0 ? event_product : pipes_product;
    setup.access_kind = kind;
    setup.serial = std::move(serial);
    setup.what = what;
    return setup;
}

// Joins the captured lines with newlines, used as a failure message so a wrong count shows the
// whole log.
std::string text_of(const log_capture& log) {
    std::string text;
    for (const auto& line : log.lines()) text += line + "\n";
    return text;
}

// The dynamic_cast throws std::bad_cast if the found driver is not a weak_dxx_driver; the path is
// read up to its NUL, each UTF-16 unit narrowed to one char, which keeps ASCII paths intact.
std::string path_of(const weak_device_driver& found) {
    const auto& record = dynamic_cast<const weak_dxx_driver&>(found).device();
    std::string text;
    for (const char16_t* c = record.path; *c; ++c) text.push_back(static_cast<char>(*c));
    return text;
}

// Of nine devices only two should be listed: the first "AB12CD" beats the later duplicate, the
// composite counts once, and the rest fail on serial, vendor or product.
TEST(DxxFind, OneDevicePerValidSerialTheFirstEnumeratedWins) {
    log_capture log;
    kest::sim::usb_testbed bed;
    const auto first = bed.add_device(device("AB12CD"));
    // Kind 0 gives this duplicate a different product, yet the serial alone decides that it is
    // dropped.
    bed.add_device(device("AB12CD", 0));  // the same serial again
    auto composite = device("A00001", 0);
    composite.composite = true;
    const auto two_functions = bed.add_device(composite);
    bed.add_device(device(""));        // no serial at all
    bed.add_device(device("000001"));  // fails the serial rule
    bed.add_device(device("AB 12CD"));  // a blank, shown escaped
    bed.add_device(device("0123456789ABCDEFG"));  // longer than the record holds
    auto other = device("A00002");
    other.vid = 0x1234;  // another maker
    bed.add_device(other);
    auto unknown = device("A00003");
    unknown.pid = 0x0001;  // the family's, but not a supported product
    bed.add_device(unknown);

    found_device_map found;
    EXPECT_TRUE(find_devices(found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(path_of(*found.at("AB12CD")), first);
    EXPECT_EQ(path_of(*found.at("A00001")), two_functions) << "two functions, one device";
    EXPECT_EQ(found.at("AB12CD")->name(), "dxx");
    const auto& record = dynamic_cast<const weak_dxx_driver&>(*found.at("A00001")).device();
    EXPECT_EQ(record.access_kind, access_event);
    EXPECT_EQ(record.vid, family);
    EXPECT_EQ(record.pid, event_product);
    EXPECT_EQ(log.count("[warning] [dxx] invalid serial: 000001"), 1u);
    // The blank is written as \x20, so a warning never shows a serial that looks cut short.
    EXPECT_EQ(log.count("[warning] [dxx] invalid serial: AB\\x2012CD"), 1u);
    // The 17-character serial is shown as its first 14 characters, "0123456789ABCD", then "..."
    // and the limit.
    EXPECT_EQ(log.count("[warning] [dxx] invalid serial: 0123456789ABCD... (longer than 15 bytes)"),
              1u);
    // log.count is used elsewhere with partial texts such as "[error]", so an exact comparison
    // over the lines is made here; counting this prefix would also match the three warnings above.
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[warning] [dxx] invalid serial: "), 1)
        << "the empty one too";
}

TEST(DxxFind, ADeviceIsAskedForItsSerialOncePerPlugging) {
    kest::sim::usb_testbed bed;
    const auto node = bed.add_device(device("AB12CD"));
    found_device_map found;
    find_devices(found);
    // string_requests counts the serial requests this node has answered; the first find must have
    // made at least one.
    const auto asked = bed.string_requests(node);
    ASSERT_GT(asked, 0u);
    for (int i = 0; i < 3; ++i) {
        // Clearing the map before each find shows that the cache of serials lives outside the map.
        found.clear();
        find_devices(found);
        EXPECT_TRUE(found.contains("AB12CD"));
    }
    EXPECT_EQ(bed.string_requests(node), asked) << "no USB traffic for a device already seen";
    // Plugged in again, maybe as another device: asked again.
    bed.unplug(node);
    // A new node, even after the same node was unplugged, is asked again rather than given a
    // remembered serial.
    const auto again = bed.add_device(device("A00001"));
    found.clear();
    find_devices(found);
    EXPECT_TRUE(found.contains("A00001"));
    EXPECT_FALSE(found.contains("AB12CD"));
    EXPECT_GT(bed.string_requests(again), 0u);

    // One that does not answer yet is asked again at the next find, not taken to have none.
    auto starting = device("A00002");
    // The first serial request goes unanswered, so the first find leaves this device out and the
    // second lists it: no answer is not remembered as no serial.
    starting.unanswered_string_requests = 1;
    bed.add_device(starting);
    found.clear();
    find_devices(found);
    EXPECT_FALSE(found.contains("A00002"));
    found.clear();
    find_devices(found);
    EXPECT_TRUE(found.contains("A00002"));
}

TEST(DxxFind, NothingSupportedFindsNothing) {
    kest::sim::usb_testbed bed;
    auto other = device("AB12CD");
    other.vid = 0x1234;
    bed.add_device(other);
    found_device_map found;
    // Finding nothing supported still returns true: an empty result is success.
    EXPECT_TRUE(find_devices(found));
    EXPECT_TRUE(found.empty());
    // A table that matches nothing present, and an empty one.
    const supported_device none[] = {{access_pipes, family, 0xFFFF}};
    EXPECT_TRUE(find_devices(found, none, 1));
    // A count of 0 makes the table empty whatever it holds; that is also a success with nothing
    // found.
    EXPECT_TRUE(find_devices(found, none, 0));
    EXPECT_TRUE(found.empty());
}

class DxxDriver : public ::testing::Test {
protected:
    // Runs a fresh find and moves the match out of the map before the map is destroyed; returns
    // nullptr when the serial is not listed.
    std::unique_ptr<weak_device_driver> find(const std::string& serial) {
        found_device_map found;
        find_devices(found);
        auto it = found.find(serial);
        if (it == found.end()) return nullptr;
        return std::move(it->second);
    }
    // Runs io in 5 ms slices until done() or the deadline; restart is needed because run_for
    // leaves the context stopped once it runs out of work. The final done() lets a completion in
    // the last slice still count.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(5ms);
        }
        return done();
    }
    // Reads until `n` bytes came or a read fails.
    std::string read(driver_base& driver, std::size_t n,
                     boost::system::error_code* failed = nullptr) {
        // One 64 KiB buffer is reused for every read, so each read's bytes are appended to got
        // before the next read is issued.
        std::string got;
        std::vector<char> buffer(65536);
        bool over = false;
        // The handler reissues async_read through a reference to itself, so the chain goes on
        // until n bytes have come or a read reports an error; with n = size_t(-1) only an error
        // ends it.
        std::function<void(const boost::system::error_code&, std::size_t)> on_read =
            [&](const boost::system::error_code& ec, std::size_t size) {
                if (ec) {
                    if (failed) *failed = ec;
                    over = true;
                    return;
                }
                // A read that ends with no error must deliver at least one byte, or the chain
                // could spin without progress.
                EXPECT_GT(size, 0u);
                got.append(buffer.data(), size);
                if (got.size() >= n) {
                    over = true;
                    return;
                }
                driver.async_read(asio::buffer(buffer), io_handler(on_read));
            };
        driver.async_read(asio::buffer(buffer), io_handler(on_read));
        EXPECT_TRUE(run_until([&] { return over; }, 20s));
        return got;
    }
    void write(driver_base& driver, const std::string& bytes) {
        bool written = false;
        driver.async_write(asio::buffer(bytes),
                           [&](const boost::system::error_code& ec, std::size_t n) {
                               EXPECT_FALSE(ec) << ec.message();
                               EXPECT_EQ(n, bytes.size());
                               written = true;
                           });
        // ASSERT_TRUE here returns only from write, so callers carry on even when the write never
        // completed.
        ASSERT_TRUE(run_until([&] { return written; }, 20s));
    }

    // log is declared first, so it is built before and destroyed after the testbed and io context,
    // and catches what drivers log as they are torn down.
    log_capture log;
    kest::sim::usb_testbed bed;
    asio::io_context io;
};

// Yields rounds × 256 bytes, each value 0 to 255 in order; 8192 rounds give 2 097 152 bytes.
std::string every_byte(std::size_t rounds) {
    std::string all;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    }
    return all;
}

TEST_F(DxxDriver, EchoesByteExactThroughBothAccessKinds) {
    bed.add_device(device("AB12CD", 1));
    bed.add_device(device("A00001", 0));
    for (const char* serial : {"AB12CD", "A00001"}) {
        SCOPED_TRACE(serial);
        auto found = find(serial);
        ASSERT_TRUE(found);
        auto driver = found->open(io);
        // Every byte value, then a write far larger than one transfer: the bridge's status
        // bytes never reach the reader, and nothing is lost or reordered.
        const std::string small = every_byte(4);
        write(*driver, small);
        EXPECT_EQ(read(*driver, small.size()), small);
        const std::string large = every_byte(8192);  // 2 MiB
        std::string got;
        bool written = false;
        // The large write is not awaited before reading, so the echoed bytes are read while the
        // write is still going.
        driver->async_write(asio::buffer(large),
                            [&](const boost::system::error_code& ec, std::size_t) {
                                EXPECT_FALSE(ec);
                                written = true;
                            });
        got = read(*driver, large.size());
        EXPECT_TRUE(run_until([&] { return written; }));
        // EXPECT_TRUE with == rather than EXPECT_EQ keeps a 2 MiB mismatch from being printed;
        // only the size received is shown.
        EXPECT_TRUE(got == large) << "got " << got.size() << " bytes";
        EXPECT_TRUE(driver->close());
    }
    // A close ends a device read with status 2, unless it finds the read thread between two
    // reads, which then ends silently: never anything else.
    EXPECT_LE(log.count("[error] [dxx] read error: device: 2"), 2u);
    EXPECT_EQ(log.count("[error] [dxx] read error: "),
              log.count("[error] [dxx] read error: device: 2"));
}

TEST_F(DxxDriver, TheKernelsDriverIsDetachedForTheOpenAndGivenTheBridgeBack) {
    auto setup = device("A00001", 0);
    setup.kernel_driver = "ftdi_sio";  // a bridge chip, as the USB-serial driver takes it
    const auto node = bed.add_device(setup);
    // kernel_bound counts the kernel drivers bound to the node: 1 before the open, 0 while open
    // with one claim, 1 again after close.
    ASSERT_EQ(bed.kernel_bound(node), 1);
    auto found = find("A00001");
    ASSERT_TRUE(found) << "listed while the kernel has it";
    auto driver = found->open(io);
    EXPECT_EQ(bed.kernel_bound(node), 0);
    EXPECT_EQ(bed.claims(node), 1);
    write(*driver, "through");
    EXPECT_EQ(read(*driver, 7), "through");
    EXPECT_TRUE(driver->close());
    EXPECT_EQ(bed.claims(node), 0);
    EXPECT_EQ(bed.kernel_bound(node), 1) << "given back to the kernel's driver";
}

TEST_F(DxxDriver, ADeviceInUseCannotBeOpenedAgain) {
    bed.add_device(device("AB12CD"));
    auto found = find("AB12CD");
    ASSERT_TRUE(found);
    auto driver = found->open(io);
    auto again = find("AB12CD");
    ASSERT_TRUE(again) << "an open device is still listed";
    // Taken just before the failed open, so exactly the lines that open adds can be checked.
    const std::size_t before = log.lines().size();
    try {
        again->open(io);
        ADD_FAILURE() << "opened twice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unable to open DXX device");
    }
    const auto lines = log.lines();
    // A failed open still builds a driver and destroys it, logging exactly these two lines and
    // nothing else.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_NE(lines[before].find("driver constructed"), std::string::npos);
    EXPECT_NE(lines[before + 1].find("driver destroyed"), std::string::npos);
    // Once the first lets go, it opens.
    driver.reset();
    // Only the live driver held the device, so destroying it, without calling close, is enough to
    // allow a new open.
    EXPECT_NO_THROW(again->open(io));
}

TEST_F(DxxDriver, CloseWakesABlockedReadAtOnceAndASecondCloseChangesNothing) {
    bed.add_device(device("AB12CD", 1, behaviour::silent));
    bed.add_device(device("A00001", 0, behaviour::silent));
    for (const char* serial : {"AB12CD", "A00001"}) {
        SCOPED_TRACE(serial);
        auto driver = find(serial)->open(io);
        boost::system::error_code failed;
        bool over = false;
        std::vector<char> buffer(100);
        driver->async_read(asio::buffer(buffer),
                           [&](const boost::system::error_code& ec, std::size_t) {
                               failed = ec;
                               over = true;
                           });
        io.restart();
        // Silent devices never send, so after 200 ms the read is still waiting and over must be
        // false.
        io.run_for(200ms);  // the read thread is now waiting on the device
        EXPECT_FALSE(over);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(driver->close());
        // The close must return within 1 s, so it has to wake the waiting read rather than wait
        // for a time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no time-out ends the wait";
        EXPECT_TRUE(run_until([&] { return over; }));
        EXPECT_TRUE(failed);
        // A second close on a closed driver still returns true.
        EXPECT_TRUE(driver->close());
    }
    // Both threads end on the close, which is no fault of the device.
    EXPECT_EQ(log.count("[debug] [dxx] read error: device: 2"), 2u) << text_of(log);
    EXPECT_EQ(log.count("[debug] [dxx] write error: "), 2u) << text_of(log);
    EXPECT_EQ(log.count("[error]"), 0u) << text_of(log);
}

TEST_F(DxxDriver, AnUnclosedDriverStopsItsThreadsAndLetsTheDeviceGo) {
    bed.add_device(device("AB12CD", 1, behaviour::stream));
    auto found = find("AB12CD");
    {
        auto driver = found->open(io);
        // Reads arrive in chunks, so the total can go past 100000.
        EXPECT_GE(read(*driver, 100000).size(), 100000u);
        // Destroyed while both threads run, one of them pushing data at the pipe.
    }
    EXPECT_EQ(log.count("driver destroyed"), 1u);
    // The same found device opens again, so destruction without close released the device.
    auto again = found->open(io);
    EXPECT_GE(read(*again, 1000).size(), 1000u) << "the device was given back";
}

TEST_F(DxxDriver, FoundDevicesOutliveTheFindThatMadeThem) {
    bed.add_device(device("AB12CD"));
    bed.add_device(device("A00001"));
    std::unique_ptr<weak_device_driver> kept;
    {
        found_device_map found;
        find_devices(found);
        // Only this entry is moved out; the map and every other found device are destroyed at the
        // brace.
        kept = std::move(found.at("A00001"));
    }  // every other found device, and the map, are gone
    auto driver = kept->open(io);
    write(*driver, "still here");
    EXPECT_EQ(read(*driver, 10), "still here");
}

TEST_F(DxxDriver, UnpluggedMidStreamEndsTheReadAndIsNoLongerFound) {
    const std::map<std::string, std::string> nodes = {
        {"AB12CD", bed.add_device(device("AB12CD", 1, behaviour::stream))},
        {"A00001", bed.add_device(device("A00001", 0, behaviour::stream))}};
    for (const auto& [serial, node] : nodes) {
        SCOPED_TRACE(serial);
        auto driver = find(serial)->open(io);
        EXPECT_GE(read(*driver, 50000).size(), 50000u);
        bed.unplug(node);
        boost::system::error_code failed;
        // size_t(-1) bytes never all arrive, so only the read error from the unplug ends this
        // call.
        read(*driver, std::size_t(-1), &failed);
        EXPECT_TRUE(failed) << "the session hears of it";
        EXPECT_FALSE(find(serial));
    }
    // Status 1 is logged once per unplugged device, as an error.
    EXPECT_EQ(log.count("[error] [dxx] read error: device: 1"), 2u);
}

}  // namespace
}  // namespace kestd::driver::dxx
