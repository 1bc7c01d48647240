#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "usb_testbed.hpp"

namespace kest::sim {

// kest-sim dxx: USB bridge devices of the DXX transport in a umockdev test bed (see
// dxx_mode.cpp for the command line).
struct dxx_options {
    std::vector<usb_device_setup> devices;
    std::vector<std::string> command;  // PROGRAM ARGS..., empty to run until a signal
};

// Parses the arguments after "kest-sim dxx"; throws std::invalid_argument.
dxx_options parse_dxx_options(const std::vector<std::string>& args);

void print_dxx_usage(std::ostream& out);

// The devices, plugged in, and the standard-input commands that steer them.
class dxx_devices {
public:
    // Plugs every device in and writes a line for each to `out`.
    dxx_devices(const std::vector<usb_device_setup>& setups, std::ostream& out);

    // "unplug SERIAL": the first device of that serial still plugged in goes. False for a
    // line it does not know.
    bool command(const std::string& line);

    usb_testbed& bed() { return bed_; }

private:
    struct plugged {
        std::string serial, node;
        bool present = true;
    };
    usb_testbed bed_;
    std::vector<plugged> devices_;
    std::ostream& out_;
};

}  // namespace kest::sim
