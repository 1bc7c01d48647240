/*
 * Simulates USB devices for programs that use usbdevfs through umockdev's ioctl emulation.
 * add_device builds each device's descriptors and sysfs description, makes a pty whose symlink
 * serves as the /dev/bus/usb node, and attaches an ioctl handler. A bulk URB goes from submit into
 * its function's waiting queue; pump, fill and accept_out complete it, and finish moves it to the
 * owning client's done queue, where REAPURB picks it up. Every callback and public method takes
 * the test bed's mutex, and the callback count lets the destructor wait until no GLib source or
 * signal closure of this file can still run. Teardown sets closing first, then disconnects
 * handlers, waits for the callback count to reach zero, and only then frees devices.
 */
#include "usb_testbed.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <linux/usbdevice_fs.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kest::sim {

namespace {

using clock = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

// Used as each bulk endpoint's wMaxPacketSize and as the unit that fill splits kind 0 transfers
// into. A packet shorter than this ends the transfer.
constexpr std::uint16_t packet_size = 512;  // high speed bulk
// Kind 0 puts these two bytes at the head of every IN packet and also returns them for vendor IN
// request 5.
constexpr std::uint8_t modem_status[2] = {0x01, 0x60};
// The starting value of the per-device latency that vendor request 9 changes. A kind 0 function
// sends a status-only packet once this much time passes without a send.
constexpr int default_latency_ms = 16;
// An echo device holds this much before it stops taking OUT transfers, as a real one NAKs.
constexpr std::size_t echo_capacity = 64 * 1024;
// A paced stream sends about a hundred times a second rather than in bursts.
constexpr double pace_slices_per_second = 100;

// The value USBDEVFS_GET_CAPABILITIES writes back to the client.
constexpr std::uint32_t capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                       USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// submit and resolve depend on this layout: they resolve the buffer pointer at this offset and
// copy exactly this many bytes.
static_assert(offsetof(usbdevfs_urb, buffer) == 16 && sizeof(usbdevfs_urb) == 56,
              "the layout umockdev's clients send");

// Reads the environment once. The function-local static is initialised exactly once, even if
// threads race to call it.
bool tracing() {
    static const bool on = std::getenv("KEST_SIM_USB_TRACE") != nullptr;
    return on;
}

// --- descriptors -----------------------------------------------------------------------------

void put16(bytes& out, unsigned value) {
    // Little-endian, low byte first: 0x0200 becomes 00 02, which is the order USB descriptors
    // need.
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
}

// A string descriptor from UTF-8 (malformed sequences become U+FFFD), cut to fit 255 bytes.
bytes string_descriptor(const std::string& utf8) {
    // UTF-16 code units, which is what a USB string descriptor holds.
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The number of continuation bytes follows from the lead byte's high bits. For example,
        // 0xC3 >> 5 is 6, so one byte follows. A stray continuation byte or a 5-byte lead gives
        // -1.
        const int extra = lead < 0x80         ? 0
                          : (lead >> 5) == 6  ? 1
                          : (lead >> 4) == 14 ? 2
                          : (lead >> 3) == 30 ? 3
                                              : -1;
        char32_t code = extra == 0   ? lead
                        : extra == 1 ? lead & 0x1f
                        : extra == 2 ? lead & 0x0f
                                     : lead & 0x07;
        // Checks that every continuation byte lies inside the string: i + extra < size. For a
        // single byte, the added 1 makes the test always pass.
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < utf8.size() + (extra == 0);
        for (int k = 1; ok && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
            ok = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3f);
        }
        // The smallest code point each length may encode, so overlong forms are rejected. For
        // example, C0 80 decodes to 0, which is below 0x80. least[-1] is never read, because ok is
        // already false in that case.
        static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
        // A bad sequence becomes U+FFFD and uses up only its lead byte, so decoding picks up again
        // at the next byte.
        if (!ok || code < least[extra] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000)) {
            units.push_back(0xfffd);
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        // Splits into a surrogate pair. For example, U+1F600 leaves 0xF600, which gives 0xD800 +
        // 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xd800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xdc00 + (code & 0x3ff)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
    }
    // 126 units make 252 bytes, plus the 2-byte header gives 254, so bLength still fits in one
    // byte.
    std::size_t count = std::min<std::size_t>(units.size(), 126);
    // If the cut falls between a high and a low surrogate, the unpaired high half is dropped as
    // well.
    if (count > 0 && units[count - 1] >= 0xd800 && units[count - 1] < 0xdc00) --count;
    // bLength, then descriptor type 3 (string), then the units in little-endian order.
    bytes out = {static_cast<std::uint8_t>(2 + 2 * count), 0x03};
    for (std::size_t i = 0; i < count; ++i) put16(out, units[i]);
    return out;
}

// One function's interface number and its bulk IN and OUT endpoint addresses.
struct function_layout {
    std::uint8_t interface, in, out;
};

// Interface 0 always exists. Its IN endpoint is 0x81 for kind 0 and 0x82 otherwise. A composite
// device adds interface 1 with 0x83 and 0x04.
std::vector<function_layout> layout_of(const usb_device_setup& setup) {
    std::vector<function_layout> functions = {
        {0, static_cast<std::uint8_t>(setup.access_kind == 0 ? 0x81 : 0x82), 0x02}};
    if (setup.composite) functions.push_back({1, 0x83, 0x04});
    return functions;
}

bytes device_descriptor(const usb_device_setup& setup, std::uint8_t manufacturer,
                        std::uint8_t product, std::uint8_t serial) {
    // A standard 18-byte device descriptor. The string indices passed in are 0 when the device has
    // no such string.
    bytes d = {18, 0x01};
    put16(d, 0x0200);                  // bcdUSB
    d.insert(d.end(), {0, 0, 0, 64});  // class per interface, bMaxPacketSize0
    put16(d, setup.vid);
    put16(d, setup.pid);
    put16(d, 0x0100);  // bcdDevice
    // The three string indices, then bNumConfigurations, which is 1.
    d.insert(d.end(), {manufacturer, product, serial, 1});
    return d;
}

// The 9-byte configuration header. wTotalLength, at bytes 2 and 3, is filled in at the end.
// bNumInterfaces is the function count and bConfigurationValue is 1.
bytes config_descriptor(const std::vector<function_layout>& functions) {
    bytes c = {9, 0x02, 0, 0, static_cast<std::uint8_t>(functions.size()), 1, 0, 0x80, 50};
    for (const auto& f : functions) {
        // An interface descriptor with alternate setting 0, two endpoints and vendor-specific
        // class 0xff.
        c.insert(c.end(), {9, 0x04, f.interface, 0, 2, 0xff, 0xff, 0xff, 0});
        for (const std::uint8_t address : {f.in, f.out}) {
            // A bulk endpoint descriptor (attribute 2) with wMaxPacketSize packet_size and
            // interval 0.
            c.insert(c.end(), {7, 0x05, address, 0x02});
            put16(c, packet_size);
            c.push_back(0);
        }
    }
    // wTotalLength covers every descriptor appended above. One function gives 9 + 9 + 7 + 7 = 32
    // bytes; a composite device gives 55.
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

// Two uppercase hex digits per byte, as used for the H: descriptors line of the description.
std::string hex(const bytes& data) {
    std::string out;
    char pair[3];
    for (const auto b : data) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

// Four lowercase digits with leading zeros, as in the idVendor and idProduct attributes.
std::string hex4(std::uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// As the kernel writes the PRODUCT property: hexadecimal without leading zeros.
std::string hex_short(unsigned value) {
    // For example, 0x00ab becomes "ab". Nine chars hold any 32-bit value plus the terminator.
    char text[9];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Zero-padded to three digits, so 7 becomes "007". This is used in the node path and in BUSNUM and
// DEVNUM.
std::string three_digits(int value) {
    char text[12];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

// --- umockdev glue ---------------------------------------------------------------------------

struct unref_object {
    // The deleter that lets data_ref drop its GObject reference.
    void operator()(gpointer object) const { g_object_unref(object); }
};
using data_ref = std::unique_ptr<UMockdevIoctlData, unref_object>;

// The client's memory at the pointer stored at `offset` of `parent`, as a local copy that
// umockdev writes back when the ioctl completes.
data_ref resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    // The error detail is discarded. Callers only see a null data_ref and answer EFAULT.
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (error) g_error_free(error);
    return data_ref(data);
}

// Ends the client's pending ioctl with this return value and errno. Each handled request must
// reach this exactly once, or the client stays blocked.
void complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// A failed ioctl returns -1 and sets errno to `error`.
void fail(UMockdevIoctlClient* client, int error) { complete(client, -1, error); }

}  // namespace

// --- the simulated devices -------------------------------------------------------------------

namespace {

struct device;
struct client;

// A submitted URB, with the client's usbdevfs_urb and buffer resolved.
struct urb {
    // data is the resolved usbdevfs_urb; buffer is its data area. buffer stays null when
    // buffer_length is 0.
    data_ref data, buffer;
    client* owner = nullptr;
    // The URB pointer as the client passed it. discard matches on this value.
    gulong address = 0;  // as the client knows it, for DISCARDURB
    // The latency timer counts from here for the first status packet.
    clock::time_point submitted;

    // Status and actual_length are written through this reference, so the client sees them in its
    // own URB after reaping.
    usbdevfs_urb& fields() { return *reinterpret_cast<usbdevfs_urb*>(data->data); }
    std::uint8_t* memory() { return buffer ? buffer->data : nullptr; }
    std::size_t length() const { return buffer ? static_cast<std::size_t>(buffer->data_len) : 0; }
};
using urb_ptr = std::unique_ptr<urb>;

// One open file on the node: its URBs and claims are its own.
struct client {
    // Holds a GObject reference from on_ioctl until forget or the destructor drops it.
    UMockdevIoctlClient* ioctl = nullptr;  // referenced while tracked
    // URBs that finish has ended, in completion order. answer_reap takes from the front.
    std::deque<urb_ptr> done;              // completed, not yet reaped
    // While this is set, the client's REAPURB ioctl stays uncompleted until finish, unplug or
    // teardown answers it.
    bool reap_waits = false;               // a blocking REAPURB is pending
};

// One interface with its bulk pair and what the device does on it.
struct function {
    function_layout layout;
    device* owner = nullptr;
    // The client holding the interface, whether by CLAIMINTERFACE or implicitly by a bulk submit.
    // Null when no one holds it.
    client* claimed_by = nullptr;
    bool kernel_bound = false;  // the setup's kernel driver has the interface
    // URBs waiting per direction, served strictly in submission order.
    std::deque<urb_ptr> in_waiting, out_waiting;
    // Reading advances echo_head rather than erasing from the front. The buffer is cleared once it
    // has been fully read.
    bytes echo;  // echo: bytes to send back, from echo_head on
    std::size_t echo_head = 0;
    // Position in the endless stream pattern, counted in bytes sent.
    std::uint64_t stream_position = 0;
    // paced_until is the earliest time a paced stream may send again. last_sent is when the last
    // IN URB completed, and the latency counts from it.
    clock::time_point paced_until{}, last_sent{};
    // Our reference to the pending pump timer, or null when none is pending.
    GSource* timer = nullptr;
    // Data bytes taken from OUT URBs and put into IN URBs; kind 0 status bytes are not counted.
    std::uint64_t received = 0, sent = 0;

    std::size_t echo_size() const { return echo.size() - echo_head; }
};

struct device {
    // Back pointer used for the mutex, the worker context, the closing flag and the callback
    // count.
    usb_testbed::state* bed = nullptr;
    usb_device_setup setup;
    std::string node, sys_path;
    // Interfaces come first, so that unplug removes children before their parent.
    std::vector<std::string> sys_paths;  // the device and its interfaces, children first
    // Filled in by add_device from the running plug count.
    int busnum = 1, devnum = 0;
    bytes device_desc, config_desc;
    // String descriptors by index. Index 0, the language list, is answered directly by control.
    std::map<std::uint8_t, bytes> strings;
    std::vector<std::unique_ptr<function>> functions;
    std::vector<std::unique_ptr<client>> clients;
    UMockdevIoctlBase* handler = nullptr;
    // The node's pty pair. Both are -1 before openpty and after unplug.
    int pty_master = -1, pty_slave = -1;
    // Starts true to match a freshly opened pty, so the first update_flow call stops its output.
    bool flowing = true;  // the node polls writable: some client has URBs to reap
    // Set by unplug. Afterwards every ioctl except reaping fails with ENODEV.
    bool gone = false;
    int latency_ms = default_latency_ms;
    // Counts every string descriptor request, stalled ones included, which is what decides how
    // many to stall.
    std::uint64_t string_requests = 0;
};

}  // namespace

struct usb_testbed::state {
    UMockdevTestbed* bed = nullptr;
    // Guards the devices map and everything reachable from it. It is taken by each ioctl, timer
    // and retry callback and by each public method.
    std::mutex mutex;
    // Captured on the first ioctl. Timers and claim retries attach to it, and they cannot be armed
    // before it exists.
    GMainContext* worker = nullptr;  // umockdev's thread that serves the ioctls
    // Set once in the destructor. Callbacks that see it fail their ioctl or return without acting.
    bool closing = false;
    std::map<std::string, std::unique_ptr<device>> devices;  // unplugged ones too, until the end
    // Every add_device call advances this, so ports and addresses are never reused.
    int next_port = 1;

    // umockdev's worker outlives the test bed object a little, so the end waits until no
    // signal handler or source of ours can run any more.
    std::mutex callbacks_mutex;
    // Signalled when callbacks drops to zero.
    std::condition_variable callbacks_done;
    // The number of attached sources and connected signal closures whose destroy notify has not
    // yet run.
    int callbacks = 0;
};

namespace {

// Called before each source or closure is attached. Its destroy notify calls drop_callback.
void hold_callback(usb_testbed::state& s) {
    std::lock_guard lock(s.callbacks_mutex);
    ++s.callbacks;
}

// The destructor waits on callbacks_done until this counter reaches zero.
void drop_callback(usb_testbed::state& s) {
    std::lock_guard lock(s.callbacks_mutex);
    if (--s.callbacks == 0) s.callbacks_done.notify_all();
}

// --- what the device sends and takes ---------------------------------------------------------

bool kind0(const function& f) { return f.owner->setup.access_kind == 0; }

// Linear search by umockdev client object. Returns null for a client not yet seen.
client* find_client(device& d, UMockdevIoctlClient* ioctl) {
    for (auto& c : d.clients) {
        if (c->ioctl == ioctl) return c.get();
    }
    return nullptr;
}

// The node polls writable exactly while some client has something to reap, as usbdevfs does;
// the pty's output is stopped otherwise, so libusb sleeps instead of reaping in a loop.
void update_flow(device& d) {
    // Without a pty, before openpty or after unplug, there is nothing to start or stop.
    if (d.pty_slave < 0) return;
    bool want = false;
    // True when any client has at least one URB ready to reap.
    for (const auto& c : d.clients) want = want || !c->done.empty();
    // tcflow is only called on a change of state, so repeated calls cost nothing.
    if (want == d.flowing) return;
    d.flowing = want;
    ::tcflow(d.pty_slave, want ? TCOON : TCOOFF);
}

// Precondition: c.done is not empty and c.ioctl is a pending REAPURB. The reaped URB's client
// address goes into the caller's pointer.
void answer_reap(client& c) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c.ioctl);
    // REAPURB's argument is the location of a single pointer that receives the reaped URB.
    const data_ref pointer = resolve(arg, 0, sizeof(void*));
    // If the argument cannot be resolved, the URB stays queued for a later reap.
    if (!pointer) return fail(c.ioctl, EFAULT);
    urb_ptr u = std::move(c.done.front());
    c.done.pop_front();
    // Writes the URB as the client knows it into the pointer, so the client sees its own
    // usbdevfs_urb again.
    umockdev_ioctl_data_set_ptr(pointer.get(), 0, u->data.get());
    if (tracing()) {
        std::fprintf(stderr, "kest-sim usb: reap ep %02x status %d length %d\n",
                     u->fields().endpoint, u->fields().status, u->fields().actual_length);
    }
    complete(c.ioctl, 0, 0);
}

// Every completion path goes through here. It records the result and queues the URB for reaping. A
// blocking REAPURB is answered at once, and because the URB is queued first, done is never empty
// at that point.
void finish(urb_ptr u, int status, std::size_t actual) {
    u->fields().status = status;
    u->fields().actual_length = static_cast<int>(actual);
    client& c = *u->owner;
    c.done.push_back(std::move(u));
    if (c.reap_waits) {
        c.reap_waits = false;
        answer_reap(c);
    }
}

// Destroying the source detaches it and leads to its destroy notify, which drops the callback
// count. The unref then releases our own reference.
void cancel_timer(function& f) {
    if (!f.timer) return;
    g_source_destroy(f.timer);
    g_source_unref(f.timer);
    f.timer = nullptr;
}

// How many data bytes the device can send now (a paced stream only so many per slice).
std::size_t sendable(function& f, clock::time_point now) {
    // Echo may send whatever it holds. Silent never sends. Stream falls through to pacing.
    switch (f.owner->setup.what) {
        case behaviour::echo:
            return f.echo_size();
        case behaviour::silent:
            return 0;
        case behaviour::stream:
            break;
    }
    const double rate = f.owner->setup.rate;
    // A rate of zero or below means the stream is unpaced and always has data.
    if (rate <= 0) return std::numeric_limits<std::size_t>::max();
    // A paced stream holds back until the slice earned by its previous send has passed.
    if (now < f.paced_until) return 0;
    // One slice is rate / 100 bytes, with a minimum of 1. For example, 1000 bytes/s gives 10 bytes
    // and 50 bytes/s gives 1 byte.
    return static_cast<std::size_t>(std::max(1.0, rate / pace_slices_per_second));
}

// Copies n data bytes into `to` and advances the echo buffer or the stream state. Callers keep n
// within sendable, so echo never reads past its end.
void take_data(function& f, std::uint8_t* to, std::size_t n, clock::time_point now) {
    // A status-only packet takes nothing, and an empty echo has no buffer to copy from.
    if (n == 0) return;
    if (f.owner->setup.what == behaviour::echo) {
        std::memcpy(to, f.echo.data() + f.echo_head, n);
        f.echo_head += n;
        // When fully drained, the buffer is reset so it does not keep growing.
        if (f.echo_head == f.echo.size()) {
            f.echo.clear();
            f.echo_head = 0;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // The byte is the position modulo 251. For example, positions 250 and 251 give bytes
            // 250 and 0.
            to[i] = static_cast<std::uint8_t>((f.stream_position + i) % 251);
        }
        // Adding the full n moves the pattern on so the next transfer continues where this one
        // ended.
        f.stream_position += n;
        const double rate = f.owner->setup.rate;
        if (rate > 0) {
            // Pace without catching up in bursts after a stall.
            f.paced_until = std::max(f.paced_until, now) +
                            std::chrono::duration_cast<clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(n) / rate));
        }
    }
    // Only data bytes are counted here, not kind 0 status bytes.
    f.sent += n;
}

// Fills an IN URB with up to `allowance` data bytes; kind 0 puts the status bytes at the start
// of every packet. Returns the URB's length.
std::size_t fill(function& f, urb& u, std::size_t allowance, clock::time_point now) {
    std::uint8_t* to = u.memory();
    const std::size_t room = u.length();
    // Kinds other than 0 send plain data: the lesser of the URB's room and the allowance.
    if (!kind0(f)) {
        const std::size_t n = std::min(room, allowance);
        take_data(f, to, n, now);
        return n;
    }
    std::size_t at = 0;
    do {
        // Each packet is at most packet_size bytes, or whatever room is left in the URB.
        const std::size_t packet = std::min<std::size_t>(packet_size, room - at);
        // The status bytes take the start of the packet, cut short only if the packet itself is
        // smaller than two bytes.
        const std::size_t status = std::min<std::size_t>(2, packet);
        std::memcpy(to + at, modem_status, status);
        const std::size_t n = std::min(packet - status, allowance);
        take_data(f, to + at + status, n, now);
        allowance -= n;
        at += status + n;
        // For example, room 1024 and allowance 1000 give a full packet (2 + 510), then 2 + 490 =
        // 492, which is short and ends the loop, returning 1004. An allowance of 0 returns 2, a
        // status-only transfer.
        if (status + n < packet_size) break;  // a short packet ends the transfer
    } while (at < room && allowance > 0);
    return at;
}

// An echo device takes the OUT transfers it held back once its buffer has room again.
void accept_out(function& f) {
    // Devices other than echo accept OUT data immediately. Echo checks capacity before each URB,
    // so one URB may overshoot: 63 KiB held plus a 16 KiB URB is accepted, and the next URB waits.
    while (!f.out_waiting.empty() &&
           (f.owner->setup.what != behaviour::echo || f.echo_size() < echo_capacity)) {
        urb_ptr u = std::move(f.out_waiting.front());
        f.out_waiting.pop_front();
        const std::size_t n = u->length();
        if (f.owner->setup.what == behaviour::echo && n > 0) {
            f.echo.insert(f.echo.end(), u->memory(), u->memory() + n);
        }
        f.received += n;
        // OUT URBs always complete with their full length. The data itself is kept only by echo.
        finish(std::move(u), 0, n);
    }
}

// Forward declaration, because on_timer calls pump and pump arms on_timer.
void pump(function& f);

// Runs on the worker context under the bed mutex. It always returns REMOVE, because pump re-arms a
// new source if needed.
gboolean on_timer(gpointer user) {
    auto& f = *static_cast<function*>(user);
    std::lock_guard lock(f.owner->bed->mutex);
    if (f.owner->bed->closing) return G_SOURCE_REMOVE;
    // The reference is cleared first, so that pump's cancel_timer does not destroy the source that
    // is currently running. GLib drops the last reference after this callback returns.
    if (f.timer == g_main_current_source()) {
        g_source_unref(f.timer);
        f.timer = nullptr;
    }
    pump(f);
    update_flow(*f.owner);
    return G_SOURCE_REMOVE;
}

// Replaces any pending timer. Without a worker context (no ioctl yet) nothing is armed, and the
// next submit pumps again.
void arm_timer(function& f, clock::time_point due, clock::time_point now) {
    cancel_timer(f);
    GMainContext* worker = f.owner->bed->worker;
    if (!worker) return;
    // Rounded up so the timer never fires early: 3.2 ms becomes 4 ms. A due time already past
    // gives 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    f.timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(wait, 0)));
    // Balanced by the destroy notify below, whether the source fires or is cancelled.
    hold_callback(*f.owner->bed);
    g_source_set_callback(f.timer, on_timer, &f, [](gpointer p) {
        drop_callback(*static_cast<function*>(p)->owner->bed);
    });
    g_source_attach(f.timer, worker);
}

// Serves the waiting IN URBs from what the device has to send, then waits for the next thing
// due: the latency timer's status packet (kind 0) or the paced stream's next slice.
void pump(function& f) {
    // One timestamp is used throughout, so pacing and latency agree within a single pass.
    const auto now = clock::now();
    // Taken first, so echo data from newly accepted OUT URBs can go straight back out.
    accept_out(f);
    while (!f.in_waiting.empty()) {
        urb& head = *f.in_waiting.front();
        const std::size_t allowance = sendable(f, now);
        const auto latency = std::chrono::milliseconds(f.owner->latency_ms);
        // A kind 0 status packet is due once the latency has passed since the later of the head
        // URB's submission and the last send.
        const bool status_due = kind0(f) && now >= std::max(head.submitted, f.last_sent) + latency;
        // With nothing to send and no status due, the head URB keeps waiting, and so do all URBs
        // behind it.
        if (allowance == 0 && !status_due) break;
        // allowance may be 0 when only a status packet is due; fill then returns just the status
        // bytes.
        const std::size_t n = fill(f, head, allowance, now);
        f.last_sent = now;
        urb_ptr u = std::move(f.in_waiting.front());
        f.in_waiting.pop_front();
        finish(std::move(u), 0, n);
        // Reading echo data may have freed room for held OUT URBs.
        accept_out(f);
    }
    // The next time worth waking: the kind 0 latency deadline, the end of the paced slice, or the
    // earlier of the two.
    std::optional<clock::time_point> due;
    if (!f.in_waiting.empty()) {
        if (kind0(f)) {
            due = std::max(f.in_waiting.front()->submitted, f.last_sent) +
                  std::chrono::milliseconds(f.owner->latency_ms);
        }
        if (f.owner->setup.what == behaviour::stream && f.owner->setup.rate > 0) {
            due = due ? std::min(*due, f.paced_until) : f.paced_until;
        }
    }
    // When nothing is due, any old timer is dropped. New work then arrives only through submit or
    // discard.
    if (due) {
        arm_timer(f, *due, now);
    } else {
        cancel_timer(f);
    }
}

// Every URB of `c` (or of everyone, when null) waiting on `f` ends with `status`.
void end_waiting(function& f, const client* c, int status) {
    // With c null, URBs of every client are ended; otherwise only those owned by c.
    for (auto* queue : {&f.in_waiting, &f.out_waiting}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (c && (*it)->owner != c) {
                ++it;
                continue;
            }
            urb_ptr u = std::move(*it);
            // Erased before finish so the queue is consistent. finish does not touch these queues.
            it = queue->erase(it);
            finish(std::move(u), status, 0);
        }
    }
}

// --- control requests ------------------------------------------------------------------------

// The data stage of a control request's answer, or nothing for a stall.
std::optional<bytes> control(device& d, std::uint8_t type, std::uint8_t request,
                             std::uint16_t value, std::uint16_t index) {
    // Kind 0 devices also answer the vendor requests below; kind 1 devices stall them.
    const bool serial_chip = d.setup.access_kind == 0;
    if (type == 0x80 && request == 6) {  // GET_DESCRIPTOR
        // The high byte of wValue is the descriptor type and the low byte the index.
        switch (value >> 8) {
            case 1:
                return d.device_desc;
            case 2:
                // Only configuration 0 exists.
                if ((value & 0xff) == 0) return d.config_desc;
                return std::nullopt;
            case 3: {
                // The first unanswered_string_requests string requests stall. For example, with 2,
                // requests 1 and 2 stall and the third is answered.
                if (++d.string_requests <=
                    static_cast<std::uint64_t>(d.setup.unanswered_string_requests)) {
                    return std::nullopt;
                }
                // String index 0 is the supported-language list, with one entry.
                if ((value & 0xff) == 0) return bytes{4, 0x03, 0x09, 0x04};
                const auto it = d.strings.find(static_cast<std::uint8_t>(value & 0xff));
                // A string the device lacks, such as an empty serial with no index assigned,
                // stalls.
                if (it == d.strings.end()) return std::nullopt;
                return it->second;
            }
            default:
                return std::nullopt;
        }
    }
    // Standard GET_STATUS for any recipient returns two zero bytes.
    if ((type & 0x80) && (type & 0x60) == 0 && request == 0) return bytes{0, 0};  // GET_STATUS
    if (type == 0x80 && request == 8) return bytes{1};  // GET_CONFIGURATION
    // These standard requests are accepted and have no effect.
    if (type == 0x00 && request == 9) return bytes{};   // SET_CONFIGURATION
    if (type == 0x01 && request == 11) return bytes{};  // SET_INTERFACE
    if (type == 0x02 && request == 1) return bytes{};   // CLEAR_FEATURE(ENDPOINT_HALT)
    if (type == 0x40) {                                 // vendor, host to device
        if (serial_chip && request == 0 && value <= 1) {
            // A reset or a purge of what the chip holds for the host.
            const std::size_t port = index & 0xff;
            // Port numbers 0 and 1 both mean function 0, and port 2 means function 1. Out-of-range
            // ports are ignored.
            const std::size_t which = port <= 1 ? 0 : port - 1;
            if (which < d.functions.size()) {
                function& f = *d.functions[which];
                f.echo.clear();
                f.echo_head = 0;
                // Emptying the echo buffer makes room, so pump lets held OUT URBs in.
                pump(f);  // OUT transfers held back fit now
            }
        } else if (serial_chip && request == 9) {  // the latency timer
            // Only the low byte is used, with a floor of 1 ms, so a value of 0 becomes 1.
            d.latency_ms = std::max(1, value & 0xff);
        }
        // Other vendor OUT requests are accepted without effect.
        return bytes{};
    }
    if (type == 0xc0 && serial_chip) {
        if (request == 5) return bytes{modem_status[0], modem_status[1]};
        // The latency fits in one byte because request 9 stores only a low byte.
        if (request == 0x0a) return bytes{static_cast<std::uint8_t>(d.latency_ms)};
        if (request == 0x0c) return bytes{0};
    }
    // Anything unrecognised stalls. The caller turns this into EPIPE.
    return std::nullopt;
}

// --- the ioctls ------------------------------------------------------------------------------

function* function_of_interface(device& d, unsigned interface) {
    // Linear search. Returns null for an interface the layout does not have.
    for (auto& f : d.functions) {
        if (f->layout.interface == interface) return f.get();
    }
    return nullptr;
}

function* function_of_endpoint(device& d, std::uint8_t endpoint) {
    // Matches either direction. Control endpoint 0 is never a function's endpoint.
    for (auto& f : d.functions) {
        if (f->layout.in == endpoint || f->layout.out == endpoint) return f.get();
    }
    return nullptr;
}

// A small argument struct, read and (when answered) written back.
template <typename T>
data_ref argument(UMockdevIoctlClient* ioctl) {
    // Resolves sizeof(T) bytes at the ioctl argument. Null means the client's memory could not be
    // read.
    return resolve(umockdev_ioctl_client_get_arg(ioctl), 0, sizeof(T));
}

template <typename T>
T& as(const data_ref& data) {
    // Callers must check the data_ref for null before using this.
    return *reinterpret_cast<T*>(data->data);
}

// Clears the claim and ends only this client's URBs waiting on the interface. They still have to
// be reaped.
void release(client& c, function& f) {
    f.claimed_by = nullptr;
    // The kernel kills what a released interface had in flight.
    end_waiting(f, &c, -ENOENT);
}

void submit(device& d, client& c) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c.ioctl);
    auto u = std::make_unique<urb>();
    // Resolved as a writable copy, so status and length can be written back.
    u->data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!u->data) return fail(c.ioctl, EFAULT);
    // The client-side address, kept so DISCARDURB can find this URB.
    u->address = u->data->client_addr;
    // A copy of the fields as they were when submitted.
    const auto fields = u->fields();
    if (fields.buffer_length < 0) return fail(c.ioctl, EINVAL);
    if (fields.buffer_length > 0) {
        // Resolves the data pointer inside the URB, exactly buffer_length bytes long.
        u->buffer = resolve(u->data.get(), offsetof(usbdevfs_urb, buffer),
                            static_cast<std::size_t>(fields.buffer_length));
        if (!u->buffer) return fail(c.ioctl, EFAULT);
    }
    u->owner = &c;
    u->submitted = clock::now();
    if (tracing()) {
        std::fprintf(stderr, "kest-sim usb: submit type %u ep %02x length %d\n", fields.type,
                     fields.endpoint, fields.buffer_length);
    }

    // Control transfers on endpoint 0 are answered synchronously. The first 8 bytes are the setup
    // packet, and any data stage follows them.
    if (fields.type == USBDEVFS_URB_TYPE_CONTROL && fields.endpoint == 0) {
        if (u->length() < 8) return fail(c.ioctl, EINVAL);
        const std::uint8_t* setup = u->memory();
        // The setup fields are little-endian.
        const auto value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
        const auto index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
        const std::size_t wanted = static_cast<std::size_t>(setup[6] | setup[7] << 8);
        const auto answer = control(d, setup[0], setup[1], value, index);
        // SUBMITURB itself succeeds. The control result comes back through reaping, including a
        // stall.
        complete(c.ioctl, 0, 0);
        if (!answer) return finish(std::move(u), -EPIPE, 0);
        // For IN requests the reply is cut to the answer size, wLength and the buffer room. For
        // example, an 18-byte descriptor requested with wLength 64 gives 18.
        const std::size_t n =
            (setup[0] & 0x80) ? std::min({answer->size(), wanted, u->length() - 8}) : 0;
        if (n > 0) std::memcpy(u->memory() + 8, answer->data(), n);
        // OUT requests report their data as fully taken, without reading it.
        return finish(std::move(u), 0, (setup[0] & 0x80) ? n : std::min(wanted, u->length() - 8));
    }

    function* f = function_of_endpoint(d, fields.endpoint);
    // An endpoint belonging to no function fails the submit, control endpoint 0 of a non-control
    // URB included.
    if (!f) return fail(c.ioctl, ENOENT);
    if (fields.type != USBDEVFS_URB_TYPE_BULK) return fail(c.ioctl, EINVAL);
    if (f->claimed_by && f->claimed_by != &c) return fail(c.ioctl, EBUSY);
    // Submitting to an unclaimed interface claims it for this client.
    f->claimed_by = &c;  // usbdevfs claims implicitly
    // The ioctl returns before queueing; data arrives later through pump and reaping.
    complete(c.ioctl, 0, 0);
    if (fields.endpoint & 0x80) {
        f->in_waiting.push_back(std::move(u));
    } else {
        f->out_waiting.push_back(std::move(u));
    }
    pump(*f);
}

// Finished URBs can be reaped even after unplug. Only then is ENODEV reported.
void reap(device& d, client& c, bool wait) {
    if (!c.done.empty()) return answer_reap(c);
    if (d.gone) return fail(c.ioctl, ENODEV);
    if (!wait) return fail(c.ioctl, EAGAIN);
    // The ioctl stays pending; finish, unplug or the destructor completes it.
    c.reap_waits = true;
}

void discard(device& d, client& c) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c.ioctl);
    // DISCARDURB passes the URB address itself as its argument, not a pointer to it.
    const gulong address = *reinterpret_cast<const gulong*>(arg->data);
    for (auto& f : d.functions) {
        for (auto* queue : {&f->in_waiting, &f->out_waiting}) {
            for (auto it = queue->begin(); it != queue->end(); ++it) {
                // Only the caller's own still-waiting URB with this address matches.
                if ((*it)->owner != &c || (*it)->address != address) continue;
                urb_ptr u = std::move(*it);
                // The function returns right after erasing, so the invalidated iterator is never
                // used again.
                queue->erase(it);
                complete(c.ioctl, 0, 0);
                finish(std::move(u), -ENOENT, 0);
                // A removed head URB may let the ones behind it proceed, or change when the timer
                // is due.
                pump(*f);
                return;
            }
        }
    }
    fail(c.ioctl, d.gone ? ENODEV : EINVAL);  // already done: libusb reaps it as it is
}

void prune(device& d);
// Up to three retries of the busy check are made before EBUSY is reported.
void claim(device& d, client& c, unsigned interface, int tries = 3);

// Keeps the pending ioctl alive through a GObject reference until the retry source is destroyed.
struct claim_retry {
    device* d;
    UMockdevIoctlClient* ioctl;
    unsigned interface;
    int tries;
};

// Runs on the worker context under the bed mutex, one retry per source.
gboolean retry_claim(gpointer user) {
    const auto& r = *static_cast<claim_retry*>(user);
    std::lock_guard lock(r.d->bed->mutex);
    // During teardown the pending claim is answered with ENODEV.
    if (r.d->bed->closing) {
        fail(r.ioctl, ENODEV);
        return G_SOURCE_REMOVE;
    }
    // Pruning first drops claims held by clients that have since closed, which is the case a retry
    // waits for.
    prune(*r.d);
    if (client* c = find_client(*r.d, r.ioctl)) claim(*r.d, *c, r.interface, r.tries);
    update_flow(*r.d);
    return G_SOURCE_REMOVE;
}

// Completes the ioctl at once, fails it, or leaves it pending while a retry is scheduled.
void claim(device& d, client& c, unsigned interface, int tries) {
    if (d.gone) return fail(c.ioctl, ENODEV);
    function* f = function_of_interface(d, interface);
    if (!f) return fail(c.ioctl, ENOENT);
    // A kernel driver binding has to be removed with DISCONNECT or DISCONNECT_CLAIM first.
    if (f->kernel_bound) return fail(c.ioctl, EBUSY);  // the kernel's driver has it
    if (f->claimed_by && f->claimed_by != &c) {
        // Retries need the worker context. Three 20 ms retries wait up to about 60 ms before
        // EBUSY.
        if (tries <= 0 || !d.bed->worker) return fail(c.ioctl, EBUSY);
        // The holder may have closed its file a moment ago without umockdev having seen it
        // yet; the kernel would have released its claim at once. Look again shortly.
        auto* retry = new claim_retry{&d, static_cast<UMockdevIoctlClient*>(g_object_ref(c.ioctl)),
                                      interface, tries - 1};
        // The retry fires once after 20 ms.
        GSource* source = g_timeout_source_new(20);
        // Balanced by the destroy notify, which also frees the retry and drops its ioctl
        // reference.
        hold_callback(*d.bed);
        g_source_set_callback(source, retry_claim, retry, [](gpointer p) {
            auto* r = static_cast<claim_retry*>(p);
            drop_callback(*r->d->bed);
            g_object_unref(r->ioctl);
            delete r;
        });
        g_source_attach(source, d.bed->worker);
        // The context keeps the source alive now that it is attached.
        g_source_unref(source);
        // The claim ioctl stays pending until retry_claim answers it.
        return;
    }
    f->claimed_by = &c;
    complete(c.ioctl, 0, 0);
}

// Every branch completes or fails the ioctl, or leaves it pending for reap or claim.
void handle(device& d, client& c, gulong request) {
    // Reaping what ended with the device stays possible, as with the kernel.
    const bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    // After unplug, every request except reaping fails with ENODEV.
    if (d.gone && !reaping) return fail(c.ioctl, ENODEV);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            const auto caps = argument<std::uint32_t>(c.ioctl);
            if (!caps) return fail(c.ioctl, EFAULT);
            as<std::uint32_t>(caps) = capabilities;
            return complete(c.ioctl, 0, 0);
        }
        case USBDEVFS_SUBMITURB:
            return submit(d, c);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return reap(d, c, request == USBDEVFS_REAPURB);
        case USBDEVFS_DISCARDURB:
            return discard(d, c);
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            const auto interface = argument<unsigned>(c.ioctl);
            if (!interface) return fail(c.ioctl, EFAULT);
            // Claiming completes the ioctl itself, possibly later through a retry.
            if (request == USBDEVFS_CLAIMINTERFACE) return claim(d, c, as<unsigned>(interface));
            function* f = function_of_interface(d, as<unsigned>(interface));
            // Only the client holding the interface may release it.
            if (!f || f->claimed_by != &c) return fail(c.ioctl, EINVAL);
            release(c, *f);
            return complete(c.ioctl, 0, 0);
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            const auto what = argument<usbdevfs_disconnect_claim>(c.ioctl);
            if (!what) return fail(c.ioctl, EFAULT);
            const unsigned interface = as<usbdevfs_disconnect_claim>(what).interface;
            // The struct's flags and driver fields are not read; the kernel binding is simply
            // dropped before claiming.
            if (function* f = function_of_interface(d, interface)) f->kernel_bound = false;
            return claim(d, c, interface);
        }
        case USBDEVFS_GETDRIVER: {
            const auto what = argument<usbdevfs_getdriver>(c.ioctl);
            if (!what) return fail(c.ioctl, EFAULT);
            auto& driver = as<usbdevfs_getdriver>(what);
            const function* f = function_of_interface(d, driver.interface);
            // usbfs is bound while a program has claimed the interface.
            if (f && f->claimed_by) {
                // A claimed interface reports usbfs, as the existing comment notes, even if the
                // kernel driver was bound before.
                std::snprintf(driver.driver, sizeof driver.driver, "usbfs");
            } else if (f && f->kernel_bound) {
                std::snprintf(driver.driver, sizeof driver.driver, "%s",
                              d.setup.kernel_driver.c_str());
            } else {
                // ENODATA means no driver is bound to the interface.
                return fail(c.ioctl, ENODATA);
            }
            return complete(c.ioctl, 0, 0);
        }
        // Wraps one per-interface sub-command; only DISCONNECT and CONNECT are handled.
        case USBDEVFS_IOCTL: {
            const auto what = argument<usbdevfs_ioctl>(c.ioctl);
            if (!what) return fail(c.ioctl, EFAULT);
            const auto& command = as<usbdevfs_ioctl>(what);
            function* f = function_of_interface(d, static_cast<unsigned>(command.ifno));
            if (!f) return fail(c.ioctl, EINVAL);
            if (command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                // usbfs is not detached from under its user.
                if (f->claimed_by) return fail(c.ioctl, EBUSY);
                if (!f->kernel_bound) return fail(c.ioctl, ENODATA);
                f->kernel_bound = false;
                return complete(c.ioctl, 0, 0);
            }
            if (command.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                if (f->claimed_by) return fail(c.ioctl, EBUSY);
                // The kernel binds its driver again, if the device has one that wants it.
                f->kernel_bound = !d.setup.kernel_driver.empty();
                return complete(c.ioctl, 0, 0);
            }
            return fail(c.ioctl, ENOTTY);
        }
        case USBDEVFS_SETINTERFACE: {
            const auto what = argument<usbdevfs_setinterface>(c.ioctl);
            if (!what) return fail(c.ioctl, EFAULT);
            const auto& setting = as<usbdevfs_setinterface>(what);
            function* f = function_of_interface(d, setting.interface);
            // Only alternate setting 0 exists.
            if (!f || setting.altsetting != 0) return fail(c.ioctl, EINVAL);
            if (f->claimed_by && f->claimed_by != &c) return fail(c.ioctl, EBUSY);
            return complete(c.ioctl, 0, 0);
        }
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            const auto endpoint = argument<unsigned>(c.ioctl);
            if (!endpoint) return fail(c.ioctl, EFAULT);
            // The low byte is taken as the endpoint address. These requests only check that the
            // endpoint exists.
            if (!function_of_endpoint(d, static_cast<std::uint8_t>(as<unsigned>(endpoint))))
                return fail(c.ioctl, EINVAL);
            return complete(c.ioctl, 0, 0);
        }
        case USBDEVFS_SETCONFIGURATION: {
            const auto value = argument<int>(c.ioctl);
            if (!value) return fail(c.ioctl, EFAULT);
            // Configuration 1 is accepted, and so are 0 and -1, the unconfigure forms. None of
            // them changes any state.
            if (as<int>(value) != 1 && as<int>(value) != -1 && as<int>(value) != 0)
                return fail(c.ioctl, EINVAL);
            for (const auto& f : d.functions) {
                // Refused while another client holds any interface.
                if (f->claimed_by && f->claimed_by != &c) return fail(c.ioctl, EBUSY);
            }
            return complete(c.ioctl, 0, 0);
        }
        case USBDEVFS_RESET:
            // Reset succeeds without changing any state: claims, queues and buffers stay as they
            // are.
            return complete(c.ioctl, 0, 0);
        case USBDEVFS_GET_SPEED:
            return complete(c.ioctl, 3, 0);  // USB_SPEED_HIGH
        // The synchronous control ioctl, answered from the same table as endpoint 0 URBs.
        case USBDEVFS_CONTROL: {
            const auto transfer = argument<usbdevfs_ctrltransfer>(c.ioctl);
            if (!transfer) return fail(c.ioctl, EFAULT);
            const auto& t = as<usbdevfs_ctrltransfer>(transfer);
            const auto answer = control(d, t.bRequestType, t.bRequest, t.wValue, t.wIndex);
            if (!answer) return fail(c.ioctl, EPIPE);
            // OUT requests report wLength bytes as transferred.
            if (!(t.bRequestType & 0x80)) return complete(c.ioctl, t.wLength, 0);
            const std::size_t n = std::min<std::size_t>(answer->size(), t.wLength);
            if (n > 0) {
                // Only the n bytes being written are resolved at the client's data pointer.
                const auto data = resolve(transfer.get(), offsetof(usbdevfs_ctrltransfer, data), n);
                if (!data) return fail(c.ioctl, EFAULT);
                std::memcpy(data->data, answer->data(), n);
            }
            return complete(c.ioctl, static_cast<long>(n), 0);
        }
        default:
            if (tracing()) std::fprintf(stderr, "kest-sim usb: ioctl %lx unknown\n", request);
            return fail(c.ioctl, ENOTTY);
    }
}

// A client closed its file: what it claimed and submitted goes with it.
void forget(device& d, client& c) {
    for (auto& f : d.functions) {
        for (auto* queue : {&f->in_waiting, &f->out_waiting}) {
            // The URBs are dropped without finish, because the closed file can no longer reap
            // them.
            std::erase_if(*queue, [&](const urb_ptr& u) { return u->owner == &c; });
        }
        if (f->claimed_by == &c) f->claimed_by = nullptr;
        // Dropped heads or claims may change what is due, so the timer is re-armed or cancelled.
        pump(*f);
    }
    // Releases the reference from on_ioctl. c is destroyed by the erase below and must not be used
    // after it.
    g_object_unref(c.ioctl);
    std::erase_if(d.clients, [&](const std::unique_ptr<client>& p) { return p.get() == &c; });
    update_flow(d);
}

// umockdev tells of a closed file only by its client's "connected" turning false.
void prune(device& d) {
    // forget removes the current element, so i only advances past connected clients.
    for (std::size_t i = 0; i < d.clients.size();) {
        if (umockdev_ioctl_client_get_connected(d.clients[i]->ioctl)) {
            ++i;
        } else {
            forget(d, *d.clients[i]);
        }
    }
}

// umockdev's handle-ioctl handler, called on its worker thread. Returning TRUE marks the request
// as handled.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* ioctl, gpointer user) {
    auto& d = *static_cast<device*>(user);
    // Held through handle and update_flow, so timers and public methods never see a half-done
    // request.
    std::lock_guard lock(d.bed->mutex);
    if (d.bed->closing) {
        fail(ioctl, ENODEV);
        return TRUE;
    }
    // The first ioctl records the worker context that later timers and retries attach to.
    if (!d.bed->worker) d.bed->worker = g_main_context_ref_thread_default();
    // Clients whose files closed are forgotten before the lookup, so their claims no longer block
    // this request.
    prune(d);
    client* c = find_client(d, ioctl);
    if (!c) {
        // A new client is made for each umockdev client object, which is each open file on the
        // node.
        auto fresh = std::make_unique<client>();
        fresh->ioctl = static_cast<UMockdevIoctlClient*>(g_object_ref(ioctl));
        c = fresh.get();
        d.clients.push_back(std::move(fresh));
    }
    const gulong request = umockdev_ioctl_client_get_request(ioctl);
    if (tracing()) std::fprintf(stderr, "kest-sim usb: %s ioctl %lx\n", d.node.c_str(), request);
    handle(d, *c, request);
    // Any request may have queued or reaped URBs, so the node's poll state is brought up to date.
    update_flow(d);
    return TRUE;
}

// Turns a failed umockdev call into an exception carrying the GError text. The error is freed
// either way.
void check(gboolean ok, GError* error, const std::string& what) {
    if (ok) return;
    std::string message = what + ": " + (error ? error->message : "failed");
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

// An attribute value as umockdev's description reads it back (backslash escapes).
std::string escaped(const std::string& text) {
    // Doubles every backslash: a\b becomes a\\b.
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Builds umockdev's text record: a P: line with the sysfs path without "/sys", E: properties, A:
// attributes and an H: attribute in hex. One record is written per interface.
std::string description(const device& d, int port) {
    const auto& s = d.setup;
    const std::string bus = three_digits(d.busnum), dev = three_digits(d.devnum);
    std::string text =
        "P: " + d.sys_path.substr(4) +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=" + d.node +
        "\nE: BUSNUM=" + bus + "\nE: DEVNUM=" + dev + "\nE: PRODUCT=" + hex_short(s.vid) + "/" +
        hex_short(s.pid) + "/100\nA: busnum=" + std::to_string(d.busnum) + "\nA: devnum=" + std::to_string(d.devnum) +
        "\nA: devpath=" + std::to_string(port) +
        "\nA: speed=480\nA: bConfigurationValue=1\nA: bNumConfigurations=1" +
        "\nA: bNumInterfaces=" + std::to_string(d.functions.size()) +
        "\nA: bDeviceClass=00\nA: bMaxPacketSize0=64\nA: idVendor=" + hex4(s.vid) +
        "\nA: idProduct=" + hex4(s.pid) + "\nA: bcdDevice=0100";
    if (!s.serial.empty()) text += "\nA: serial=" + escaped(s.serial);
    if (!s.manufacturer.empty()) text += "\nA: manufacturer=" + escaped(s.manufacturer);
    if (!s.product.empty()) text += "\nA: product=" + escaped(s.product);
    // The descriptors attribute is the device descriptor followed by the whole configuration.
    text += "\nH: descriptors=" + hex(d.device_desc) + hex(d.config_desc) + "\n";
    for (const auto& f : d.functions) {
        // The interface's sysfs name: bus-port:1.interface, where configuration 1 is the only one.
        const std::string name =
            std::to_string(d.busnum) + "-" + std::to_string(port) + ":1." +
            std::to_string(f->layout.interface);
        text += "\nP: " + d.sys_path.substr(4) + "/" + name +
                "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=0" +
                std::to_string(f->layout.interface) +
                "\nA: bAlternateSetting=0\nA: bNumEndpoints=02\nA: bInterfaceClass=ff"
                "\nA: bInterfaceSubClass=ff\nA: bInterfaceProtocol=ff\n";
    }
    return text;
}

}  // namespace

// The umockdev test bed is created along with the object.
usb_testbed::usb_testbed() : state_(std::make_unique<state>()) {
    state_->bed = umockdev_testbed_new();
}

// Teardown order matters. Callbacks are first made inert under the mutex, then handlers are
// disconnected, then the destructor waits for every destroy notify, and only then is anything
// freed.
usb_testbed::~usb_testbed() {
    {
        std::lock_guard lock(state_->mutex);
        // From here on, any callback that still runs fails its ioctl or returns without acting.
        state_->closing = true;
        for (auto& [node, d] : state_->devices) {
            for (auto& f : d->functions) cancel_timer(*f);
            for (auto& c : d->clients) {
                // Blocking reaps that are still pending are answered, so no client is left
                // waiting.
                if (c->reap_waits) fail(c->ioctl, ENODEV);
                c->reap_waits = false;
            }
        }
    }
    for (auto& [node, d] : state_->devices) {
        // Its closure goes once a call in progress has returned.
        if (d->handler) g_signal_handlers_disconnect_by_data(d->handler, d.get());
    }
    {
        // Claims waiting for a look again answer within 20 ms on the still running worker.
        std::unique_lock lock(state_->callbacks_mutex);
        // Woken by drop_callback when the last source or closure has been destroyed.
        state_->callbacks_done.wait(lock, [this] { return state_->callbacks == 0; });
    }
    g_object_unref(state_->bed);
    for (auto& [node, d] : state_->devices) {
        // Timers are already cancelled, so functions can be freed without a source still pointing
        // at them.
        d->functions.clear();
        for (auto& c : d->clients) {
            c->done.clear();
            // Drops the reference each tracked client has held since on_ioctl.
            g_object_unref(c->ioctl);
        }
        if (d->handler) g_object_unref(d->handler);
        if (d->pty_slave >= 0) ::close(d->pty_slave);
        if (d->pty_master >= 0) ::close(d->pty_master);
    }
    if (state_->worker) g_main_context_unref(state_->worker);
}

std::string usb_testbed::add_device(const usb_device_setup& setup) {
    // Only kinds 0 and 1 have a layout.
    if (setup.access_kind != 0 && setup.access_kind != 1)
        throw std::invalid_argument("access kind is 0 or 1");
    for (const auto* text : {&setup.serial, &setup.manufacturer, &setup.product}) {
        // A sysfs attribute is one line of umockdev's description.
        if (text->find('\n') != std::string::npos)
            throw std::invalid_argument("device strings are one line each");
    }
    auto d = std::make_unique<device>();
    d->bed = state_.get();
    d->setup = setup;
    // String indices are assigned from 1 in the order manufacturer, product, serial, skipping
    // empty strings. With only product and serial they get 1 and 2, and manufacturer stays 0,
    // meaning none.
    std::uint8_t next_string = 1, manufacturer = 0, product = 0, serial = 0;
    for (auto [text, index] :
         {std::pair{&setup.manufacturer, &manufacturer}, std::pair{&setup.product, &product},
          std::pair{&setup.serial, &serial}}) {
        if (text->empty()) continue;
        *index = next_string++;
        d->strings[*index] = string_descriptor(*text);
    }
    const auto layout = layout_of(setup);
    for (const auto& l : layout) {
        auto f = std::make_unique<function>();
        f->layout = l;
        f->owner = d.get();
        // Every function starts bound to the kernel driver when the setup names one.
        f->kernel_bound = !setup.kernel_driver.empty();
        d->functions.push_back(std::move(f));
    }
    d->device_desc = device_descriptor(setup, manufacturer, product, serial);
    d->config_desc = config_descriptor(layout);

    // Everything below touches the shared map and counters.
    std::lock_guard lock(state_->mutex);
    // A bus takes 126 devices besides its root hub; plugging in and out again and again moves
    // on to the next bus, as addresses are never handed out twice here.
    const int plugged = state_->next_port++ - 1;
    // 126 devices on each of 255 buses.
    if (plugged >= 126 * 255) throw std::runtime_error("every bus is full");
    // For example, plugged 126 gives port 1 on bus 2, device 2, so the node is
    // /dev/bus/usb/002/002.
    const int port = plugged % 126 + 1;
    d->busnum = plugged / 126 + 1;
    d->devnum = port + 1;  // address 1 is the root hub's
    // The node path, such as /dev/bus/usb/001/002, is also the key in the devices map.
    d->node = "/dev/bus/usb/" + three_digits(d->busnum) + "/" + three_digits(d->devnum);
    d->sys_path = "/sys/devices/kest-sim/usb" + std::to_string(d->busnum) + "/" +
                  std::to_string(d->busnum) + "-" + std::to_string(port);
    // Kept from here on, so that the end cleans up after a failure half way too.
    device& dev = *(state_->devices[d->node] = std::move(d));

    // The node is a pty whose output the simulator stops and starts, so that polling it says
    // whether there is something to reap. The program opens the slave through a symlink.
    char pty_name[256] = {};
    // openpty fills pty_name with the slave's path, which is what the symlink points to.
    if (::openpty(&dev.pty_master, &dev.pty_slave, pty_name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty: " + std::string(std::strerror(errno)));
    ::fcntl(dev.pty_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(dev.pty_slave, F_SETFD, FD_CLOEXEC);
    // No client exists yet, so this stops the pty's output; polling shows nothing to reap.
    update_flow(dev);
    const std::string root = this->root();
    const std::string link = root + dev.node;
    // Creates the bus directory inside the test bed root so the symlink can be made.
    g_mkdir_with_parents((root + "/dev/bus/usb/" + three_digits(dev.busnum)).c_str(), 0755);
    if (::symlink(pty_name, link.c_str()) != 0)
        throw std::runtime_error("symlink " + link + ": " + std::strerror(errno));

    // Attached before the device appears, so that an open on its "add" uevent works.
    GError* error = nullptr;
    dev.handler = umockdev_ioctl_base_new();
    // Balanced by the closure's destroy notify when the handler is disconnected in the destructor.
    hold_callback(*state_);
    g_signal_connect_data(
        dev.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &dev,
        [](gpointer p, GClosure*) { drop_callback(*static_cast<device*>(p)->bed); },
        GConnectFlags{});
    check(umockdev_testbed_attach_ioctl(state_->bed, dev.node.c_str(), dev.handler, &error), error,
          "attach ioctl handler to " + dev.node);
    // A failure throws here; the device stays in the map, so the destructor still releases it.
    check(umockdev_testbed_add_from_string(state_->bed, description(dev, port).c_str(), &error),
          error, "add " + dev.node);
    // Interface paths first and the device last, so removal goes children first.
    for (const auto& f : dev.functions) {
        dev.sys_paths.push_back(dev.sys_path + "/1-" + std::to_string(port) + ":1." +
                                std::to_string(f->layout.interface));
    }
    dev.sys_paths.push_back(dev.sys_path);
    return dev.node;
}

// Ends all waiting URBs with -ESHUTDOWN and drops claims. It then closes the pty to signal the
// disconnect and removes the sysfs entries. The device stays in the map for counts and teardown.
void usb_testbed::unplug(const std::string& node) {
    std::vector<std::string> sys_paths;
    {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->devices.find(node);
        // An unknown node, or a second unplug of the same node, does nothing.
        if (it == state_->devices.end() || it->second->gone) return;
        device& d = *it->second;
        d.gone = true;
        for (auto& f : d.functions) {
            cancel_timer(*f);
            end_waiting(*f, nullptr, -ESHUTDOWN);
            f->claimed_by = nullptr;
        }
        for (auto& c : d.clients) {
            // Clients that have URBs were already answered through finish; only empty waits get
            // ENODEV.
            if (c->reap_waits && c->done.empty()) {
                c->reap_waits = false;
                fail(c->ioctl, ENODEV);
            }
        }
        // Runs while the pty is still open, so any pending tcflow change still applies.
        update_flow(d);
        // Closing the master hangs the node up: poll reports an error, and libusb takes that
        // for a disconnect of its handle.
        ::close(d.pty_master);
        ::close(d.pty_slave);
        // -1 makes later update_flow calls do nothing and keeps the destructor from closing the
        // descriptors again.
        d.pty_master = d.pty_slave = -1;
        ::unlink((root() + node).c_str());
        // Copied so the sysfs removal can run after the mutex is released.
        sys_paths = d.sys_paths;
    }
    for (const auto& path : sys_paths) umockdev_testbed_remove_device(state_->bed, path.c_str());
}

namespace {

template <typename Read>
auto read_device(usb_testbed::state& s, const std::string& node, Read read) {
    std::lock_guard lock(s.mutex);
    const auto it = s.devices.find(node);
    if (it == s.devices.end()) throw std::invalid_argument("no device " + node);
    // Pruning first means closed files no longer count as claims.
    prune(*it->second);
    update_flow(*it->second);
    return read(*it->second);
}

}  // namespace

// The total of OUT data bytes taken across all of the device's functions.
std::uint64_t usb_testbed::received(const std::string& node) const {
    return read_device(*state_, node, [](const device& d) {
        std::uint64_t sum = 0;
        for (const auto& f : d.functions) sum += f->received;
        return sum;
    });
}

// The total of IN data bytes sent across all functions, without kind 0 status bytes.
std::uint64_t usb_testbed::sent(const std::string& node) const {
    return read_device(*state_, node, [](const device& d) {
        std::uint64_t sum = 0;
        for (const auto& f : d.functions) sum += f->sent;
        return sum;
    });
}

// Includes requests that were deliberately stalled.
std::uint64_t usb_testbed::string_requests(const std::string& node) const {
    return read_device(*state_, node, [](const device& d) { return d.string_requests; });
}

// The number of interfaces still bound to the setup's kernel driver.
int usb_testbed::kernel_bound(const std::string& node) const {
    return read_device(*state_, node, [](const device& d) {
        int n = 0;
        for (const auto& f : d.functions) n += f->kernel_bound ? 1 : 0;
        return n;
    });
}

// The number of interfaces currently claimed by any client, explicitly or through a bulk submit.
int usb_testbed::claims(const std::string& node) const {
    return read_device(*state_, node, [](const device& d) {
        int n = 0;
        for (const auto& f : d.functions) n += f->claimed_by ? 1 : 0;
        return n;
    });
}

_UMockdevTestbed* usb_testbed::handle() const { return state_->bed; }

std::string usb_testbed::root() const {
    // The returned string is owned by the caller, so it is copied and then freed.
    gchar* dir = umockdev_testbed_get_root_dir(state_->bed);
    std::string text = dir;
    g_free(dir);
    return text;
}

}  // namespace kest::sim
