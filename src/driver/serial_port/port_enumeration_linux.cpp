#include <libudev.h>

#include <memory>
#include <mutex>

#include "driver/serial_port/port_enumeration.hpp"
#include "driver/serial_port/port_rule.hpp"

namespace kestd::driver::serial_port {

namespace {

struct udev_deleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using udev_ptr = std::unique_ptr<T, udev_deleter>;

}  // namespace

std::vector<usb_serial_port> list_usb_serial_ports() {
    // Several device sessions may look at once. An enumeration is short and rare, and one
    // at a time keeps a sysfs-redirecting preload (umockdev's, in the simulator) from racing
    // with itself.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    std::vector<usb_serial_port> ports;
    udev_ptr<udev> context(udev_new());
    if (!context) return ports;
    udev_ptr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0) {
        return ports;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
        udev_ptr<udev_device> tty(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!tty) continue;
        const char* node = udev_device_get_devnode(tty.get());
        // Owned by `tty`; not to be unreferenced.
        udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device");
        if (!node || !usb) continue;
        const auto attribute = [&](const char* name) {
            const char* value = udev_device_get_sysattr_value(usb, name);
            return std::string_view(value ? value : "");
        };
        ports.push_back(
            {usb_instance_id(attribute("idVendor"), attribute("idProduct"), attribute("serial")),
             node});
    }
    return ports;
}

}  // namespace kestd::driver::serial_port
