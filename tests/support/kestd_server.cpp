/*
 * Starts kestd, alone or under the device simulator, and probes its landing over UDP. Each server
 * class builds an argv and starts it as a child_process. Its ready() polls the landing until the
 * expected reply arrives, and returns false as soon as the process has exited or the deadline
 * passes. wait_listed and lines_with help tests poll for a device and search the captured standard
 * error.
 */
#include "support/kestd_server.hpp"

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "libkest/request_client.hpp"

namespace kestd::test {

std::string kestd_binary() { return KESTD_BINARY; }
std::string kest_sim_binary() { return KEST_SIM_BINARY; }

std::optional<std::string> ask_landing(std::string_view payload,
                                       std::chrono::milliseconds timeout) {
    kest::request_client client(timeout);
    return client.request(kest::landing_endpoint(), payload);
}

kestd_server::kestd_server(std::vector<std::string> options, std::vector<std::string> wrapper)
    : process_(command(std::move(options), std::move(wrapper))) {}

std::vector<std::string> kestd_server::command(std::vector<std::string> options,
                                               std::vector<std::string> wrapper) {
    // The binary goes in first, then the wrapper before it. For example, wrapper {"w", "-q"} with
    // options {"--x"} gives {"w", "-q", kestd, "--x"}.
    options.insert(options.begin(), kestd_binary());
    options.insert(options.begin(), wrapper.begin(), wrapper.end());
    return options;
}

bool kestd_server::ready(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // wait with a zero timeout yields a value only once the process has exited. A server that
        // died at startup is then reported at once instead of when the deadline passes.
        if (process_.wait(std::chrono::milliseconds(0))) return false;
        // There is no sleep; each unanswered ask itself takes up to 50 ms.
        if (ask_landing("2 version", std::chrono::milliseconds(50)) == "2") return true;
    }
    return false;
}

simulated_server::simulated_server(std::vector<std::string> devices,
                                   std::vector<std::string> options, std::string mode)
    : process_(command(std::move(devices), std::move(options), mode)) {}

std::vector<std::string> simulated_server::command(std::vector<std::string> devices,
                                                   std::vector<std::string> options,
                                                   const std::string& mode) {
    std::vector<std::string> argv = {KEST_SIM_BINARY, mode};
    for (auto& d : devices) {
        // A plain DEVICE "d" becomes "--device d". "--kind 0" is split into "--kind" and "0". A
        // lone "--flag" passes through unchanged.
        if (!d.starts_with("--")) {
            argv.push_back("--device");
        } else if (const auto space = d.find(' '); space != std::string::npos) {
            // An option and its value, such as "--kind 0".
            argv.push_back(d.substr(0, space));
            d.erase(0, space + 1);
        }
        argv.push_back(std::move(d));
    }
    // Everything after "--" is kestd's own command line. The transport that is not simulated is
    // turned off, along with cab.
    argv.push_back("--");
    argv.push_back(kestd_binary());
    argv.push_back("--no-cab");
    argv.push_back(mode == "dxx" ? "--no-serial-port" : "--no-dxx");
    for (auto& o : options) argv.push_back(std::move(o));
    return argv;
}

bool simulated_server::ready(std::size_t expected, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_.wait(std::chrono::milliseconds(0))) return false;
        const auto list = ask_landing("2 find", std::chrono::milliseconds(300));
        if (list &&
            (expected == 0
                 ? list->empty()
                 : static_cast<std::size_t>(std::count(list->begin(), list->end(), '\n')) + 1 ==
                       expected)) {
            return true;
        }
    }
    return false;
}

std::optional<int> simulated_server::stop() {
    process_.signal(SIGINT);
    return process_.wait();
}

std::optional<kest::device_entry> wait_listed(kest::device_client& client,
                                              const std::string& serial,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            // A find that throws counts as not listed yet.
            if (auto entry = kest::find_device(client.find(), serial)) return entry;
        } catch (const std::exception&) {
            // No answer yet, or the server is still starting: ask again.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::vector<std::string> lines_with(const std::string& log, std::string_view text) {
    std::vector<std::string> found;
    std::istringstream in(log);
    // getline drops the newline, so the returned lines carry none.
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

}  // namespace kestd::test
