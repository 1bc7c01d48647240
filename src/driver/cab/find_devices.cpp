#include "driver/cab/find_devices.hpp"

#include <pcap.h>

#include <algorithm>
#include <map>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "common/error_text.hpp"
#include "common/printable.hpp"
#include "driver/cab/cab_log.hpp"
#include "driver/cab/capture_library.hpp"
#include "driver/cab/discovery_frames.hpp"
#include "driver/cab/get_mac_address.hpp"
#include "driver/cab/pcap_handle.hpp"
#include "driver/cab/search_log.hpp"
#include "driver/cab/weak_cab_driver.hpp"
#include "driver/is_valid_serial.hpp"
#include "driver/maker_oui.hpp"

namespace kestd::driver::cab {

namespace {

using adapter_set = std::unordered_set<std::unique_ptr<pcap_handle>>;

// Frees the adapter list however the start ends.
struct adapter_list {
    pcap_if_t* first = nullptr;
    ~adapter_list() {
        if (first != nullptr) ::pcap_freealldevs(first);
    }
};

bool send_query(pcap_handle& capture, std::uint32_t code, const mac_address& adapter) {
    const auto query = make_query(code, adapter);
    if (::pcap_sendpacket(capture.get(), query.data(), static_cast<int>(query.size())) == 0) {
        return true;
    }
    KESTD_LOG(cab_log(), warning) << "unable to send CAB packet: " << capture.error();
    return false;
}

// A reply is at most 64 bytes (padding included). Cut to this much, frames take small slots
// of the capture ring: at the full snapshot length it holds a few dozen, and every device
// answering after those would go unheard.
constexpr int reply_capture_bytes = 128;
// Room for about 2,500 replies, several for each device a find can take; no more, as every
// frame captured is read on the finder's thread at the window's end, even in a flood.
constexpr int reply_capture_buffer = 512 << 10;

// Opens one adapter and sends both queries on it; nothing when a step is refused (logged).
std::unique_ptr<pcap_handle> query_adapter(const std::string& name, const mac_address& mac) {
    auto capture = std::make_unique<pcap_handle>(name);
    ::pcap_set_snaplen(capture->get(), reply_capture_bytes);
    ::pcap_set_buffer_size(capture->get(), reply_capture_buffer);
    if (::pcap_set_immediate_mode(capture->get(), 1) != 0) {
        KESTD_LOG(cab_log(), warning) << "unable to enable immediate mode for " << name;
        return nullptr;
    }
    if (::pcap_set_promisc(capture->get(), 1) != 0) {
        KESTD_LOG(cab_log(), warning) << "unable to enable promiscuous mode for " << name;
        return nullptr;
    }
    if (::pcap_activate(capture->get()) != 0) {
        KESTD_LOG(cab_log(), warning) << "unable to activate interface: " << capture->error();
        return nullptr;
    }
    std::string why;
    if (!capture->set_filter("ether proto 0xCAB2", why)) {
        KESTD_LOG(cab_log(), warning) << why;
        return nullptr;
    }
    if (!send_query(*capture, query_a, mac) || !send_query(*capture, query_b, mac)) return nullptr;
    note_search(name);
    return capture;
}

}  // namespace

std::size_t read_replies(pcap_t* capture, const std::string& adapter, found_device_map& found,
                         bool& full, std::size_t most) {
    char errors[PCAP_ERRBUF_SIZE] = "";
    ::pcap_setnonblock(capture, 1, errors);
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    std::size_t read = 0;
    std::map<mac_address, std::size_t> answers_from;  // devices taken per sending address
    for (; read < most && ::pcap_next_ex(capture, &header, &data) == 1; ++read) {
        // Only what was captured is there to read, whatever the wire length says.
        // Only what was captured is there to read; its length is checked against the wire's.
        const auto reply = read_reply({data, header->caplen}, header->len);
        if (!reply) continue;
        if (!is_valid_serial(reply->serial)) {
            KESTD_LOG(cab_log(), warning) << "invalid serial: " << printable_word(reply->serial);
            continue;
        }
        if (found.contains(reply->serial)) continue;
        std::size_t& from_sender = answers_from[reply->device];
        if (found.size() >= max_found_per_transport || from_sender >= max_found_per_source) {
            full = true;
            continue;
        }
        ++from_sender;
        found.emplace(reply->serial,
                      std::make_unique<weak_cab_driver>(adapter, reply->device, reply->serial));
    }
    return read;
}

bool is_searched(std::uint32_t flags, bool has_addresses) {
    return has_addresses && (flags & 0x19) == 0x10;
}

bool async_find_devices(boost::asio::io_context& io, std::chrono::milliseconds window,
                        found_device_map& found, std::function<void()>&& done) {
    auto adapters = std::make_unique<adapter_set>();
    try {
        if (std::string why; !capture_library_usable(why)) throw std::runtime_error(why);
        adapter_list list;
        char errors[PCAP_ERRBUF_SIZE] = "";
        if (::pcap_findalldevs(&list.first, errors) == -1) throw std::runtime_error(errors);
        const auto oui = maker_oui();
        for (const pcap_if_t* adapter = list.first; adapter != nullptr; adapter = adapter->next) {
            if (!is_searched(adapter->flags, adapter->addresses != nullptr)) continue;
            const std::string name = adapter->name;
            mac_address mac{};
            if (!get_mac_address(name, mac)) {
                KESTD_LOG(cab_log(), warning) << "unable to get MAC address for " << name;
                continue;
            }
            // The maker's own adapters are the devices' side of a link.
            if (std::equal(oui.begin(), oui.end(), mac.begin())) continue;
            if (auto capture = query_adapter(name, mac)) adapters->insert(std::move(capture));
        }
    } catch (const std::exception& e) {
        KESTD_LOG(cab_log(), error) << "exception thrown during CAB discovery: " << error_text(e);
        return false;
    }

    auto timer = std::make_shared<boost::asio::steady_timer>(io, window);
    timer->async_wait([timer, adapters = std::move(adapters), &found,
                       done = std::move(done)](const boost::system::error_code& ec) {
        if (ec) {
            KESTD_LOG(cab_log(), error) << "error waiting for CAB discovery: " << ec.message();
            return;
        }
        bool full = false;
        for (const auto& capture : *adapters) {
            if (read_replies(capture->get(), capture->name(), found, full) == max_replies_read) {
                KESTD_LOG(cab_log(), warning)
                    << "more than " << max_replies_read << " frames arrived on "
                    << capture->name() << " during a find, the rest ignored";
            }
        }
        if (full) {
            KESTD_LOG(cab_log(), warning)
                << "more than " << max_found_per_transport << " devices answered, the rest ignored";
        }
        done();
    });
    return true;
}

}  // namespace kestd::driver::cab
