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
// Standard output: "kest-sim: dxx device SERIAL at NODE (kind K, VVVV:PPPP, MODE...)" per
// device, then "kest-sim: ready"; "kest-sim: unplugged SERIAL at NODE". Standard input:
// "unplug SERIAL" unplugs the first device of that serial still plugged in (in command-line
// order; give it again for the next one). PROGRAM runs with umockdev's preload library and
// UMOCKDEV_DIR, and kest-sim ends with its exit code.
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
            std::vector<std::string> parts;
            std::stringstream in(value);
            for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
            if (parts.empty()) parts.emplace_back();
            if (parts.size() > 3) throw std::invalid_argument("bad device '" + value + "'");
            usb_device_setup setup = current;
            setup.serial = parts[0];
            if (parts.size() > 1) setup.what = parse_behaviour(parts[1]);
            if (parts.size() > 2) {
                if (setup.what != behaviour::stream)
                    throw std::invalid_argument("a RATE goes with stream, in '" + value + "'");
                setup.rate = parse_rate(parts[2]);
            }
            options.devices.push_back(setup);
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    if (options.devices.empty()) throw std::invalid_argument("no --device given");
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
           "  standard input: 'unplug SERIAL' removes the first device of that serial"
           " still plugged in\n";
}

dxx_devices::dxx_devices(const std::vector<usb_device_setup>& setups, std::ostream& out)
    : out_(out) {
    for (const auto& setup : setups) {
        const std::string node = bed_.add_device(setup);
        devices_.push_back({setup.serial, node});
        std::string line = "dxx device " + (setup.serial.empty() ? "(no serial)" : setup.serial) +
                           " at " + node + " (kind " + std::to_string(setup.access_kind) + ", " +
                           hex4(setup.vid) + ":" + hex4(setup.pid) + ", " + behaviour_name(setup.what);
        if (setup.rate > 0)
            line += " " + std::to_string(static_cast<long long>(setup.rate)) + " B/s";
        if (setup.composite) line += ", composite";
        say(out_, line + ")");
    }
}

bool dxx_devices::command(const std::string& line) {
    std::istringstream words(line);
    std::string verb, serial, extra;
    words >> verb >> serial >> extra;
    if (verb != "unplug" || serial.empty() || !extra.empty()) return false;
    for (auto& d : devices_) {
        if (!d.present || d.serial != serial) continue;
        bed_.unplug(d.node);
        d.present = false;
        say(out_, "unplugged " + serial + " at " + d.node);
        return true;
    }
    return false;
}

}  // namespace kest::sim
