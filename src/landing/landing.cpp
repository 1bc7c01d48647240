/*
 * Serves requests on one UDP socket, one receive at a time: queue_read arms it, handle_receive
 * checks the version token and the command, and each path either arms the next receive, directly
 * or through send, or ends serving on a receive error. A find only records its sender in
 * `waiting`; the first waiter starts a discovery run, whose completion, posted back to the loop,
 * drops stale sessions, adds new ones and sends the same device list to every waiter before
 * `waiting` is emptied for the next run.
 */
#include "landing/landing.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "common/error_text.hpp"
#include "common/printable.hpp"
#include "common/scope_exit.hpp"
#include "common/tokens.hpp"
#include "common/version.hpp"

namespace kestd {

namespace asio = boost::asio;
using boost::asio::ip::udp;

landing::landing(transport_set transports, session_factory make_session)
    : socket(io, udp::endpoint(asio::ip::make_address_v4(address), port)),
      receive_buffer(buffer_size, 0),
      send_buffer(buffer_size, 0),
      finder(io, find_window, std::move(transports)),
      make_session(std::move(make_session)) {
    if (!this->make_session) {
        // The default factory captures `this`; it lives in the landing's own member, so it never
        // outlives the finder it reads.
        this->make_session = [this](const std::string& serial) {
            return std::make_unique<device>(serial, finder.transports());
        };
    }
}

landing::~landing() {
    // Sessions go first (each joins its thread), while the socket and loop still exist.
    devices.clear();
}

void landing::queue_read() {
    // One byte short of the buffer, so the terminating zero always fits.
    socket.async_receive_from(asio::buffer(receive_buffer.data(), receive_buffer.size() - 1), peer,
                              [this](const boost::system::error_code& ec, std::size_t size) {
                                  handle_receive(ec, size);
                              });
}

void landing::stop() {
    // Set before closing: the receive the close cancels reaches handle_receive, which then logs it
    // at debug level only.
    stopping = true;
    boost::system::error_code ec;
    socket.close(ec);
    if (ec) throw boost::system::system_error(ec, "close");
}

void landing::handle_receive(const boost::system::error_code& ec, std::size_t size) {
    if (ec) {
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
            // A reply earlier went to a port nobody listened on; the new receive is fine.
            KESTD_LOG(log, warning) << "unable to send, connection error: " << ec.to_string();
            queue_read();
            return;
        }
        // The receive a requested stop ends is no fault, whatever code each system gives it.
        if (stopping) {
            KESTD_LOG(log, debug) << "receive error: " << ec.to_string();
        } else {
            KESTD_LOG(log, error) << "receive error: " << ec.to_string();
        }
        // std::exchange empties the callback before calling it, so it runs once even if another
        // receive error comes later.
        if (serving_ended) std::exchange(serving_ended, nullptr)();
        return;
    }

    // The receive asks for at most buffer_size - 1 bytes, so `size` indexes inside the buffer.
    receive_buffer[size] = 0;
    const std::string_view text = request_text(receive_buffer.data(), size);
    KESTD_LOG(log, debug) << "recv: '" << printable(text) << "'";

    const auto tokens = split_tokens(text);
    // A request with fewer than two tokens gets no answer; only the read is re-armed.
    if (tokens.size() < 2) {
        KESTD_LOG(log, warning) << "invalid request (less than two args)";
        queue_read();
        return;
    }
    if (tokens[0] != api_version) {
        KESTD_LOG(log, warning) << "invalid version: " << printable(tokens[0]);
        // A wrong version is answered with the single byte '0'; send re-arms the read.
        send_buffer[0] = '0';
        send(1);
        return;
    }
    if (tokens[1] == "version") {
        send_buffer[0] = api_version[0];
        send(1);
        return;
    }
    if (tokens[1] == "find") {
        // No answer now: the requester gets the device list when the run ends, and the read is
        // re-armed at once so others can join.
        accept_find();
        queue_read();
        return;
    }
    KESTD_LOG(log, warning) << "unknown command: " << printable(tokens[1]);
    queue_read();
}

// A synchronous send_to the last sender; `size` must stay below buffer_size to leave room for the
// terminator. A failed send is only logged, and the read is re-armed either way.
void landing::send(std::size_t size) {
    send_buffer[size] = 0;
    KESTD_LOG(log, debug) << "send: '" << std::string_view(send_buffer.data(), size) << "'";
    boost::system::error_code ec;
    socket.send_to(asio::buffer(send_buffer.data(), size), peer, 0, ec);
    if (ec) KESTD_LOG(log, warning) << "send error: " << ec.to_string();
    queue_read();
}

void landing::accept_find() {
    if (waiting.size() >= max_waiting) {
        // Only the first drop since the last answer is logged; answer_waiting reports the total
        // and resets the count.
        if (dropped_requests++ == 0) {
            KESTD_LOG(log, warning) << "too many waiting find requests, dropping requests";
        }
        return;
    }
    // `peer` is copied now because the next receive overwrites it; the same endpoint asking twice
    // is answered twice.
    waiting.push_back(peer);
    // Only the first waiter starts a run; later ones join it, since `waiting` is emptied only when
    // the run ends or fails to start.
    if (waiting.size() == 1) start_find();
}

void landing::start_find() {
    // What is known keeps its place before anything new: devices in use, then devices
    // found before.
    kestd::finder::priorities keep_first;
    for (const auto& [serial, session] : devices) {
        // Example: an attached session gets 0, an idle one 1, and a serial with no session the
        // finder's maximum int, so within a host's share new serials lose places first.
        keep_first.emplace(serial, session->clients_attached() > 0 ? 0 : 1);
    }
    try {
        finder.async_find_all(
            [this](driver::found_device_map found) { handle_find_complete(std::move(found)); },
            std::move(keep_first));
    } catch (const std::exception& e) {
        // No run: the requesters get the sessions as they are, and the next request tries again.
        KESTD_LOG(log, error) << "find failed: " << error_text(e);
        // Cleared even if answering throws, so one failed start cannot block every later find.
        const scope_exit end_of_run([this] { waiting.clear(); });
        answer_waiting(device_list());
    }
}

void landing::handle_find_complete(driver::found_device_map found) {
    // Whatever fails here, the next request must be able to start a run of its own.
    const scope_exit end_of_run([this] { waiting.clear(); });
    // Removing first frees places that add_new_devices then counts against max_devices.
    remove_stale_devices(found);
    add_new_devices(found);
    answer_waiting(device_list());
}

void landing::answer_waiting(const std::string& list) {
    for (const auto& requester : waiting) {
        KESTD_LOG(log, debug) << "finder send: " << requester.address().to_string() << ":"
                              << requester.port() << ": '" << printable(list) << "'";
        boost::system::error_code ec;
        socket.send_to(asio::buffer(list), requester, 0, ec);
        if (ec) KESTD_LOG(log, warning) << "finder send error: " << ec.to_string();
    }
    if (dropped_requests > 0) {
        KESTD_LOG(log, warning) << "dropped " << dropped_requests << " find requests";
        dropped_requests = 0;
    }
}

void landing::remove_stale_devices(const driver::found_device_map& found) {
    for (auto it = devices.begin(); it != devices.end();) {
        if (it->second->clients_attached() == 0 && !found.contains(it->first)) {
            KESTD_LOG(log, info) << "removing device " << printable(it->first)
                                 << ", no longer found";
            // Handed to the reaper rather than destroyed inside this handler.
            reaper.retire(std::move(it->second));
            it = devices.erase(it);
        } else {
            ++it;
        }
    }
}

void landing::add_new_devices(const driver::found_device_map& found) {
    std::size_t refused = 0;
    for (const auto& entry : found) {
        const std::string& serial = entry.first;
        if (devices.contains(serial)) continue;
        if (devices.size() >= max_devices) {
            ++refused;
            continue;
        }
        try {
            // make_session runs before the insert, so when it throws `devices` is left unchanged.
            devices.emplace(serial, make_session(serial));
        } catch (const std::exception& e) {
            // Listed devices and the other requesters must not suffer for one session.
            KESTD_LOG(log, error) << "unable to create device " << printable(serial) << ": "
                                  << error_text(e);
        }
    }
    if (refused > 0) {
        KESTD_LOG(log, warning) << "too many devices, " << refused << " not listed";
    }
}

std::string landing::device_list() {
    std::string list;
    std::size_t left_out = 0;
    for (const auto& [serial, session] : devices) {
        const auto endpoint = session->rpc_endpoint();
        std::string line =
            serial + " " + endpoint.address().to_string() + " " + std::to_string(endpoint.port());
        // The middle term counts the newline before any line but the first. With 65500 chars
        // listed, a 7-char line needs 65508 and is left out, but a later, shorter line may still
        // fit.
        if (list.size() + !list.empty() + line.size() > max_list_size) {
            ++left_out;
            continue;
        }
        if (!list.empty()) list += '\n';
        list += line;
    }
    if (left_out > 0) {
        KESTD_LOG(log, warning) << "device list too long for one datagram, " << left_out
                                << " devices left out";
    }
    return list;
}

}  // namespace kestd
