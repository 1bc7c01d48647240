#include "finder/active_finder.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <limits>
#include <map>
#include <vector>

#include "common/logger.hpp"
#include "common/printable.hpp"

namespace kestd {

namespace {

logger& finder_log() {
    static logger log(boost::log::keywords::channel = "finder");
    return log;
}

std::string what(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

active_finder::active_finder(boost::asio::io_context& io, done_handler&& done,
                             std::optional<std::string> only,
                             std::unordered_map<std::string, int> keep_first)
    : io(io), done(std::move(done)), only(std::move(only)), keep_first(std::move(keep_first)) {}

active_finder::~active_finder() {
    // The last reference may go anywhere: inside a transport's call, while the loop discards
    // its handlers, or in the middle of the caller's own code. Only a posted handler is sure
    // to find the caller ready, and is simply dropped with the loop when it is torn down.
    try {
        boost::asio::post(io, [found = merge(), done = std::move(done)]() mutable {
            try {
                done(std::move(found));
            } catch (...) {
                KESTD_LOG(finder_log(), error)
                    << "exception in find completion: " << what(std::current_exception());
            }
        });
    } catch (...) {
        KESTD_LOG(finder_log(), error)
            << "find completion lost: " << what(std::current_exception());
    }
}

driver::found_device_map active_finder::merge() {
    driver::found_device_map result;
    // The first transport in this order keeps a serial that several saw.
    const auto in_order = {&dxx_found, &serial_port_found, &tcp_found, &cab_found};
    if (only) {
        for (auto* found : in_order) {
            if (auto it = found->find(*only); it != found->end()) {
                result.insert(std::move(*it));
                break;
            }
        }
        return result;
    }

    // Devices on this machine take their places first, then each answering host's.
    using candidate = std::pair<int, std::string>;  // priority, serial
    std::map<std::string, std::vector<candidate>> hosts;
    std::unordered_map<std::string, std::unique_ptr<driver::weak_device_driver>> network;
    std::size_t ignored = 0;
    for (auto* found : in_order) {
        for (auto& [serial, device] : *found) {
            if (result.contains(serial) || network.contains(serial)) continue;
            std::string source = device ? device->source() : std::string();
            if (source.empty()) {
                if (result.size() < max_found) {
                    result.emplace(serial, std::move(device));
                } else {
                    ++ignored;
                }
                continue;
            }
            const auto known = keep_first.find(serial);
            const int priority =
                known == keep_first.end() ? std::numeric_limits<int>::max() : known->second;
            hosts[std::move(source)].emplace_back(priority, serial);
            network.emplace(serial, std::move(device));
        }
    }
    // Hosts with fewest devices first: what one leaves of its equal share goes to the others.
    std::vector<std::vector<candidate>*> by_size;
    for (auto& [source, candidates] : hosts) by_size.push_back(&candidates);
    std::stable_sort(by_size.begin(), by_size.end(),
                     [](const auto* a, const auto* b) { return a->size() < b->size(); });
    std::size_t places = max_found - std::min(result.size(), max_found);
    for (std::size_t i = 0; i < by_size.size(); ++i) {
        auto& candidates = *by_size[i];
        const std::size_t take = std::min(candidates.size(), places / (by_size.size() - i));
        // Known devices first, the rest in serial order: the same ones every run.
        std::partial_sort(candidates.begin(), candidates.begin() + take, candidates.end());
        for (std::size_t j = 0; j < take; ++j) {
            const std::string& serial = candidates[j].second;
            result.emplace(serial, std::move(network[serial]));
        }
        places -= take;
        ignored += candidates.size() - take;
    }
    if (ignored > 0) {
        KESTD_LOG(finder_log(), warning)
            << "more than " << max_found << " devices found, " << ignored << " ignored";
    }
    return result;
}

std::function<void()> active_finder::keep_alive_token() {
    return [self = shared_from_this()] {};
}

void active_finder::start_async(const char* name, const transport_set::async_find& find,
                                std::chrono::milliseconds window, driver::found_device_map& into) {
    try {
        find(io, window, into, keep_alive_token());
    } catch (...) {
        KESTD_LOG(finder_log(), error)
            << "find failed: " << name << ": " << printable(what(std::current_exception()));
    }
}

void active_finder::run_sync(const char* name, const transport_set::sync_find& find,
                             driver::found_device_map& into) {
    try {
        find(into);
    } catch (...) {
        KESTD_LOG(finder_log(), error)
            << "find failed: " << name << ": " << printable(what(std::current_exception()));
    }
}

void active_finder::start(std::chrono::milliseconds window, const transport_set& transports) {
    // The asynchronous transports go first, so their windows run while the synchronous
    // enumerations hold this thread.
    if (transports.tcp) start_async("tcp", transports.tcp, window, tcp_found);
    if (transports.cab) start_async("cab", transports.cab, window, cab_found);
    if (transports.serial_port) run_sync("serial_port", transports.serial_port, serial_port_found);
    if (transports.dxx) run_sync("dxx", transports.dxx, dxx_found);
}

}  // namespace kestd
