/*
 * Drives the simulated USB test bed through the real libusb. Devices added to usb_testbed show up
 * in libusb's device list with their descriptors, take interface claims and bulk transfers, and
 * echo, stream or stay silent, then vanish or come back on unplug and plug. The UsbTestbed fixture
 * owns one libusb context, started on first use so that devices added earlier are found, together
 * with every handle and device reference it hands out; TearDown releases them all. Data moves
 * through the transfer struct: libusb's callback sets its completion flag, and wait() polls that
 * flag while it pumps libusb events. The parameterised tests run each behaviour for kinds 0 and 1,
 * and the command-line tests drive parse_dxx_options and dxx_devices directly and check what
 * kestd's own finders see.
 */
#include "usb_testbed.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/dxx/find_devices.hpp"
#include "driver/serial_port/find_devices.hpp"
#include "dxx_mode.hpp"

namespace {

using namespace std::chrono_literals;
using kest::sim::behaviour;
using kest::sim::usb_device_setup;
using kest::sim::usb_testbed;
using clock_type = std::chrono::steady_clock;

std::uint16_t id(const char* hex) {
    // Parses hex text such as "d105" to 0xd105. std::stoul throws if the text holds no hex digits.
    return static_cast<std::uint16_t>(std::stoul(hex, nullptr, 16));
}
// The build gives these IDs as hex strings; they are converted once, when the program starts.
const std::uint16_t vendor = id(KESTD_USB_VENDOR_ID);
const std::uint16_t event_product = id(KESTD_DXX_EVENT_PRODUCT);
const std::uint16_t pipes_product = id(KESTD_DXX_PIPES_PRODUCT);

usb_device_setup device(int kind, const std::string& serial, behaviour what = behaviour::echo) {
    usb_device_setup s;
    s.vid = vendor;
    // Kind 0 gets the event product and any other kind the pipes product; access_kind keeps the
    // kind exactly as given.
    s.pid = kind == 0 ? event_product : pipes_product;
    s.access_kind = kind;
    s.serial = serial;
    s.what = what;
    return s;
}

std::string pattern(std::size_t n, std::size_t start = 0) {
    std::string out(n, '\0');
    // Byte i is (start + i) % 251. Because 251 is not a power of two, a slip by a whole 512-byte
    // packet shifts the values by 10 and breaks the match. Example: start 7 gives 7, 8, …, 250, 0,
    // 1.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((start + i) % 251);
    return out;
}

// One asynchronous bulk transfer and the wait for its end.
struct transfer {
    // Allocated with no isochronous packets, since only bulk transfers are used.
    libusb_transfer* raw = libusb_alloc_transfer(0);
    std::vector<unsigned char> buffer;
    int done = 0;

    transfer(libusb_device_handle* handle, unsigned char endpoint, std::vector<unsigned char> data,
             unsigned timeout_ms = 0)
        : buffer(std::move(data)) {
        // user_data points at this object's done flag. The object must therefore stay where it is
        // until the transfer ends, which is why the tests keep transfers on the stack or behind
        // unique_ptr.
        libusb_fill_bulk_transfer(
            raw, handle, endpoint, buffer.data(), static_cast<int>(buffer.size()),
            [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }, &done, timeout_ms);
    }
    ~transfer() { libusb_free_transfer(raw); }
    std::string received() const {
        // Only the actual_length bytes the device filled are returned, not the whole buffer.
        return std::string(buffer.begin(), buffer.begin() + raw->actual_length);
    }
};

class UsbTestbed : public ::testing::Test {
protected:
    void TearDown() override {
        // Handles are closed, then device references dropped, and the context exits last, because
        // the handles and devices belong to it.
        for (auto* h : handles_) libusb_close(h);
        for (auto* d : kept_) libusb_unref_device(d);
        if (ctx_) libusb_exit(ctx_);
    }

    // libusb starts after the devices are in, so that its first scan finds them all.
    libusb_context* usb() {
        if (!ctx_) {
            // A failed init is only an EXPECT, so later libusb calls get a null context.
            EXPECT_EQ(libusb_init(&ctx_), 0);
        }
        return ctx_;
    }

    std::vector<libusb_device*> find(std::uint16_t pid) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(usb(), &list);
        std::vector<libusb_device*> found;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == vendor && d.idProduct == pid)
                found.push_back(libusb_ref_device(list[i]));
        }
        libusb_free_device_list(list, 1);
        kept_.insert(kept_.end(), found.begin(), found.end());
        return found;
    }

    libusb_device_handle* open(libusb_device* device) {
        libusb_device_handle* h = nullptr;
        EXPECT_EQ(libusb_open(device, &h), 0);
        // Only handles that opened are recorded, so TearDown never closes a null handle.
        if (h) handles_.push_back(h);
        return h;
    }

    libusb_device_handle* open_only(std::uint16_t pid) {
        const auto found = find(pid);
        EXPECT_EQ(found.size(), 1u);
        // With no match this returns null; with several, the first one.
        return found.empty() ? nullptr : open(found[0]);
    }

    void close(libusb_device_handle* h) {
        // Removed from handles_ first, so TearDown does not close the handle a second time.
        std::erase(handles_, h);
        libusb_close(h);
    }

    // Runs libusb's events until every transfer given has ended or the time is up.
    bool wait(std::vector<transfer*> transfers, std::chrono::milliseconds limit = 5s) {
        const auto until = clock_type::now() + limit;
        for (;;) {
            bool all = true;
            // The done check comes before the clock check, so transfers that have already ended
            // return true even when the limit has passed.
            for (auto* t : transfers) all = all && t->done;
            if (all) return true;
            if (clock_type::now() > until) return false;
            // Each pass waits for libusb events for at most 20 ms, so an ended transfer is seen
            // within about one slice.
            timeval tv{0, 20000};
            libusb_handle_events_timeout(usb(), &tv);
        }
    }

    bool submit(transfer& t) { return libusb_submit_transfer(t.raw) == 0; }

    // Writes `data` and reads back until `expected` data bytes came (kind 0 strips the two
    // status bytes of every 512-byte packet, and checks them).
    std::string echo(libusb_device_handle* h, int kind, const std::string& data,
                     std::size_t expected) {
        // The OUT endpoint is 0x02 for both kinds; only the IN endpoint differs.
        const unsigned char in = kind == 0 ? 0x81 : 0x82;
        // The write is submitted before any read and waited for only after the reads, because the
        // device echoes while it is still taking data in.
        transfer out(h, 0x02, std::vector<unsigned char>(data.begin(), data.end()));
        EXPECT_TRUE(submit(out));
        std::string got;
        // Reads 4096 bytes at a time for at most 100 rounds, so a device that stops echoing ends
        // the loop with a short result.
        for (int round = 0; round < 100 && got.size() < expected; ++round) {
            transfer t(h, in, std::vector<unsigned char>(4096));
            EXPECT_TRUE(submit(t));
            EXPECT_TRUE(wait({&t}));
            const std::string packet_data = t.received();
            if (kind == 1) {
                got += packet_data;
                continue;
            }
            // For kind 0, each 512-byte slice of a read is one packet led by two status bytes.
            // Example: a 1024-byte read gives two packets and 1020 data bytes.
            for (std::size_t at = 0; at < packet_data.size(); at += 512) {
                const std::string packet = packet_data.substr(at, 512);
                EXPECT_GE(packet.size(), 2u);
                EXPECT_EQ(packet.substr(0, 2), std::string("\x01\x60"));
                got += packet.substr(2);
            }
        }
        EXPECT_TRUE(wait({&out}));
        EXPECT_EQ(out.raw->status, LIBUSB_TRANSFER_COMPLETED);
        EXPECT_EQ(out.raw->actual_length, static_cast<int>(data.size()));
        return got;
    }

    // bed_ is destroyed after TearDown has shut libusb down, so the simulated devices outlive
    // every handle opened on them.
    usb_testbed bed_;

private:
    libusb_context* ctx_ = nullptr;
    std::vector<libusb_device_handle*> handles_;
    std::vector<libusb_device*> kept_;
};

std::string string_of(libusb_device_handle* h, std::uint8_t index) {
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
    // A failure comes back as text such as "error -5", so a failed comparison shows the libusb
    // code.
    return n < 0 ? "error " + std::to_string(n) : std::string(reinterpret_cast<char*>(text), n);
}

TEST_F(UsbTestbed, ListsDevicesWithTheirDescriptorsAndSerials) {
    bed_.add_device(device(0, "EV0001"));
    auto composite = device(1, "P\xc3\xbc\xf0\x9f\x98\x80");  // "Pü😀": two bytes, surrogates
    composite.composite = true;
    composite.product = "Pipes";
    bed_.add_device(composite);
    // A device with an empty serial has no serial string index; this appears as "(none)" below.
    bed_.add_device(device(1, ""));
    bed_.add_device(device(1, "SAME"));
    bed_.add_device(device(1, "SAME"));

    const auto events = find(event_product);
    ASSERT_EQ(events.size(), 1u);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(events[0], &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const auto& event_if = config->interface[0].altsetting[0];
    ASSERT_EQ(event_if.bNumEndpoints, 2);
    EXPECT_EQ(event_if.endpoint[0].bEndpointAddress, 0x81);
    EXPECT_EQ(event_if.endpoint[1].bEndpointAddress, 0x02);
    EXPECT_EQ(event_if.endpoint[0].wMaxPacketSize, 512);
    EXPECT_EQ(event_if.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    libusb_free_config_descriptor(config);
    libusb_device_descriptor event_desc{};
    libusb_get_device_descriptor(events[0], &event_desc);
    EXPECT_EQ(string_of(open(events[0]), event_desc.iSerialNumber), "EV0001");

    const auto pipes = find(pipes_product);
    // The four are the composite device, the one with no serial and the two named SAME.
    ASSERT_EQ(pipes.size(), 4u);  // the composite device is one device
    std::vector<std::string> serials;
    for (auto* d : pipes) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(d, &desc);
        EXPECT_EQ(libusb_get_bus_number(d), 1);
        ASSERT_EQ(libusb_get_active_config_descriptor(d, &config), 0);
        libusb_device_handle* h = open(d);
        // Only the composite device has two interfaces; its second interface carries its own pair
        // of endpoints.
        if (config->bNumInterfaces == 2) {
            EXPECT_EQ(config->interface[0].altsetting[0].endpoint[0].bEndpointAddress, 0x82);
            EXPECT_EQ(config->interface[1].altsetting[0].bInterfaceNumber, 1);
            EXPECT_EQ(config->interface[1].altsetting[0].endpoint[0].bEndpointAddress, 0x83);
            EXPECT_EQ(config->interface[1].altsetting[0].endpoint[1].bEndpointAddress, 0x04);
            EXPECT_EQ(string_of(h, desc.iProduct), "Pipes");
            unsigned char raw[64] = {};
            // The raw, unconverted descriptor is read so the exact bytes can be compared;
            // string_of's ASCII form turns the characters outside ASCII into '?', as the sorted
            // list shows.
            ASSERT_EQ(libusb_get_string_descriptor(h, desc.iSerialNumber, 0x0409, raw, sizeof raw),
                      10);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 10),
                      std::string("\x0a\x03P\0\xfc\0\x3d\xd8\x00\xde", 10));
        }
        libusb_free_config_descriptor(config);
        serials.push_back(desc.iSerialNumber == 0 ? "(none)" : string_of(h, desc.iSerialNumber));
    }
    // Sorted because the test does not rely on the order in which devices are listed.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"(none)", "P???", "SAME", "SAME"}));
}

TEST_F(UsbTestbed, InterfacesAreClaimedByOneHandleAtATime) {
    // add_device returns the device's node path, which the bed uses to report claims and byte
    // counts.
    const std::string node = bed_.add_device(device(1, "C1"));
    const auto found = find(pipes_product);
    ASSERT_EQ(found.size(), 1u);
    libusb_device_handle* first = open(found[0]);
    libusb_device_handle* second = open(found[0]);
    ASSERT_TRUE(first && second);

    EXPECT_EQ(libusb_kernel_driver_active(first, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(first, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(first, 0), 0);
    EXPECT_EQ(bed_.claims(node), 1);
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    // A device that is not composite has no interface 1.
    EXPECT_EQ(libusb_claim_interface(second, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_attach_kernel_driver(second, 0), LIBUSB_ERROR_BUSY);
    // A transfer on an interface another handle holds is refused too (EBUSY).
    transfer t(second, 0x02, std::vector<unsigned char>(4));
    EXPECT_EQ(libusb_submit_transfer(t.raw), LIBUSB_ERROR_IO);

    EXPECT_EQ(libusb_release_interface(first, 0), 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
    close(second);  // closing releases what the handle held
    // Closing frees the claim only after a delay, so this polls for up to about one second.
    for (int i = 0; i < 100 && bed_.claims(node) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bed_.claims(node), 0);
    EXPECT_EQ(libusb_claim_interface(first, 0), 0);
}

class UsbTestbedKinds : public UsbTestbed, public ::testing::WithParamInterface<int> {};

TEST_P(UsbTestbedKinds, EchoesWhatItReceives) {
    const int kind = GetParam();
    const std::string node = bed_.add_device(device(kind, "E1"));
    libusb_device_handle* h = open_only(kind == 0 ? event_product : pipes_product);
    ASSERT_TRUE(h);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    if (kind == 0) {  // what the driver sends at open: reset, purges, latency timer
        for (const std::uint16_t value : {0, 1, 2}) {
            EXPECT_EQ(libusb_control_transfer(h, 0x40, 0, value, 1, nullptr, 0, 1000), 0);
        }
        EXPECT_EQ(libusb_control_transfer(h, 0x40, 9, 16, 1, nullptr, 0, 1000), 0);
    }
    const std::string data = pattern(3000, 7);
    // 3000 bytes starting at value 7. The counters below show that the device took in and sent
    // back exactly that many.
    EXPECT_EQ(echo(h, kind, data, data.size()), data);
    EXPECT_EQ(bed_.received(node), data.size());
    EXPECT_EQ(bed_.sent(node), data.size());
    EXPECT_EQ(echo(h, kind, "x", 1), "x");

    // What it cannot send yet it holds, and it takes no more until the host reads.
    transfer big(h, 0x02, std::vector<unsigned char>(100000, 'b'));
    ASSERT_TRUE(submit(big));
    // The 100000 bytes are accepted even though nothing reads them, because the device holds what
    // it cannot send yet.
    ASSERT_TRUE(wait({&big}));
    transfer held(h, 0x02, std::vector<unsigned char>(10, 'h'));
    ASSERT_TRUE(submit(held));
    // The next small write does not end within 50 ms while the held data is unread.
    EXPECT_FALSE(wait({&held}, 50ms));
    // Each 16384-byte read frees room, and up to ten reads are allowed before the held write must
    // have gone through.
    for (int round = 0; round < 10 && !held.done; ++round) {
        transfer t(h, kind == 0 ? 0x81 : 0x82, std::vector<unsigned char>(16384));
        ASSERT_TRUE(submit(t));
        ASSERT_TRUE(wait({&t}));
    }
    EXPECT_TRUE(held.done);
    // 3000 + 1 + 100000 + 10 = 103011 bytes in total, so every write reached the device exactly
    // once.
    EXPECT_EQ(bed_.received(node), data.size() + 1 + 100000 + 10);
}

TEST_P(UsbTestbedKinds, StreamsTheSequenceFlatOutAndPaced) {
    const int kind = GetParam();
    const std::string fast = bed_.add_device(device(kind, "S1", behaviour::stream));
    auto slow_setup = device(kind, "S2", behaviour::stream);
    // S2 is paced at this rate; the one-second read below expects between 10000 and 30000 bytes
    // from it.
    slow_setup.rate = 20000;
    bed_.add_device(slow_setup);
    const unsigned char in = kind == 0 ? 0x81 : 0x82;
    const auto found = find(kind == 0 ? event_product : pipes_product);
    ASSERT_EQ(found.size(), 2u);

    for (auto* d : found) {
        libusb_device_handle* h = open(d);
        ASSERT_EQ(libusb_claim_interface(h, 0), 0);
        // String descriptor 1 is read as the serial here, which picks out the paced device.
        const bool paced = string_of(h, 1) == "S2";
        // Several transfers in flight, as a driver keeps them.
        std::vector<std::unique_ptr<transfer>> ring;
        for (int i = 0; i < 4; ++i) {
            ring.push_back(std::make_unique<transfer>(h, in, std::vector<unsigned char>(16384)));
            ASSERT_TRUE(submit(*ring.back()));
        }
        std::string got;
        // The flat-out device must deliver 4 MiB (4 << 20 = 4194304 bytes); the paced one has no
        // byte target and stops only when its one second is up.
        const std::size_t wanted = paced ? std::numeric_limits<std::size_t>::max() : 4u << 20;
        const auto start = clock_type::now();
        const auto limit = paced ? 1s : 20s;
        for (std::size_t next = 0; got.size() < wanted && clock_type::now() - start < limit;) {
            // Transfers end in the order they were submitted, so the ring is waited on
            // round-robin.
            transfer& t = *ring[next];
            ASSERT_TRUE(wait({&t}));
            ASSERT_EQ(t.raw->status, LIBUSB_TRANSFER_COMPLETED);
            const std::string packet_data = t.received();
            for (std::size_t at = 0; at < packet_data.size(); at += 512) {
                const std::string packet = packet_data.substr(at, 512);
                if (kind == 0) {
                    ASSERT_EQ(packet.substr(0, 2), std::string("\x01\x60"));
                }
                got += kind == 0 ? packet.substr(2) : packet;
            }
            // The flag is cleared before resubmitting; otherwise the next wait on this transfer
            // would return at once on its old completion.
            t.done = 0;
            ASSERT_TRUE(submit(t));
            next = (next + 1) % ring.size();
        }
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        // Every transfer is cancelled and waited for, so none is freed while libusb still holds
        // it.
        for (auto& t : ring) libusb_cancel_transfer(t->raw);
        std::vector<transfer*> all;
        for (auto& t : ring) all.push_back(t.get());
        ASSERT_TRUE(wait(all));
        ASSERT_FALSE(got.empty());
        // The check starts from the first byte received, so it does not matter where in the
        // sequence the read began.
        const auto first = static_cast<unsigned char>(got[0]);
        EXPECT_EQ(got, pattern(got.size(), first)) << "out of sequence";
        if (paced) {
            EXPECT_GT(got.size(), 10000u);
            EXPECT_LT(got.size(), 30000u);
        } else {
            EXPECT_GE(got.size(), wanted);
            std::printf("[ kind %d ] flat-out stream %.1f MB/s\n", kind,
                        got.size() / seconds / 1e6);
        }
    }
    EXPECT_GE(bed_.sent(fast), 4u << 20);
}

TEST_P(UsbTestbedKinds, CancelAndTimeOutEndAPendingReadPromptly) {
    const int kind = GetParam();
    bed_.add_device(device(kind, "Q1", behaviour::silent));
    libusb_device_handle* h = open_only(kind == 0 ? event_product : pipes_product);
    ASSERT_TRUE(h);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    const unsigned char in = kind == 0 ? 0x81 : 0x82;

    if (kind == 0) {  // with nothing to send, the chip still answers when its latency timer ends
        transfer idle(h, in, std::vector<unsigned char>(4096));
        const auto start = clock_type::now();
        ASSERT_TRUE(submit(idle));
        ASSERT_TRUE(wait({&idle}));
        EXPECT_EQ(idle.received(), std::string("\x01\x60"));
        // At least 10 ms pass before the chip's latency timer produces the two status bytes.
        EXPECT_GE(clock_type::now() - start, 10ms);
    }

    // A silent device of kind 0 answers every 16 ms; a latency of 255 ms keeps it quiet enough.
    if (kind == 0) {
        EXPECT_EQ(libusb_control_transfer(h, 0x40, 9, 255, 1, nullptr, 0, 1000), 0);
    }
    transfer pending(h, in, std::vector<unsigned char>(4096));
    ASSERT_TRUE(submit(pending));
    // Not ended after 50 ms, so the cancel below is what ends it.
    EXPECT_FALSE(wait({&pending}, 50ms));
    const auto start = clock_type::now();
    EXPECT_EQ(libusb_cancel_transfer(pending.raw), 0);
    ASSERT_TRUE(wait({&pending}, 1s));
    EXPECT_EQ(pending.raw->status, LIBUSB_TRANSFER_CANCELLED);
    // The cancel must take effect within 500 ms.
    EXPECT_LT(clock_type::now() - start, 500ms);

    // A 100 ms transfer timeout on a silent device must end as timed out.
    transfer timed(h, in, std::vector<unsigned char>(4096), 100);
    ASSERT_TRUE(submit(timed));
    ASSERT_TRUE(wait({&timed}, 1s));
    EXPECT_EQ(timed.raw->status, LIBUSB_TRANSFER_TIMED_OUT);
}

INSTANTIATE_TEST_SUITE_P(UsbTestbed, UsbTestbedKinds, ::testing::Values(0, 1),
                         [](const auto& info) { return "Kind" + std::to_string(info.param); });

TEST_F(UsbTestbed, UnplugEndsTransfersWithNoDevice) {
    const std::string node = bed_.add_device(device(1, "U1", behaviour::silent));
    bed_.add_device(device(1, "U2", behaviour::echo));
    const auto found = find(pipes_product);
    ASSERT_EQ(found.size(), 2u);
    libusb_device_handle* h = nullptr;
    libusb_device_handle* other = nullptr;
    for (auto* d : found) {
        libusb_device_handle* opened = open(d);
        (string_of(opened, 1) == "U1" ? h : other) = opened;
    }
    ASSERT_TRUE(h && other);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);

    transfer pending(h, 0x82, std::vector<unsigned char>(512));
    ASSERT_TRUE(submit(pending));
    EXPECT_FALSE(wait({&pending}, 50ms));
    bed_.unplug(node);
    ASSERT_TRUE(wait({&pending}, 2s));
    EXPECT_EQ(pending.raw->status, LIBUSB_TRANSFER_NO_DEVICE);
    transfer later(h, 0x02, std::vector<unsigned char>(4));
    // After the unplug, new transfers and claims on the old handle fail with no device.
    EXPECT_EQ(libusb_submit_transfer(later.raw), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);

    // libusb's hotplug monitor drops it from the list; the other device plays on.
    bool listed = true;
    for (int i = 0; i < 100 && listed; ++i) {
        // Loops while the count is not 1, for up to 100 tries of 20 ms each.
        listed = find(pipes_product).size() != 1;
        if (listed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(listed);
    // The device still plugged in keeps echoing after the other is gone.
    EXPECT_EQ(echo(other, 1, "still here", 10), "still here");

    // A device plugged in while libusb runs arrives through the monitor too.
    bed_.add_device(device(1, "U3"));
    std::vector<libusb_device*> now;
    for (int i = 0; i < 100 && now.size() != 2; ++i) {
        now = find(pipes_product);
        if (now.size() != 2) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(now.size(), 2u);
    libusb_device_handle* late = nullptr;
    for (auto* d : now) {
        // Addresses are handed out in order and not reused, so U1 and U2 hold 2 and 3 and the new
        // device takes 4.
        if (libusb_get_device_address(d) == 4) late = open(d);
    }
    ASSERT_TRUE(late);
    ASSERT_EQ(libusb_claim_interface(late, 0), 0);
    EXPECT_EQ(echo(late, 1, "late", 4), "late");
}

TEST(UsbTestbedCommandLine, OptionsHoldForTheDevicesAfterThem) {
    const auto o = kest::sim::parse_dxx_options(
        {"--kind", "0", "--device", "A", "--composite", "--device", "B:stream:2K", "--kind", "1",
         "--product", "d105", "--single", "--device", ":silent", "--", "program", "--device"});
    ASSERT_EQ(o.devices.size(), 3u);
    EXPECT_EQ(o.devices[0].access_kind, 0);
    EXPECT_EQ(o.devices[0].vid, vendor);
    EXPECT_EQ(o.devices[0].pid, event_product);
    EXPECT_FALSE(o.devices[0].composite);
    EXPECT_EQ(o.devices[0].what, behaviour::echo);
    EXPECT_EQ(o.devices[1].access_kind, 0);
    EXPECT_TRUE(o.devices[1].composite);
    EXPECT_EQ(o.devices[1].what, behaviour::stream);
    // The K suffix multiplies by 1000, so "2K" gives 2000.
    EXPECT_EQ(o.devices[1].rate, 2000);
    EXPECT_EQ(o.devices[2].access_kind, 1);
    EXPECT_EQ(o.devices[2].pid, 0xd105);
    EXPECT_FALSE(o.devices[2].composite);
    // ":silent" leaves the serial empty.
    EXPECT_EQ(o.devices[2].serial, "");
    EXPECT_EQ(o.devices[2].what, behaviour::silent);
    EXPECT_EQ(o.command, (std::vector<std::string>{"program", "--device"}));

    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--device"},
        {"--kind", "2", "--device", "A"},
        {"--product", "D1", "--device", "A"},
        {"--device", "A:loud"},
        {"--device", "A:echo:5"},
        {"--device", "A:stream:fast"},
        {"--device", "A:stream:1:2"},
        {"--colour", "red", "--device", "A"},
    };
    for (const auto& args : bad) {
        EXPECT_THROW(kest::sim::parse_dxx_options(args), std::invalid_argument)
            << ::testing::PrintToString(args);
    }
}

TEST(UsbTestbedCommandLine, UnplugTakesTheFirstDeviceOfThatSerialStillPluggedIn) {
    std::ostringstream out;
    kest::sim::dxx_devices devices({device(1, "SAME"), device(1, "SAME"), device(0, "OTHER")}, out);
    // Each unplug takes the first still-plugged device with that serial; the third finds none and
    // returns false, as do a bare unplug and an unknown command.
    EXPECT_TRUE(devices.command("unplug SAME"));
    EXPECT_TRUE(devices.command("unplug SAME"));
    EXPECT_FALSE(devices.command("unplug SAME"));
    EXPECT_FALSE(devices.command("unplug"));
    EXPECT_FALSE(devices.command("close OTHER"));
    const std::string log = out.str();
    // Devices take addresses 002, 003 and 004 on bus 001, in the order they were given.
    const auto first = log.find("kest-sim: unplugged SAME at /dev/bus/usb/001/002\n");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_GT(log.find("kest-sim: unplugged SAME at /dev/bus/usb/001/003\n"), first) << log;
    EXPECT_NE(log.find("kest-sim: dxx device OTHER at /dev/bus/usb/001/004 (kind 0"),
              std::string::npos)
        << log;
    // A node that was never plugged in throws.
    EXPECT_THROW(devices.bed().received("/dev/bus/usb/001/009"), std::invalid_argument);
}

// What kestd's two USB transports find in the test bed.
struct found_now {
    kestd::driver::found_device_map bridges, ports;
    // Runs both of kestd's finders once when constructed, so each found_now is a snapshot taken at
    // that moment.
    found_now() {
        kestd::driver::dxx::find_devices(bridges);
        kestd::driver::serial_port::find_devices(ports);
    }
};

TEST(UsbTestbedCommandLine, SerialPortsShareTheTestBedAndUnpluggedDevicesComeBack) {
    const auto o = kest::sim::parse_dxx_options(
        {"--device", "AB12CD", "--serial-port", "A1B2C3:stream:1K", "--serial-port", "1234/C3B2A1"});
    ASSERT_EQ(o.serial_ports.size(), 2u);
    EXPECT_EQ(o.serial_ports[0].serial, "A1B2C3");
    EXPECT_EQ(o.serial_ports[0].vendor, KESTD_USB_VENDOR_ID);
    EXPECT_EQ(o.serial_ports[0].what, behaviour::stream);
    EXPECT_EQ(o.serial_ports[0].rate, 1000);
    EXPECT_EQ(o.serial_ports[1].vendor, "1234");
    EXPECT_THROW(kest::sim::parse_dxx_options({"--serial-port", ":echo"}), std::invalid_argument);
    EXPECT_THROW(kest::sim::parse_dxx_options({"--serial-port", "A1B2C3:echo:5"}),
                 std::invalid_argument);

    std::ostringstream out;
    kest::sim::dxx_devices devices({device(1, "AB12CD")}, out, {o.serial_ports[0]});
    {
        const found_now found;
        EXPECT_TRUE(found.bridges.contains("AB12CD"));
        EXPECT_TRUE(found.ports.contains("A1B2C3")) << "one program sees both kinds";
        // The bridge device is not listed as a serial port.
        EXPECT_FALSE(found.ports.contains("AB12CD"));
    }
    // Plugging a device that is still plugged in is refused.
    EXPECT_FALSE(devices.command("plug A1B2C3")) << "it is still plugged in";
    ASSERT_TRUE(devices.command("unplug A1B2C3"));
    ASSERT_TRUE(devices.command("unplug AB12CD"));
    {
        const found_now found;
        EXPECT_TRUE(found.bridges.empty());
        EXPECT_TRUE(found.ports.empty());
    }
    ASSERT_TRUE(devices.command("plug A1B2C3"));
    ASSERT_TRUE(devices.command("plug AB12CD"));
    const found_now found;
    EXPECT_TRUE(found.bridges.contains("AB12CD"));
    EXPECT_TRUE(found.ports.contains("A1B2C3"));
    EXPECT_NE(out.str().find("kest-sim: plugged AB12CD at /dev/bus/usb/001/003\n"),
              std::string::npos)
        << "a new device at a new address: " << out.str();
}

TEST(UsbTestbedCommandLine, PluggingInAndOutForeverMovesOnToTheNextBus) {
    std::ostringstream out;
    kest::sim::dxx_devices devices({device(0, "AB12CD")}, out);
    // Each replug takes the next address on bus 1: starting at 2, the 126th replug would need 128,
    // beyond USB's 7-bit limit of 127, so the device moves to bus 2 at address 2.
    for (int i = 0; i < 126; ++i) {
        ASSERT_TRUE(devices.command("unplug AB12CD"));
        ASSERT_TRUE(devices.command("plug AB12CD"));
    }
    EXPECT_NE(out.str().find("kest-sim: plugged AB12CD at /dev/bus/usb/002/002\n"),
              std::string::npos);
    const found_now found;
    ASSERT_TRUE(found.bridges.contains("AB12CD"));
    // kestd opens it there and it plays as before.
    boost::asio::io_context io;
    // kestd's own bridge driver opens the moved device, and close must report success.
    auto driver = found.bridges.at("AB12CD")->open(io);
    EXPECT_TRUE(driver->close());
}

}  // namespace
