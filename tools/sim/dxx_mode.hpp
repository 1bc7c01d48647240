#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "serial_testbed.hpp"
#include "usb_testbed.hpp"

namespace kest::sim {

// kest-sim dxx: USB bridge devices of the DXX transport in a umockdev test bed (see
// dxx_mode.cpp for the command line).
// A USB serial port of the family beside the bridge devices, in the same test bed.
struct serial_port_setup {
    std::string vendor, product, serial;
    behaviour what = behaviour::echo;
    double rate = 0;
};

struct dxx_options {
    std::vector<usb_device_setup> devices;
    std::vector<serial_port_setup> serial_ports;
    std::vector<std::string> command;  // PROGRAM ARGS..., empty to run until a signal
};

// Parses the arguments after "kest-sim dxx"; throws std::invalid_argument.
dxx_options parse_dxx_options(const std::vector<std::string>& args);

void print_dxx_usage(std::ostream& out);

// The devices, plugged in, and the standard-input commands that steer them.
class dxx_devices {
public:
    // Plugs every device in and writes a line for each to `out`.
    dxx_devices(const std::vector<usb_device_setup>& setups, std::ostream& out,
                const std::vector<serial_port_setup>& serial_ports = {});

    // "unplug SERIAL": the first device of that serial still plugged in goes; "plug SERIAL":
    // the first one unplugged comes back, as a new device at a new node. Bridge devices come
    // before serial ports, each in command-line order. False for a line it does not know.
    bool command(const std::string& line);

    usb_testbed& bed() { return bed_; }

private:
    struct plugged {
        std::string serial, node;
        bool present = true;
        int usb = -1;   // its setup, of the bridge devices or ...
        int port = -1;  // ... of the serial ports
    };
    void plug(plugged& d);

    usb_testbed bed_;
    serial_testbed ports_{bed_.handle()};
    std::vector<usb_device_setup> usb_setups_;
    std::vector<serial_port_setup> port_setups_;
    std::map<std::string, std::unique_ptr<device_player>> players_;  // a serial port's, by node
    std::vector<plugged> devices_;
    std::ostream& out_;
};

}  // namespace kest::sim
