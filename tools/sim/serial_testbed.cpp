/*
 * Builds simulated USB serial ports in a umockdev test bed. add_port writes a three-level sysfs
 * description (USB device, interface, tty), has every ioctl on the node run on the real pty, and
 * records the pty's master side and the sysfs paths in ports_, keyed by node. unplug removes those
 * entries and closes the master. The destructor closes masters still open and drops the test bed
 * reference. child_environment builds an environment for a child process with umockdev's preload
 * library in LD_PRELOAD.
 */
#include "serial_testbed.hpp"

#include <fcntl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

// The process environment, walked by child_environment.
extern char** environ;

namespace kest::sim {

namespace {

// umockdev answers every ioctl on a simulated node with ENOTTY unless a handler takes it;
// the serial port's settings and non-blocking mode need the real pty to see them.
gboolean pass_ioctl_through(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    gint err = 0;
    GError* error = nullptr;
    // Runs the ioctl on the pty itself; a GError is reported to the caller as -1 with EIO.
    gint result = umockdev_ioctl_client_execute(client, &err, &error);
    if (error) {
        g_error_free(error);
        result = -1;
        err = EIO;
    }
    umockdev_ioctl_client_complete(client, result, err);
    return TRUE;
}

// Turns a failed umockdev call into a runtime_error carrying `what` and the GError's message,
// freeing the error first.
void check(gboolean ok, GError* error, const std::string& what) {
    if (ok) return;
    std::string message = what + ": " + (error ? error->message : "failed");
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

}  // namespace

// A shared bed gets its own reference, so the destructor's single unref fits both cases.
serial_testbed::serial_testbed(_UMockdevTestbed* shared)
    : bed_(shared ? static_cast<UMockdevTestbed*>(g_object_ref(shared)) : umockdev_testbed_new()) {}

serial_testbed::~serial_testbed() {
    for (auto& [node, p] : ports_) {
        if (p.master >= 0) ::close(p.master);
    }
    g_object_unref(bed_);
}

serial_testbed::port serial_testbed::add_port(const std::string& vendor_id,
                                              const std::string& product_id,
                                              const std::string& serial) {
    // With index 0 this gives /dev/ttyACM0 at /devices/kest-sim-usb0/kest-sim-usb0:1.0/tty/ttyACM0
    // with dev 166:0. The counter only grows, so each add_port gets a fresh name.
    const int index = next_index_++;
    const std::string usb = "/devices/kest-sim-usb" + std::to_string(index);
    const std::string interface = usb + "/kest-sim-usb" + std::to_string(index) + ":1.0";
    const std::string name = "ttyACM" + std::to_string(index);
    const std::string tty = interface + "/tty/" + name;
    const std::string node = "/dev/" + name;
    // An "N:" line without contents makes umockdev back the node with a pty.
    const std::string description =
        "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + vendor_id +
        "\nA: idProduct=" + product_id + "\nA: serial=" + serial + "\n\n" + "P: " + interface +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceClass=02\n\n" + "P: " + tty +
        "\nN: " + name + "\nE: SUBSYSTEM=tty\nE: DEVNAME=" + node +
        "\nA: dev=166:" + std::to_string(index) + "\n";
    GError* error = nullptr;
    check(umockdev_testbed_add_from_string(bed_, description.c_str(), &error), error,
          "add " + node);

    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(pass_ioctl_through), nullptr);
    const gboolean attached = umockdev_testbed_attach_ioctl(bed_, node.c_str(), handler, &error);
    g_object_unref(handler);
    check(attached, error, "attach ioctl handler to " + node);

    const int master = umockdev_testbed_get_dev_fd(bed_, node.c_str());
    if (master < 0) throw std::runtime_error("no pty for " + node);
    // A child must not inherit it, or closing it here would not hang up the port.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // umockdev maps the pty back to the port through an entry named after the pty, which it
    // leaves behind at removal: a port plugged in later on the same pty would find it taken.
    std::string pty_entry;
    // If ptsname fails, pty_entry stays empty and unplug has nothing to unlink.
    if (const char* pty = ::ptsname(master)) {
        pty_entry = root() + "/dev/.ptymap/" + pty;
        // Only the pty's part gets its slashes replaced: /dev/pts/3 becomes
        // ROOT/dev/.ptymap/_dev_pts_3.
        std::replace(pty_entry.end() - static_cast<std::ptrdiff_t>(std::strlen(pty)),
                     pty_entry.end(), '/', '_');
    }
    // Paths are kept with /sys in front, the form unplug hands to umockdev_testbed_remove_device.
    ports_[node] = {"/sys" + usb, "/sys" + interface, "/sys" + tty, master, pty_entry};
    return {node, master};
}

void serial_testbed::unplug(const std::string& node) {
    const auto it = ports_.find(node);
    // An unknown or already unplugged node is ignored.
    if (it == ports_.end()) return;
    // Removes entries in the reverse of their nesting: the tty, then the interface, then the USB
    // device.
    umockdev_testbed_remove_device(bed_, it->second.tty_path.c_str());
    umockdev_testbed_remove_device(bed_, it->second.interface_path.c_str());
    umockdev_testbed_remove_device(bed_, it->second.usb_path.c_str());
    if (it->second.master >= 0) ::close(it->second.master);
    if (!it->second.pty_entry.empty()) ::unlink(it->second.pty_entry.c_str());
    ports_.erase(it);
}

std::string serial_testbed::root() const {
    // Copies the directory name and then frees GLib's string.
    gchar* dir = umockdev_testbed_get_root_dir(bed_);
    std::string text = dir;
    g_free(dir);
    return text;
}

std::vector<std::string> child_environment() {
    constexpr std::string_view preload = "libumockdev-preload.so.0";
    std::vector<std::string> env;
    std::string ld_preload(preload);
    std::string asan_options = "verify_asan_link_order=0";
    // Every other variable is copied as is. LD_PRELOAD=libfoo.so becomes
    // libumockdev-preload.so.0:libfoo.so. A value that already names the library is kept
    // unchanged.
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("LD_PRELOAD=")) {
            const auto value = entry.substr(11);
            if (value.find(preload) != std::string_view::npos) {
                ld_preload = value;
            } else if (!value.empty()) {
                ld_preload += ":" + std::string(value);
            }
        } else if (entry.starts_with("ASAN_OPTIONS=")) {
            // Existing options come first: ASAN_OPTIONS=detect_leaks=0 becomes
            // detect_leaks=0:verify_asan_link_order=0.
            asan_options = std::string(entry.substr(13)) + ":" + asan_options;
        } else {
            env.emplace_back(entry);
        }
    }
    // Both variables are written even when the environment had neither.
    env.push_back("LD_PRELOAD=" + ld_preload);
    env.push_back("ASAN_OPTIONS=" + asan_options);
    return env;
}

}  // namespace kest::sim
