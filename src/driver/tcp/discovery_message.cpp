/*
 * Checks a multicast DNS response from a discovery device and reads out the device's serial and
 * TCP endpoint. Header flags and counts are checked first, then the service name and the serial
 * label at fixed offsets, and then the additional records are walked for an SRV port and an A
 * address. parse_discovery_response fills `serial` and `endpoint` as it goes and returns false at
 * the first check that fails, usually after logging it. mdns_endpoint gives the group address and
 * port that the sockets sending and hearing these messages share.
 */
#include "driver/tcp/discovery_message.hpp"

#include <algorithm>
#include <optional>

#include "common/printable.hpp"
#include "driver/is_valid_serial.hpp"
#include "driver/tcp/tcp_log.hpp"

namespace kestd::driver::tcp {

namespace {

constexpr std::uint16_t type_a = 1;
constexpr std::uint16_t type_srv = 33;
constexpr std::size_t answer_rdlength_at = 39;
constexpr std::size_t instance_label_at = 41;
constexpr std::size_t additional_records_at = 50;

// Big-endian, as DNS writes every 16-bit field: bytes 0x01 0x21 give 289.
std::uint16_t read16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// The offset just past the record name starting at `at`: labels up to a zero byte, or up to
// a compression pointer. Nothing if the name runs past `count` or uses a reserved label kind.
std::optional<std::size_t> skip_name(const std::uint8_t* data, std::size_t count, std::size_t at) {
    while (at < count) {
        const std::uint8_t length = data[at];
        if (length == 0) return at + 1;
        // Both top bits set marks a 2-byte pointer, which ends the name; for example, C0 0C at
        // offset 50 gives 52.
        if ((length & 0xC0) == 0xC0) {
            if (at + 2 > count) return std::nullopt;
            return at + 2;
        }
        // Top bits 01 or 10 are the reserved label kinds.
        if ((length & 0xC0) != 0) return std::nullopt;
        // A label is its length byte plus that many bytes; the loop bound catches a length that
        // runs past `count`.
        at += 1 + std::size_t{length};
    }
    return std::nullopt;
}

}  // namespace

const boost::asio::ip::udp::endpoint& mdns_endpoint() {
    // A function-local static, built once on the first call and safe to reach from several
    // threads.
    static const boost::asio::ip::udp::endpoint group(
        boost::asio::ip::make_address_v4("224.0.0.251"), 5353);
    return group;
}

bool parse_discovery_response(const std::uint8_t* data, std::size_t count, std::string& serial,
                              boost::asio::ip::tcp::endpoint& endpoint) {
    if (count < min_response_size) return false;
    // The top bit of header byte 2 is the DNS QR flag.
    if ((data[2] & 0x80) == 0) return false;  // a query, not a response
    // The answer count sits at offset 6 and must not be zero.
    if (read16(data + 6) == 0) return false;
    const std::uint16_t additional = read16(data + 10);
    // The additional count at offset 10 bounds the record walk below; fewer than two cannot hold
    // both an SRV and an A record.
    if (additional < 2) return false;
    // The DNS header is 12 bytes, and the service name must follow it byte for byte.
    if (!std::equal(service_name.begin(), service_name.end(), data + 12)) return false;

    const std::uint16_t name_size = read16(data + answer_rdlength_at);
    if (name_size != 9) {
        KESTD_LOG(tcp_log(), error)
            << "invalid domain name size in TCP discovery response: " << name_size;
        return false;
    }
    if (data[instance_label_at] != serial_label_size) {
        KESTD_LOG(tcp_log(), error) << "unexpected serial length in TCP discovery response";
        return false;
    }
    serial.assign(reinterpret_cast<const char*>(data + instance_label_at + 1), serial_label_size);
    if (!is_valid_serial(serial)) {
        KESTD_LOG(tcp_log(), warning) << "invalid serial: " << printable_word(serial);
        return false;
    }

    // The device family writes every record name as a 2-byte pointer; standard responders
    // also write names in full, so each name is skipped by the DNS rules.
    std::size_t record = additional_records_at;
    for (std::uint16_t i = 0; i < additional; ++i) {
        const auto type_at = skip_name(data, count, record);
        if (!type_at || *type_at + 2 > count) {
            KESTD_LOG(tcp_log(), error)
                << "malformed TCP discovery response record, missing record type";
            return false;
        }
        const std::uint16_t type = read16(data + *type_at);
        // For example, a name pointer at 50 ends at 52, so TYPE is read at 52, `d` is 60, the data
        // length sits at 60–61 and the record data starts at 62.
        const std::size_t d = *type_at + 8;  // after TYPE, CLASS and TTL
        if (d + 2 > count) {
            KESTD_LOG(tcp_log(), error)
                << "malformed TCP discovery response record, missing data length";
            return false;
        }
        const std::uint16_t data_size = read16(data + d);
        if (type == type_srv) {
            // SRV data is priority, weight and then port, so the port sits at d+6 and needs d+8
            // bytes in the message.
            if (d + 8 > count) {
                KESTD_LOG(tcp_log(), error)
                    << "malformed TCP discovery response record, missing port";
                return false;
            }
            endpoint.port(read16(data + d + 6));
        } else if (type == type_a) {
            // A record data is the four address bytes at d+2 to d+5.
            if (d + 6 > count) {
                KESTD_LOG(tcp_log(), error)
                    << "malformed TCP discovery response record, missing IP";
                return false;
            }
            boost::asio::ip::address_v4::bytes_type address;
            std::copy_n(data + d + 2, address.size(), address.begin());
            endpoint.address(boost::asio::ip::address_v4(address));
        } else {
            KESTD_LOG(tcp_log(), warning) << "unhandled mDNS record type in TCP discovery response";
        }
        // An A record at `d` 60 with length 4 ends at 66. A later record of the same type
        // overwrites the port or address set by an earlier one.
        record = d + 2 + data_size;
    }
    return true;
}

}  // namespace kestd::driver::tcp
