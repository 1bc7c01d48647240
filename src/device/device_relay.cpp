// Clients and the relay: every byte from the device to every client, every client's bytes
// to the device.
#include <boost/log/utility/manipulators/dump.hpp>

#include "common/error_text.hpp"
#include "device/client_state.hpp"
#include "device/device.hpp"
#include "device/peer_check.hpp"

namespace kestd {

namespace asio = boost::asio;
using asio::ip::tcp;

void device::add_client(tcp::socket socket) {
    if (!driver) {
        // Its device closed between the open reply and this connection (the other clients
        // left, or the driver failed): a closed device has nothing to relay.
        KESTD_LOG(log, warning) << "device closed before client attached, refusing connection";
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    std::shared_ptr<client_state> client;
    try {
        client = std::make_shared<client_state>(std::move(socket));
    } catch (const std::exception& e) {
        KESTD_LOG(log, error) << "unable to attach client: " << error_text(e);
        prune();  // this connection may have been the open's only prospect
        return;
    }
    ++client_count;
    clients.insert(client);
    // The device may have stayed open without clients (an open awaiting its connection): its
    // read may still be running, and a second one into the same buffer would garble both.
    if (!reading) queue_read();
    queue_write(client);
    KESTD_LOG(log, debug) << "added client, now " << clients.size();
}

void device::release_client(client_state& client) {
    if (client.dropped > 0) {
        KESTD_LOG_LOSS(log, warning, client.dropped, "bytes")
            << "client dropped " << client.dropped << " bytes";
    }
    boost::system::error_code ignored;
    client.socket.close(ignored);
    client.presence_check.cancel();
    KESTD_LOG(log, debug) << "client removed";
}

void device::remove_client(const std::shared_ptr<client_state>& client) {
    // Only a removal can make the device idle; a client already gone (its read failing
    // after the device closed) must not close a device that has been opened again since.
    if (clients.erase(client) == 0) return;
    --client_count;
    release_client(*client);
    prune();
}

void device::prune() {
    if (!clients.empty()) return;
    // An "open" already answered with a listener is a promise: its client may connect just
    // after the last one left (a program closing and opening again). That listener's own
    // timeout prunes if the connection never comes.
    if (pending_accepts > 0) {
        KESTD_LOG(log, debug) << "no clients remaining, an open waits for its connection";
        return;
    }
    KESTD_LOG(log, debug) << "no clients remaining, pruning";
    close();
}

void device::close() {
    for (const auto& client : clients) release_client(*client);
    client_count = 0;
    clients.clear();
    close_driver();
    locks.clear();
    store.clear();
    shared_bytes = 0;
}

void device::close_driver() {
    // Chunks not yet written have no device to go to; a write in flight completes with an
    // error on the closed driver and finds it replaced.
    write_queue.clear();
    if (driver) {
        KESTD_LOG(log, debug) << "driver closed";
        driver->close();
        driver.reset();
    }
    reading = false;
    read_buffer.resize(0);
}

void device::queue_read() {
    reading = true;
    driver->async_read(
        asio::buffer(read_buffer),
        [this, from = driver](const boost::system::error_code& ec, std::size_t size) {
            // A completion of a driver closed since (and maybe replaced by a
            // new open) must not touch the current one or its clients.
            if (from != driver) {
                if (ec) KESTD_LOG(log, debug) << "driver read error: " << ec.to_string();
                return;
            }
            reading = false;
            handle_read(ec, size);
        });
}

void device::handle_read(const boost::system::error_code& ec, std::size_t size) {
    if (ec) {
        KESTD_LOG(log, warning) << "driver read error: " << ec.to_string();
        close();
        return;
    }
    KESTD_LOG(log, trace) << "> " << boost::log::dump(read_buffer.data(), size);

    // One non-blocking send per client: a client that cannot keep up loses what its socket
    // cannot take, and never holds up the device or the others.
    std::vector<std::shared_ptr<client_state>> failed;
    for (const auto& client : clients) {
        boost::system::error_code send_ec;
        const std::size_t sent =
            client->socket.send(asio::buffer(read_buffer.data(), size), 0, send_ec);
        if (!send_ec || send_ec == asio::error::would_block) {
            // A partial send loses the rest just as a full socket does.
            client->dropped += size - (send_ec ? 0 : sent);
        } else {
            KESTD_LOG(log, error) << "client write error: " << send_ec.to_string();
            failed.push_back(client);
        }
    }
    for (const auto& client : failed) remove_client(client);
    if (driver) queue_read();
}

void device::queue_write(const std::shared_ptr<client_state>& client) {
    client->socket.async_read_some(
        asio::buffer(client->buffer),
        [this, client](const boost::system::error_code& ec, std::size_t size) {
            if (ec == asio::error::eof && clients.contains(client) &&
                peer_holds_connection(client->socket) != false) {
                // The client has sent all it will: it no longer writes, but reads on until it
                // closes or a write to it fails.
                KESTD_LOG(log, debug) << "client finished sending";
                watch_half_closed(client);
                return;
            }
            if (ec) {
                KESTD_LOG(log, warning) << "client read error: " << ec.to_string();
                remove_client(client);
                return;
            }
            if (!driver) {
                KESTD_LOG(log, warning) << "driver was closed after client read completed";
                return;
            }
            KESTD_LOG(log, trace) << "< " << boost::log::dump(client->buffer.data(), size);
            client->pending = size;
            write_queue.push_back(client);
            if (write_queue.size() == 1) write_next();
        });
}

// Nothing more is read from a client that finished sending, so its going is seen otherwise
// than by a read: a reset shows as an error on its socket, a close as its end of the
// connection let go (asked again each second, where the system tells). Failing both, it goes
// when a write to it fails.
void device::watch_half_closed(const std::shared_ptr<client_state>& client) {
    client->socket.async_wait(
        tcp::socket::wait_error, [this, client](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted || !clients.contains(client)) return;
            boost::asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> pending;
            boost::system::error_code ignored;
            client->socket.get_option(pending, ignored);
            const boost::system::error_code why(pending.value(), boost::system::system_category());
            KESTD_LOG(log, warning) << "client read error: " << why.to_string();
            remove_client(client);
        });
    check_half_closed(client);
}

void device::check_half_closed(const std::shared_ptr<client_state>& client) {
    if (!peer_holds_connection(client->socket)) return;  // the system cannot tell
    client->presence_check.expires_after(half_closed_check);
    client->presence_check.async_wait([this, client](const boost::system::error_code& ec) {
        if (ec || !clients.contains(client)) return;
        if (peer_holds_connection(client->socket) == false) {
            KESTD_LOG(log, warning) << "client read error: "
                                    << boost::system::error_code(asio::error::eof).to_string();
            remove_client(client);
            return;
        }
        check_half_closed(client);
    });
}

void device::write_next() {
    const auto& client = write_queue.front();
    driver->async_write(
        asio::buffer(client->buffer.data(), client->pending),
        [this, client, to = driver](const boost::system::error_code& ec, std::size_t) {
            if (to != driver) {
                // The device closed meanwhile (and may be open again with a queue of its own).
                if (ec) KESTD_LOG(log, debug) << "driver write error: " << ec.to_string();
                return;
            }
            if (ec) {
                KESTD_LOG(log, error) << "driver write error: " << ec.to_string();
                close();
                return;
            }
            write_queue.pop_front();
            if (!write_queue.empty()) write_next();
            // The client's next bytes are read only now: its TCP window is the flow control
            // toward the device. A client removed meanwhile had its chunk written all the same.
            if (clients.contains(client)) queue_write(client);
        });
}

}  // namespace kestd
