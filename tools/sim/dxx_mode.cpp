// kest-sim dxx: simulated USB devices of the DXX transport, driven through libusb.
//
//   kest-sim dxx [--vendor VVVV] [--kind 0|1] [--product PPPP] [--composite|--single]
//                --device DEVICE... [-- PROGRAM ARGS...]
//
// DEVICE is SERIAL[:echo|stream|silent[:RATE]], RATE in bytes per second with an optional K
// or M suffix (a paced stream; without RATE it streams flat out). An empty SERIAL makes a
// device without a serial number string. Options hold for the devices after them, until given
// again: --kind 0 is the serial bridge chip (bulk 0x81/0x02, two modem-status bytes before the
// data of every 512-byte IN packet, vendor control requests, a status-only packet every 16 ms
// while idle), --kind 1 (the default) the device's own bulk pipes (0x82/0x02); --kind also
// picks the kind's default product, so a --product meant for it comes after it. --composite
// adds a second function on interface 1 (bulk 0x83/0x04) that plays the same way; --single
// ends that. Two devices may have the same serial.
//
// --serial-port [VENDOR/]SERIAL[:echo|stream|silent[:RATE]] adds a USB serial port of the
// family (product 0001) to the same test bed, as kest-sim serial makes them, so one program
// sees both kinds.
//
// Standard output: "kest-sim: dxx device SERIAL at NODE (kind K, VVVV:PPPP, MODE...)" per
// device, "kest-sim: serial port SERIAL at NODE (MODE)" per port, then "kest-sim: ready";
// "kest-sim: unplugged SERIAL at NODE", "kest-sim: plugged SERIAL at NODE". Standard input:
// "unplug SERIAL" unplugs the first device of that serial still plugged in (bridge devices
// first, each in command-line order; give it again for the next one), "plug SERIAL" plugs the
// first one unplugged in again, at a new node. PROGRAM runs with umockdev's preload library
// and UMOCKDEV_DIR, and kest-sim ends with its exit code.
#include "dxx_mode.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "device_player.hpp"

namespace kest::sim {

namespace {

std::uint16_t parse_id(const std::string& text, const char* what) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 16);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.size() != 4 || used != 4 || value > 0xffff)
        throw std::invalid_argument(std::string("bad ") + what + " '" + text + "' (4 hex digits)");
    return static_cast<std::uint16_t>(value);
}

std::string hex4(std::uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

void say(std::ostream& out, const std::string& line) { out << "kest-sim: " << line << std::endl; }

// MODE[:RATE] after a device's serial; a RATE goes with a stream only.
void parse_play(const std::vector<std::string>& parts, const std::string& text, behaviour& what,
                double& rate) {
    if (parts.size() > 3) throw std::invalid_argument("bad device '" + text + "'");
    if (parts.size() > 1) what = parse_behaviour(parts[1]);
    if (parts.size() > 2) {
        if (what != behaviour::stream)
            throw std::invalid_argument("a RATE goes with stream, in '" + text + "'");
        rate = parse_rate(parts[2]);
    }
}

std::vector<std::string> split_colons(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    if (parts.empty()) parts.emplace_back();
    return parts;
}

}  // namespace

dxx_options parse_dxx_options(const std::vector<std::string>& args) {
    usb_device_setup current;
    current.vid = parse_id(KESTD_USB_VENDOR_ID, "vendor ID");
    current.pid = parse_id(KESTD_DXX_PIPES_PRODUCT, "product ID");
    dxx_options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg == "--composite" || arg == "--single") {
            current.composite = arg == "--composite";
            continue;
        }
        if (i + 1 >= args.size()) throw std::invalid_argument("missing value for " + arg);
        const std::string& value = args[++i];
        if (arg == "--vendor") {
            current.vid = parse_id(value, "vendor ID");
        } else if (arg == "--product") {
            current.pid = parse_id(value, "product ID");
        } else if (arg == "--kind") {
            if (value != "0" && value != "1")
                throw std::invalid_argument("bad kind '" + value + "' (0 or 1)");
            current.access_kind = value == "0" ? 0 : 1;
            current.pid = parse_id(
                current.access_kind == 0 ? KESTD_DXX_EVENT_PRODUCT : KESTD_DXX_PIPES_PRODUCT,
                "product ID");
        } else if (arg == "--device") {
            const auto parts = split_colons(value);
            usb_device_setup setup = current;
            setup.serial = parts[0];
            parse_play(parts, value, setup.what, setup.rate);
            options.devices.push_back(setup);
        } else if (arg == "--serial-port") {
            serial_port_setup port{KESTD_USB_VENDOR_ID, "0001", value};
            if (const auto slash = value.find('/'); slash != std::string::npos) {
                port.vendor = value.substr(0, slash);
                port.serial = value.substr(slash + 1);
            }
            const auto parts = split_colons(port.serial);
            port.serial = parts[0];
            if (port.serial.empty()) throw std::invalid_argument("a serial port needs a serial");
            parse_play(parts, value, port.what, port.rate);
            options.serial_ports.push_back(port);
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    if (options.devices.empty() && options.serial_ports.empty())
        throw std::invalid_argument("no --device given");
    return options;
}

void print_dxx_usage(std::ostream& out) {
    out << "usage: kest-sim dxx [--vendor VVVV] [--kind 0|1] [--product PPPP]"
           " [--composite|--single]\n"
           "                    --device DEVICE... [-- PROGRAM ARGS...]\n"
           "  DEVICE: SERIAL[:echo|stream|silent[:RATE]]   (RATE bytes/s, K or M suffix;"
           " empty SERIAL: none)\n"
           "  options hold for the devices after them; --kind 0 serial bridge chip,"
           " 1 bulk pipes (default),\n"
           "  and picks that kind's default product (" KESTD_DXX_EVENT_PRODUCT
           " or " KESTD_DXX_PIPES_PRODUCT
           "); --composite adds interface 1\n"
           "  --serial-port [VENDOR/]SERIAL[:echo|stream|silent[:RATE]] adds a USB serial"
           " port beside them\n"
           "  standard input: 'unplug SERIAL' removes the first device of that serial"
           " still plugged in,\n"
           "                  'plug SERIAL' plugs the first one unplugged in again\n";
}

dxx_devices::dxx_devices(const std::vector<usb_device_setup>& setups, std::ostream& out,
                         const std::vector<serial_port_setup>& serial_ports)
    : usb_setups_(setups), port_setups_(serial_ports), out_(out) {
    for (std::size_t i = 0; i < usb_setups_.size(); ++i) {
        devices_.push_back({usb_setups_[i].serial, "", false, static_cast<int>(i), -1});
    }
    for (std::size_t i = 0; i < port_setups_.size(); ++i) {
        devices_.push_back({port_setups_[i].serial, "", false, -1, static_cast<int>(i)});
    }
    for (auto& d : devices_) {
        plug(d);
        if (d.usb >= 0) {
            const auto& setup = usb_setups_[static_cast<std::size_t>(d.usb)];
            std::string line = "dxx device " + (d.serial.empty() ? "(no serial)" : d.serial) +
                               " at " + d.node + " (kind " + std::to_string(setup.access_kind) +
                               ", " + hex4(setup.vid) + ":" + hex4(setup.pid) + ", " +
                               behaviour_name(setup.what);
            if (setup.rate > 0)
                line += " " + std::to_string(static_cast<long long>(setup.rate)) + " B/s";
            if (setup.composite) line += ", composite";
            say(out_, line + ")");
        } else {
            const auto& setup = port_setups_[static_cast<std::size_t>(d.port)];
            say(out_, "serial port " + d.serial + " at " + d.node + " (" +
                          behaviour_name(setup.what) + ")");
        }
    }
}

void dxx_devices::plug(plugged& d) {
    if (d.usb >= 0) {
        d.node = bed_.add_device(usb_setups_[static_cast<std::size_t>(d.usb)]);
    } else {
        const auto& setup = port_setups_[static_cast<std::size_t>(d.port)];
        const auto port = ports_.add_port(setup.vendor, setup.product, setup.serial);
        d.node = port.node;
        players_[port.node] = std::make_unique<device_player>(port.master, setup.what, setup.rate);
    }
    d.present = true;
}

bool dxx_devices::command(const std::string& line) {
    std::istringstream words(line);
    std::string verb, serial, extra;
    words >> verb >> serial >> extra;
    if ((verb != "unplug" && verb != "plug") || serial.empty() || !extra.empty()) return false;
    const bool unplugging = verb == "unplug";
    for (auto& d : devices_) {
        if (d.present != unplugging || d.serial != serial) continue;
        if (!unplugging) {
            plug(d);
            say(out_, "plugged " + serial + " at " + d.node);
            return true;
        }
        if (d.usb >= 0) {
            bed_.unplug(d.node);
        } else {
            players_.erase(d.node);  // stop playing before the line goes
            ports_.unplug(d.node);
        }
        d.present = false;
        say(out_, "unplugged " + serial + " at " + d.node);
        return true;
    }
    return false;
}

}  // namespace kest::sim
