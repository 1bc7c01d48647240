// The device-access layer on libusb. Every open device has a libusb context of its own with
// one event-handling thread, so transfers complete there and a reader or writer blocked on
// one is woken by cancelling it: libusb's synchronous calls cannot be interrupted.
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/device_node_lock.hpp"
#include "driver/dxx/device_access.hpp"
#include "driver/dxx/usb_serial_descriptor.hpp"

namespace kestd::driver::dxx {

namespace {

constexpr unsigned char pipe_in = 0x82;
constexpr unsigned char bridge_in = 0x81;
constexpr unsigned char pipe_out = 0x02;
constexpr int data_interface = 0;
// A serial bridge starts every bulk-in packet with two modem-status bytes.
constexpr std::size_t bridge_status_bytes = 2;

// The bridge's few vendor requests are made here rather than through libftdi: its reads are
// synchronous libusb calls, which a close cannot cut short, and its own context would be a
// second libusb path beside the one the device's own pipes need anyway.
// The bridge's vendor requests: reset and purge both buffers at open, and a short latency
// timer, so a few bytes are sent on within milliseconds instead of the chip's default 16
// ms. Each period the chip sends a status-only packet while idle, so shorter costs wakeups.
constexpr std::uint8_t bridge_request_type = 0x40;
constexpr std::uint8_t bridge_reset = 0;
constexpr std::uint16_t bridge_reset_sio = 0, bridge_purge_rx = 1, bridge_purge_tx = 2;
constexpr std::uint8_t bridge_set_latency = 9;
constexpr std::uint16_t bridge_latency_ms = 4;
constexpr unsigned control_timeout_ms = 1000;

struct usb_address {
    std::uint8_t bus;
    std::uint8_t device;
};

void store_path(dxx_device_record& record, const usb_address& address) {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", unsigned{address.bus},
                  unsigned{address.device});
    std::size_t i = 0;
    for (; text[i] && i + 1 < path_units; ++i) record.path[i] = static_cast<char16_t>(text[i]);
    record.path[i] = 0;
}

std::optional<usb_address> read_path(const dxx_device_record& record) {
    std::string text;
    for (std::size_t i = 0; i < path_units && record.path[i]; ++i) {
        if (record.path[i] > 0x7f) return std::nullopt;
        text.push_back(static_cast<char>(record.path[i]));
    }
    unsigned bus = 0, device = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "/dev/bus/usb/%3u/%3u%c", &bus, &device, &end) != 2 ||
        bus > 255 || device > 255) {
        return std::nullopt;
    }
    return usb_address{static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device)};
}

// The device's serial-number string descriptor in the record's form; empty when it has
// none or it cannot be read.
std::string read_serial(libusb_device_handle* handle, std::uint8_t index) {
    if (index == 0) return {};
    unsigned char buffer[255];
    // String 0 lists the languages; take the first, as the kernel does.
    const int languages = libusb_get_string_descriptor(handle, 0, 0, buffer, sizeof buffer);
    if (languages < 0) return {};
    const auto language = first_language({buffer, static_cast<std::size_t>(languages)});
    if (!language) return {};
    const int size = libusb_get_string_descriptor(handle, index, *language, buffer, sizeof buffer);
    if (size < 0) return {};
    return serial_from_descriptor({buffer, static_cast<std::size_t>(size)});
}

const supported_device* find_row(const supported_device* table, std::size_t size,
                                 const libusb_device_descriptor& descriptor) {
    for (std::size_t i = 0; i < size; ++i) {
        if (table[i].vid == descriptor.idVendor && table[i].pid == descriptor.idProduct) {
            return &table[i];
        }
    }
    return nullptr;
}

// wMaxPacketSize of the endpoint on interface 0, or 0 when there is no such endpoint.
std::size_t packet_size(libusb_device* usb, unsigned char endpoint) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(usb, &config) != 0) return 0;
    std::size_t size = 0;
    if (config->bNumInterfaces > data_interface) {
        const auto& interface = config->interface[data_interface];
        if (interface.num_altsetting > 0) {
            const auto& setting = interface.altsetting[0];
            for (int i = 0; i < setting.bNumEndpoints; ++i) {
                if (setting.endpoint[i].bEndpointAddress == endpoint) {
                    size = setting.endpoint[i].wMaxPacketSize & 0x7ff;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return size;
}

// One transfer direction: the transfer, and whether it is out with the device.
struct transfer_slot {
    libusb_transfer* transfer = nullptr;
    bool in_flight = false;
};

}  // namespace

struct dxx_device {
    dxx_device_record record{};
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    bool claimed = false;
    bool reattach = false;
    unsigned char in_endpoint = pipe_in;
    std::size_t in_packet = 0;
    // Bridge reads land here first, so the status bytes can be taken out.
    std::vector<unsigned char> staging;

    std::thread events;
    std::atomic<int> stop_events{0};

    // Guards the slots and `closing`; the event thread's callbacks take it too.
    std::mutex lock;
    std::condition_variable changed;
    transfer_slot reading;
    transfer_slot writing;
    bool closing = false;
};

namespace {

void LIBUSB_CALL transfer_done(libusb_transfer* transfer) {
    auto* device = static_cast<dxx_device*>(transfer->user_data);
    std::lock_guard guard(device->lock);
    (transfer == device->reading.transfer ? device->reading : device->writing).in_flight = false;
    device->changed.notify_all();
}

// Submits the slot's filled transfer and waits for it; a close that comes at any point
// cancels it. Returns the status, and the transfer's outcome in `transfer`.
int run_transfer(dxx_device* device, transfer_slot& slot) {
    std::unique_lock guard(device->lock);
    if (device->closing) return status_closed;
    if (libusb_submit_transfer(slot.transfer) != 0) return status_failed;
    slot.in_flight = true;
    device->changed.wait(guard, [&] { return !slot.in_flight; });
    switch (slot.transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return status_ok;
        case LIBUSB_TRANSFER_CANCELLED:
            return device->closing ? status_closed : status_failed;
        default:  // unplugged, stalled, or failed
            return status_failed;
    }
}

void release(dxx_device* device) {
    if (device->events.joinable()) {
        device->stop_events = 1;
        libusb_interrupt_event_handler(device->context);
        device->events.join();
    }
    const std::lock_guard nodes(device_node_lock());
    if (device->reading.transfer) libusb_free_transfer(device->reading.transfer);
    if (device->writing.transfer) libusb_free_transfer(device->writing.transfer);
    if (device->handle) {
        if (device->claimed) libusb_release_interface(device->handle, data_interface);
        if (device->reattach) libusb_attach_kernel_driver(device->handle, data_interface);
        libusb_close(device->handle);
    }
    if (device->context) libusb_exit(device->context);
    delete device;
}

bool prepare_bridge(libusb_device_handle* handle) {
    const std::uint16_t index = data_interface + 1;
    for (const auto& [request, value] :
         {std::pair{bridge_reset, bridge_reset_sio}, std::pair{bridge_reset, bridge_purge_rx},
          std::pair{bridge_reset, bridge_purge_tx},
          std::pair{bridge_set_latency, bridge_latency_ms}}) {
        if (libusb_control_transfer(handle, bridge_request_type, request, value, index, nullptr, 0,
                                    control_timeout_ms) < 0) {
            return false;
        }
    }
    return true;
}

// Opens the device at `address` if it is still the one of the record.
int open_matching(dxx_device* device, const usb_address& address) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(device->context, &list);
    if (count < 0) return status_failed;
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_bus_number(list[i]) == address.bus &&
            libusb_get_device_address(list[i]) == address.device &&
            libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
            descriptor.idVendor == device->record.vid &&
            descriptor.idProduct == device->record.pid) {
            found = list[i];
            if (libusb_open(found, &device->handle) == 0) {
                // A device plugged in since at the same address is not this record's.
                if (read_serial(device->handle, descriptor.iSerialNumber) !=
                    device->record.serial) {
                    libusb_close(device->handle);
                    device->handle = nullptr;
                }
            }
            const unsigned char in =
                device->record.access_kind == access_event ? bridge_in : pipe_in;
            device->in_endpoint = in;
            device->in_packet = packet_size(found, in);
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return device->handle ? status_ok : status_failed;
}

}  // namespace

namespace {

// What identifies one plugging-in of a device: its address, which the system hands out anew
// at every plugging-in (a device at the same address again is one plugged in some hundred
// pluggings later, once the addresses went round, and a find in between forgot the first),
// and its descriptor.
struct plugging {
    std::uint8_t bus, address;
    std::uint16_t vid, pid, release;
    std::uint8_t serial_index;
    auto operator<=>(const plugging&) const = default;
};

// Serial numbers read at earlier finds. Reading one means opening the device and asking it
// for its strings; a find a second (kest watch) would do that to every device every second.
struct serial_memory {
    std::mutex lock;
    std::map<plugging, std::string> serials;
};

serial_memory& remembered() {
    static serial_memory memory;
    return memory;
}

// The device's serial number, from memory when it was read since it was plugged in.
std::string serial_of(libusb_device* usb, const dxx_device_record& record,
                      const libusb_device_descriptor& descriptor, std::vector<plugging>& seen) {
    const plugging key{libusb_get_bus_number(usb), libusb_get_device_address(usb),
                       descriptor.idVendor,        descriptor.idProduct,
                       descriptor.bcdDevice,       descriptor.iSerialNumber};
    seen.push_back(key);
    {
        std::lock_guard guard(remembered().lock);
        const auto known = remembered().serials.find(key);
        if (known != remembered().serials.end()) return known->second;
    }
    std::string node;
    for (const char16_t* c = record.path; *c; ++c) node.push_back(static_cast<char>(*c));
    // Listed, but its node is gone: it is being unplugged, and cannot be opened any more.
    if (::access(node.c_str(), F_OK) != 0) return {};
    libusb_device_handle* handle = nullptr;
    // A device this process may not open has no serial to show; the find says so, and the
    // next find asks again.
    if (libusb_open(usb, &handle) != 0) return {};
    const std::string serial = read_serial(handle, descriptor.iSerialNumber);
    libusb_close(handle);
    std::lock_guard guard(remembered().lock);
    remembered().serials[key] = serial;
    return serial;
}

// Only what the latest find saw stays remembered.
void forget_gone(const std::vector<plugging>& seen) {
    std::lock_guard guard(remembered().lock);
    std::erase_if(remembered().serials, [&](const auto& entry) {
        return std::find(seen.begin(), seen.end(), entry.first) == seen.end();
    });
}

}  // namespace

int enumerate_devices(const supported_device* table, std::size_t table_size,
                      dxx_device_record*** records, std::uint64_t* count) {
    const std::lock_guard nodes(device_node_lock());
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return status_failed;
    libusb_device** list = nullptr;
    const ssize_t listed = libusb_get_device_list(context, &list);
    if (listed < 0) {
        libusb_exit(context);
        return status_failed;
    }
    // One entry per USB device, however many functions it has: kestd speaks to the first.
    std::vector<dxx_device_record> found;
    std::vector<plugging> seen;
    for (ssize_t i = 0; i < listed; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        const supported_device* row = find_row(table, table_size, descriptor);
        if (!row) continue;
        dxx_device_record record{};
        store_path(record, {libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])});
        record.vid = row->vid;
        record.pid = row->pid;
        record.access_kind = row->access_kind;
        const std::string serial = serial_of(list[i], record, descriptor, seen);
        std::memcpy(record.serial, serial.data(), serial.size());
        found.push_back(record);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    forget_gone(seen);
    // libusb lists newest first; by bus and address instead, so the same devices come in
    // the same order at every find and the one plugged in first keeps a shared serial.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::u16string_view(a.path) < std::u16string_view(b.path);
    });

    if (found.empty()) {
        *records = nullptr;
        *count = 0;
        return status_ok;
    }
    auto* block = static_cast<dxx_device_record*>(std::malloc(found.size() * sizeof found[0]));
    auto** pointers = static_cast<dxx_device_record**>(std::malloc(found.size() * sizeof block));
    if (!block || !pointers) {
        std::free(block);
        std::free(pointers);
        return status_failed;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        block[i] = found[i];
        pointers[i] = &block[i];
    }
    *records = pointers;
    *count = found.size();
    return status_ok;
}

int get_serial(const dxx_device_record* record, char out[serial_bytes]) {
    std::memcpy(out, record->serial, serial_bytes);
    return status_ok;
}

int open_device(const dxx_device_record* record, dxx_device** opened) {
    const std::lock_guard nodes(device_node_lock());
    const auto address = read_path(*record);
    if (!address) return status_failed;
    auto* device = new dxx_device;
    device->record = *record;
    // The record's serial is compared as text: make sure it ends.
    device->record.serial[serial_bytes - 1] = 0;
    if (libusb_init(&device->context) != 0) {
        device->context = nullptr;
        release(device);
        return status_failed;
    }
    if (open_matching(device, *address) != status_ok || device->in_packet <= bridge_status_bytes) {
        release(device);
        return status_failed;
    }
    // A bridge is normally taken by the kernel's USB-serial driver: borrow the interface
    // and give it back at close.
    if (libusb_kernel_driver_active(device->handle, data_interface) == 1) {
        if (libusb_detach_kernel_driver(device->handle, data_interface) != 0) {
            release(device);
            return status_failed;
        }
        device->reattach = true;
    }
    // Claiming is exclusive: a device in use elsewhere fails here.
    if (libusb_claim_interface(device->handle, data_interface) != 0) {
        release(device);
        return status_failed;
    }
    device->claimed = true;
    if (record->access_kind == access_event && !prepare_bridge(device->handle)) {
        release(device);
        return status_failed;
    }
    device->reading.transfer = libusb_alloc_transfer(0);
    device->writing.transfer = libusb_alloc_transfer(0);
    if (!device->reading.transfer || !device->writing.transfer) {
        release(device);
        return status_failed;
    }
    try {
        device->events = std::thread([device] {
            while (!device->stop_events) {
                libusb_handle_events_completed(device->context, nullptr);
            }
        });
    } catch (...) {
        release(device);
        return status_failed;
    }
    *opened = device;
    return status_ok;
}

int wake_device(dxx_device* device) {
    std::lock_guard guard(device->lock);
    device->closing = true;
    for (auto* slot : {&device->reading, &device->writing}) {
        if (slot->in_flight) libusb_cancel_transfer(slot->transfer);
    }
    return status_ok;
}

int close_device(dxx_device* device) {
    wake_device(device);
    {
        // A cancelled transfer is still the device's until its callback has run.
        std::unique_lock guard(device->lock);
        device->changed.wait(
            guard, [&] { return !device->reading.in_flight && !device->writing.in_flight; });
    }
    release(device);
    return status_ok;
}

int read_device(dxx_device* device, void* buffer, std::uint64_t* count) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*count, INT32_MAX));
    if (wanted == 0) return status_failed;
    libusb_transfer* transfer = device->reading.transfer;
    if (device->record.access_kind != access_event) {
        for (;;) {
            libusb_fill_bulk_transfer(transfer, device->handle, device->in_endpoint,
                                      static_cast<unsigned char*>(buffer), static_cast<int>(wanted),
                                      transfer_done, device, 0);
            if (const int status = run_transfer(device, device->reading); status != status_ok) {
                return status;
            }
            // A zero-length packet carries nothing: wait for data.
            if (transfer->actual_length > 0) break;
        }
        *count = static_cast<std::uint64_t>(transfer->actual_length);
        return status_ok;
    }
    // Whole packets, so every packet's status bytes sit at a known place.
    const std::size_t packet = device->in_packet;
    const std::size_t packets = std::max<std::size_t>(1, wanted / (packet - bridge_status_bytes));
    device->staging.resize(packets * packet);
    auto* out = static_cast<unsigned char*>(buffer);
    for (;;) {
        libusb_fill_bulk_transfer(transfer, device->handle, device->in_endpoint,
                                  device->staging.data(), static_cast<int>(device->staging.size()),
                                  transfer_done, device, 0);
        if (const int status = run_transfer(device, device->reading); status != status_ok) {
            return status;
        }
        std::size_t stored = 0;
        const auto received = static_cast<std::size_t>(transfer->actual_length);
        for (std::size_t at = 0; at < received; at += packet) {
            const std::size_t end = std::min(received, at + packet);
            if (end - at <= bridge_status_bytes) continue;
            const std::size_t data = std::min(end - at - bridge_status_bytes, wanted - stored);
            std::memcpy(out + stored, device->staging.data() + at + bridge_status_bytes, data);
            stored += data;
        }
        // The chip reports its status while idle: packets with no data are not a read.
        if (stored > 0) {
            *count = stored;
            return status_ok;
        }
    }
}

int write_device(dxx_device* device, const void* buffer, std::uint32_t* count) {
    if (*count == 0) return status_ok;
    if (*count > INT32_MAX) return status_failed;
    libusb_transfer* transfer = device->writing.transfer;
    libusb_fill_bulk_transfer(transfer, device->handle, pipe_out,
                              static_cast<unsigned char*>(const_cast<void*>(buffer)),
                              static_cast<int>(*count), transfer_done, device, 0);
    if (const int status = run_transfer(device, device->writing); status != status_ok) {
        return status;
    }
    *count = static_cast<std::uint32_t>(transfer->actual_length);
    return status_ok;
}

}  // namespace kestd::driver::dxx
