// The device-access layer on libusb. Every open device has a libusb context of its own with
// one event-handling thread (usb_transfers), so transfers complete there and a reader or
// writer blocked on one is woken by cancelling it.
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/device_node_lock.hpp"
#include "driver/dxx/bridge_setup.hpp"
#include "driver/dxx/device_access.hpp"
#include "driver/dxx/serial_memory.hpp"
#include "driver/dxx/supported_row.hpp"
#include "driver/dxx/usb_node_path.hpp"
#include "driver/dxx/usb_serial_read.hpp"
#include "driver/dxx/usb_transfers.hpp"

namespace kestd::driver::dxx {

namespace {

constexpr unsigned char pipe_in = 0x82;
constexpr unsigned char bridge_in = 0x81;
constexpr unsigned char pipe_out = 0x02;
constexpr int data_interface = 0;
// A serial bridge starts every bulk-in packet with two modem-status bytes.
constexpr std::size_t bridge_status_bytes = 2;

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

usb_address address_of(libusb_device* usb) {
    return {libusb_get_bus_number(usb), libusb_get_device_address(usb)};
}

serial_memory& remembered() {
    static serial_memory memory;
    return memory;
}

// The device's serial number, from memory when it was read since it was plugged in.
std::string serial_of(libusb_device* usb, const dxx_device_record& record,
                      const libusb_device_descriptor& descriptor, std::vector<plugging>& seen) {
    const plugging key{address_of(usb), descriptor.idVendor, descriptor.idProduct,
                       descriptor.bcdDevice, descriptor.iSerialNumber};
    seen.push_back(key);
    if (auto known = remembered().recall(key)) return *known;
    std::string node;
    for (const char16_t* c = record.path; *c; ++c) node.push_back(static_cast<char>(*c));
    // Listed, but its node is gone: it is being unplugged, and cannot be opened any more.
    if (::access(node.c_str(), F_OK) != 0) return {};
    libusb_device_handle* handle = nullptr;
    // A device this process may not open, or that does not answer yet, has no serial to
    // show; the find says so, and the next find asks again.
    if (libusb_open(usb, &handle) != 0) return {};
    const auto serial = read_serial(handle, descriptor.iSerialNumber);
    libusb_close(handle);
    if (!serial) return {};
    remembered().keep(key, *serial);
    return *serial;
}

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
    usb_transfers transfers;
};

namespace {

void release(dxx_device* device) {
    device->transfers.stop();
    const std::lock_guard nodes(device_node_lock());
    if (device->handle) {
        if (device->claimed) libusb_release_interface(device->handle, data_interface);
        if (device->reattach) libusb_attach_kernel_driver(device->handle, data_interface);
        libusb_close(device->handle);
    }
    if (device->context) libusb_exit(device->context);
    delete device;
}

// Opens the device at `address` if it is still the one of the record.
int open_matching(dxx_device* device, const usb_address& address) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(device->context, &list);
    if (count < 0) return status_failed;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (address_of(list[i]) != address ||
            libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
            descriptor.idVendor != device->record.vid ||
            descriptor.idProduct != device->record.pid) {
            continue;
        }
        if (libusb_open(list[i], &device->handle) == 0) {
            // A device plugged in since at the same address is not this record's.
            if (read_serial(device->handle, descriptor.iSerialNumber) !=
                std::string(device->record.serial)) {
                libusb_close(device->handle);
                device->handle = nullptr;
            }
        }
        const unsigned char in = device->record.access_kind == access_event ? bridge_in : pipe_in;
        device->in_endpoint = in;
        device->in_packet = packet_size(list[i], in);
        break;
    }
    libusb_free_device_list(list, 1);
    return device->handle ? status_ok : status_failed;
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
        const supported_device* row =
            find_row(table, table_size, descriptor.idVendor, descriptor.idProduct);
        if (!row) continue;
        dxx_device_record record{};
        store_path(record, address_of(list[i]));
        record.vid = row->vid;
        record.pid = row->pid;
        record.access_kind = row->access_kind;
        const std::string serial = serial_of(list[i], record, descriptor, seen);
        std::memcpy(record.serial, serial.data(), serial.size());
        found.push_back(record);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    remembered().forget_all_but(seen);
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
    if ((record->access_kind == access_event && !prepare_bridge(device->handle, data_interface)) ||
        !device->transfers.start(device->context)) {
        release(device);
        return status_failed;
    }
    *opened = device;
    return status_ok;
}

int wake_device(dxx_device* device) {
    device->transfers.wake();
    return status_ok;
}

int close_device(dxx_device* device) {
    wake_device(device);
    release(device);
    return status_ok;
}

int read_device(dxx_device* device, void* buffer, std::uint64_t* count) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*count, INT32_MAX));
    if (wanted == 0) return status_failed;
    using direction = usb_transfers::direction;
    int received = 0;
    if (device->record.access_kind != access_event) {
        // A zero-length packet carries nothing: wait for data.
        while (received == 0) {
            const int status = device->transfers.run(
                direction::in, device->handle, device->in_endpoint,
                static_cast<unsigned char*>(buffer), static_cast<int>(wanted), received);
            if (status != status_ok) return status;
        }
        *count = static_cast<std::uint64_t>(received);
        return status_ok;
    }
    // Whole packets, so every packet's status bytes sit at a known place.
    const std::size_t packet = device->in_packet;
    const std::size_t packets = std::max<std::size_t>(1, wanted / (packet - bridge_status_bytes));
    device->staging.resize(packets * packet);
    auto* out = static_cast<unsigned char*>(buffer);
    for (;;) {
        const int status = device->transfers.run(
            direction::in, device->handle, device->in_endpoint, device->staging.data(),
            static_cast<int>(device->staging.size()), received);
        if (status != status_ok) return status;
        std::size_t stored = 0;
        for (std::size_t at = 0; at < static_cast<std::size_t>(received); at += packet) {
            const std::size_t end = std::min(static_cast<std::size_t>(received), at + packet);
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
    int written = 0;
    const int status = device->transfers.run(
        usb_transfers::direction::out, device->handle, pipe_out,
        static_cast<unsigned char*>(const_cast<void*>(buffer)), static_cast<int>(*count), written);
    if (status != status_ok) return status;
    *count = static_cast<std::uint32_t>(written);
    return status_ok;
}

}  // namespace kestd::driver::dxx
