#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/cab/cab1_frame.hpp"
#include "driver/cab/cab2_reassembler.hpp"
#include "driver/cab/mac_address.hpp"
#include "driver/cab/pcap_handle.hpp"
#include "driver/threaded_driver.hpp"

namespace kestd::driver::cab {

// An open CAB device: one capture handle on the adapter it answered on. The capture library
// only blocks, so a read thread captures and reassembles the device's messages and a write
// thread frames what clients wrote; both meet the event loop through pipes.
class cab_driver : public std::enable_shared_from_this<cab_driver>, public threaded_driver {
public:
    // Throws std::runtime_error naming the step that failed; no thread runs then. `serial`
    // tells the device's own answers to searches apart from its data.
    cab_driver(boost::asio::io_context& io, const std::string& adapter_name,
               const mac_address& device_mac, const std::string& serial = {});
    ~cab_driver() override;

    void async_read(const boost::asio::mutable_buffer& buffer, io_handler&& handler) override;
    void async_write(const boost::asio::const_buffer& buffer, io_handler&& handler) override;

    // "ether proto 0xCAB2 && ether src 00:0A:1B:2C:3D:4E": the device's frames only.
    static std::string capture_filter(const mac_address& device_mac);

    // What the read thread hands the session in one write, at most: messages completed by
    // one capture dispatch go together.
    static constexpr std::size_t batch_size = 256 * 1024;
    // How often the read thread looks at the capture ring's losses and the adapter's link,
    // frames arriving or not.
    static constexpr std::chrono::milliseconds check_period{1000};

private:
    static void on_frame(unsigned char* self, const pcap_pkthdr* header,
                         const unsigned char* bytes);
    void read_device() override;
    void write_device() override;
    bool wake() override;
    void deliver_batch();
    void report_capture_loss();
    // Looks at the ring's losses and the link; false when the link is down.
    bool check_capture();
    // From the event loop, every check_period: breaks the capture off, so the read thread
    // checks even while nothing arrives (an immediate-mode capture has no time-out).
    static void schedule_checks(std::weak_ptr<cab_driver> driver);

    std::string serial;
    boost::asio::steady_timer check_timer;
    bool checks_scheduled = false;  // event loop only
    std::atomic<bool> check_due{false};
    pcap_handle capture;
    cab1_frame frame;
    // Read thread only.
    cab2_reassembler reassembler;
    std::vector<std::uint8_t> batch;
    unsigned int capture_lost = 0;  // frames the capture ring had no room for, as reported
    bool closed = false;
};

}  // namespace kestd::driver::cab
