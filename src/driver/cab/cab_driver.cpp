#include "driver/cab/cab_driver.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "common/error_text.hpp"
#include "common/printable.hpp"
#include "driver/cab/cab_log.hpp"
#include "driver/cab/discovery_frames.hpp"
#include "driver/cab/get_mac_address.hpp"
#include "driver/cab/link_state.hpp"
#include "driver/cab/search_log.hpp"

namespace kestd::driver::cab {

namespace {

mac_address adapter_address(const std::string& adapter_name) {
    mac_address mac{};
    if (!get_mac_address(adapter_name, mac)) {
        throw std::runtime_error("unable to get MAC address for " + adapter_name);
    }
    return mac;
}

// Kernel memory per open device, taken only while it is open: with slots the size of the
// link's frames, some 10,000 full-size ones, over 100 ms of a gigabit link, to ride out the
// moments this process is not scheduled.
constexpr int capture_buffer_bytes = 16 << 20;
// A frame's slot in the ring is the size of the snapshot a capture keeps, which by default
// (or with offloads on the adapter) is 256 KiB: a ring of a few dozen. The link's own frame
// size, and its Ethernet header with a VLAN tag, is all a frame can be.
constexpr int ethernet_header = 18;
constexpr int largest_jumbo_frame = 9216;
// What the write thread takes from the pipe at once, then cuts into frames.
constexpr std::size_t write_chunk = 64 * 1024;

}  // namespace

cab_driver::cab_driver(boost::asio::io_context& io, const std::string& adapter_name,
                       const mac_address& device_mac, const std::string& serial)
    : threaded_driver(io),
      serial(serial),
      check_timer(io),
      capture(adapter_name),
      frame(device_mac, adapter_address(adapter_name)) {
    if (::pcap_set_immediate_mode(capture.get(), 1) != 0) {
        throw std::runtime_error("unable to enable immediate mode for " + adapter_name + ": " +
                                 capture.error());
    }
    if (::pcap_set_promisc(capture.get(), 1) != 0) {
        throw std::runtime_error("unable to enable promiscuous mode for " + adapter_name + ": " +
                                 capture.error());
    }
    // libpcap's default ring (2 MiB, about 1300 full frames) overflows within tens of
    // milliseconds of a streaming device when this process is not scheduled. Both can only
    // fail on an active handle.
    ::pcap_set_buffer_size(capture.get(), capture_buffer_bytes);
    ::pcap_set_snaplen(capture.get(),
                       link_mtu(adapter_name).value_or(largest_jumbo_frame) + ethernet_header);
    if (::pcap_activate(capture.get()) != 0) {
        throw std::runtime_error("unable to active interface: " + capture.error());
    }
    std::string why;
    if (!capture.set_filter(capture_filter(device_mac), why)) throw std::runtime_error(why);
    batch.reserve(batch_size + frame_layout::max_message);
    start_threads();
}

cab_driver::~cab_driver() {
    KESTD_LOG(cab_log(), debug) << "destroying cab driver";
    // A session may let an open driver go without closing it; its threads use the members.
    close_quietly(cab_log());
}

std::string cab_driver::capture_filter(const mac_address& device_mac) {
    return "ether proto 0xCAB2 && ether src " + to_text(device_mac);
}

bool cab_driver::wake() {
    if (closed) return false;
    closed = true;
    KESTD_LOG(cab_log(), debug) << "closing cab driver";
    running.exchange(false);
    ::pcap_breakloop(capture.get());
    check_timer.cancel();
    return true;
}

void cab_driver::schedule_checks(std::weak_ptr<cab_driver> driver) {
    const auto self = driver.lock();
    if (!self || self->closed) return;
    self->check_timer.expires_after(check_period);
    self->check_timer.async_wait([driver](const boost::system::error_code& ec) {
        const auto self = driver.lock();
        if (ec || !self || self->closed) return;
        self->check_due = true;
        ::pcap_breakloop(self->capture.get());
        schedule_checks(driver);
    });
}

void cab_driver::async_read(const boost::asio::mutable_buffer& buffer, io_handler&& handler) {
    // The first read starts the checks: only from here on is the driver shared.
    if (!std::exchange(checks_scheduled, true)) schedule_checks(weak_from_this());
    threaded_driver::async_read(
        buffer, [self = shared_from_this(), handler = std::move(handler)](
                    const boost::system::error_code& ec, std::size_t size) { handler(ec, size); });
}

void cab_driver::async_write(const boost::asio::const_buffer& buffer, io_handler&& handler) {
    threaded_driver::async_write(
        buffer, [self = shared_from_this(), handler = std::move(handler)](
                    const boost::system::error_code& ec, std::size_t size) { handler(ec, size); });
}

void cab_driver::on_frame(unsigned char* self, const pcap_pkthdr* header,
                          const unsigned char* bytes) {
    auto& driver = *reinterpret_cast<cab_driver*>(self);
    // Only what was captured is there to read, whatever the wire length says.
    const std::span<const std::uint8_t> frame(bytes, header->caplen);
    // The device answers the searches of every find on this link from the address this
    // capture follows. Right after one of this process's searches, an answer with the
    // device's own serial is one; any other frame is the device's data.
    if (const auto answer = reply_serial(frame, header->len);
        answer == driver.serial && searched_lately(driver.capture.name())) {
        KESTD_LOG(cab_log(), debug) << "dropping discovery reply of " << printable(*answer);
        return;
    }
    driver.reassembler.accept(frame, driver.batch);
    if (driver.batch.size() - driver.reassembler.pending() >= batch_size) driver.deliver_batch();
}

// The messages completed so far, in one write; a message still being assembled stays.
void cab_driver::deliver_batch() {
    const std::size_t complete = batch.size() - reassembler.pending();
    if (complete == 0) return;
    if (const auto ec = pipes.deliver(batch.data(), complete)) {
        if (running) KESTD_LOG(cab_log(), error) << "error writing to doci pipe: " << ec.message();
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<long>(complete));
}

// Raw frames are never sent again: a full capture ring is a gap in every client's stream, and
// the log is the only place it can be told.
void cab_driver::report_capture_loss() {
    pcap_stat stats{};
    if (::pcap_stats(capture.get(), &stats) != 0 || stats.ps_drop == capture_lost) return;
    KESTD_LOG_LOSS(cab_log(), warning, stats.ps_drop - capture_lost, "frames")
        << "capture ring full, " << stats.ps_drop - capture_lost << " frames lost";
    capture_lost = stats.ps_drop;
}

bool cab_driver::check_capture() {
    report_capture_loss();
    // A pulled cable (or a link set down) ends nothing in the capture by itself.
    if (link_up(capture.name()) == false) {
        KESTD_LOG(cab_log(), warning) << "link down on " << capture.name();
        return false;
    }
    return true;
}

void cab_driver::read_device() {
    int result = 0;
    // Until the capture ends: a close breaks it off (the library's -2), and so does the
    // adapter going away (-1) or its link.
    for (;;) {
        // Everything captured so far, in one go: what it completes reaches the session in one
        // write to the pipe.
        result = ::pcap_dispatch(capture.get(), -1, &cab_driver::on_frame,
                                 reinterpret_cast<unsigned char*>(this));
        deliver_batch();
        if (result == PCAP_ERROR_BREAK && running && check_due.exchange(false)) {
            if (check_capture()) continue;
            break;
        }
        if (result < 0) break;
    }
    report_capture_loss();
    // Capture broken off by a close is no fault; ended by itself (the adapter went away, or
    // its link), it is, and the session's read sees the end.
    if (running) {
        KESTD_LOG(cab_log(), error) << "CAB read thread exiting: " << result;
    } else {
        KESTD_LOG(cab_log(), debug) << "CAB read thread exiting: " << result;
    }
}

void cab_driver::write_device() {
    try {
        std::vector<std::uint8_t> chunk(write_chunk);
        while (running) {
            const std::size_t size = pipes.take(chunk.data(), chunk.size());
            for (std::size_t at = 0; at < size;) {
                const auto payload = frame.payload();
                const std::size_t n = std::min(payload.size(), size - at);
                std::copy_n(chunk.begin() + static_cast<long>(at), n, payload.begin());
                at += n;
                const auto bytes = frame.seal(n);
                if (::pcap_sendpacket(capture.get(), bytes.data(),
                                      static_cast<int>(bytes.size())) != 0) {
                    KESTD_LOG(cab_log(), error)
                        << "unable to send CAB1 packet: " << capture.error();
                    return;
                }
            }
        }
        KESTD_LOG(cab_log(), debug) << "CAB write thread exiting";
    } catch (const std::exception& e) {
        // The close ends the pipe read: no fault then.
        if (running) {
            KESTD_LOG(cab_log(), error) << "CAB write thread exception: " << error_text(e);
        } else {
            KESTD_LOG(cab_log(), debug) << "CAB write thread exception: " << error_text(e);
        }
    }
}

}  // namespace kestd::driver::cab
