// The C interface: handles around the client classes, every failure turned into a status
// and a message on the handle, never an exception across the boundary.
#include "kest/kest.h"

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <climits>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libkest/device_client.hpp"
#include "libkest/device_watch.hpp"
#include "libkest/request_client.hpp"
#include "libkest/stream_connect.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using std::chrono::milliseconds;

// landing is checked by kest_client_set_landing before it is stored. reply holds the text behind
// the last returned pointer, which stays valid until a later call replaces it.
struct kest_client {
    udp::endpoint landing = kest::landing_endpoint();
    std::string error;
    std::string reply;  // what the last call handed out through a `const char**`
};

// addresses is index-aligned with entries, and kest_device_list_get relies on that; endpoints hold
// binary addresses, so their text forms are kept here for the returned pointers.
struct kest_device_list {
    std::vector<kest::device_entry> entries;
    std::vector<std::string> addresses;  // text forms, so kest_device can point at them
};

// The watch runs only inside kest_watch_next on the caller's thread, and the sink just queues each
// change. io and events are declared before watch, so both exist before watch is built and are
// destroyed after it.
struct kest_watch {
    kest_watch(udp::endpoint landing, milliseconds interval, milliseconds timeout)
        : watch(io, landing, interval, timeout,
                [this](kest::watch_change e) { events.push_back(std::move(e)); }) {}

    asio::io_context io;
    std::deque<kest::watch_change> events;
    kest::device_watch watch;
    std::atomic<bool> stopped{false};
    bool started = false;
    // current and current_address hold the strings that the last returned kest_watch_event points
    // at, until the next kest_watch_next.
    kest::watch_change current{};
    std::string current_address;
};

namespace {

// 24 × 60 × 60 × 1000 = 86400000 ms, the one-day upper bound for timeouts and intervals.
constexpr int longest_wait_ms = 24 * 60 * 60 * 1000;
// The server reads no more of a request datagram than this.
constexpr std::size_t longest_request = 2048;

// A failure found before anything was sent.
struct invalid_argument {
    std::string message;
};

// A failure kind not among the four cases falls through to KEST_SYSTEM_ERROR.
int status_of(kest::failure kind) {
    switch (kind) {
        case kest::failure::no_answer:
            return KEST_NO_ANSWER;
        case kest::failure::bad_reply:
            return KEST_BAD_REPLY;
        case kest::failure::no_such_device:
            return KEST_NO_SUCH_DEVICE;
        case kest::failure::not_opened:
            return KEST_NOT_OPENED;
    }
    return KEST_SYSTEM_ERROR;
}

// Runs `call` for `client`: the status it ends with, and the message of a failure kept on
// the handle.
template <typename Call>
int guarded(kest_client* client, Call&& call) {
    // With no handle there is nowhere to keep a message; kest_client_error(nullptr) answers "no
    // client handle" instead.
    if (!client) return KEST_INVALID_ARGUMENT;
    // Cleared first, so a call that succeeds leaves "" as the header promises.
    client->error.clear();
    const auto fail = [client](int status, const char* message) {
        // Copying the message can itself run out of memory; the message is then left empty, but
        // the status is still returned.
        try {
            client->error = message;
        } catch (const std::bad_alloc&) {
            client->error.clear();
        }
        return status;
    };
    try {
        call();
        return KEST_OK;
    } catch (const invalid_argument& e) {
        return fail(KEST_INVALID_ARGUMENT, e.message.c_str());
    } catch (const kest::client_error& e) {
        return fail(status_of(e.kind()), e.what());
    } catch (const std::bad_alloc&) {
        return fail(KEST_SYSTEM_ERROR, "out of memory");
    } catch (const std::exception& e) {
        return fail(KEST_SYSTEM_ERROR, e.what());
    }
}

void require(bool condition, const char* message) {
    if (!condition) throw invalid_argument{message};
}

milliseconds timeout(int ms) {
    // For example, -1 gives "a timeout must be 0 to 86400000 milliseconds, not -1".
    if (ms < 0 || ms > longest_wait_ms) {
        throw invalid_argument{"a timeout must be 0 to 86400000 milliseconds, not " +
                               std::to_string(ms)};
    }
    return milliseconds(ms);
}

kest::device_client client_for(const kest_client* client, int timeout_ms) {
    const auto t = timeout(timeout_ms);
    // A new device_client is made for each call, with the one timeout used for both values in
    // client_timeouts.
    return kest::device_client(kest::client_timeouts{t, t}, client->landing);
}

kest::device_entry entry(const kest_device* device) {
    require(device && device->serial && device->address, "a device needs a serial and an address");
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(device->address, ec);
    // The address must be IPv4 or IPv6 text that make_address accepts, and port 0 is refused. For
    // example, serial "X" at "::1" port 0 fails with "not a device's RPC endpoint: ::1:0".
    if (ec || device->port == 0) {
        throw invalid_argument{std::string("not a device's RPC endpoint: ") + device->address +
                               ":" + std::to_string(device->port)};
    }
    return {device->serial, {address, device->port}};
}

// An argument as a request carries it: blanks would split it in two.
std::string word(const char* text, const char* what, bool may_be_empty = false) {
    require(text != nullptr, "an argument is null");
    std::string w(text);
    // Only the space character counts as a blank. For example, the lock name "a b" gives "a lock
    // name must be non-empty and without blanks: 'a b'".
    if ((w.empty() && !may_be_empty) || w.find(' ') != std::string::npos) {
        throw invalid_argument{std::string(what) + " must be " +
                               (may_be_empty ? "" : "non-empty and ") + "without blanks: '" + w +
                               "'"};
    }
    return w;
}

void fits(std::string_view command, const std::vector<std::string>& arguments) {
    // The request is built the same way it will be sent and measured, so an overlong request fails
    // before anything reaches the server.
    if (kest::rpc_request(command, arguments).size() > longest_request) {
        throw invalid_argument{"the request is longer than the 2048 bytes the server reads"};
    }
}

void hand_out(kest_client* client, std::string text, const char** out, std::size_t* length) {
    // The text moves onto the handle, so the pointer stays valid until the next call that replaces
    // client->reply. c_str adds a terminating zero, which makes a version usable as a C string;
    // length may be null when the caller needs no size.
    client->reply = std::move(text);
    *out = client->reply.c_str();
    if (length) *length = client->reply.size();
}

bool flag_call(kest_client* client, const kest_device* device, int timeout_ms,
               std::string_view command, const std::vector<std::string>& arguments) {
    // The size check comes before the device is checked, so an overlong request is reported even
    // when the device is also invalid.
    fits(command, arguments);
    return client_for(client, timeout_ms).call_flag(entry(device), command, arguments);
}

kest_device view(const kest::device_entry& entry, const std::string& address) {
    // The view only points into entry.serial and address, so both must outlive it; the callers
    // keep them in the list or in the watch.
    return {entry.serial.c_str(), address.c_str(), entry.rpc.port()};
}

}  // namespace

extern "C" {

// Each result is a string literal, and any unknown code gives "unknown status", so the result is
// never null.
const char* kest_status_text(int status) {
    switch (status) {
        case KEST_OK:
            return "success";
        case KEST_NO_ANSWER:
            return "no answer from kestd";
        case KEST_BAD_REPLY:
            return "unexpected reply from kestd";
        case KEST_NO_SUCH_DEVICE:
            return "no such device";
        case KEST_NOT_OPENED:
            return "the device could not be opened";
        case KEST_INVALID_ARGUMENT:
            return "invalid argument";
        case KEST_SYSTEM_ERROR:
            return "system error";
        case KEST_NOTHING_YET:
            return "nothing yet";
        case KEST_STOPPED:
            return "stopped";
    }
    return "unknown status";
}

const char* kest_library_version(void) { return KEST_LIBRARY_VERSION; }

int kest_client_new(kest_client** out) {
    // There is no handle yet to carry a message, so guarded is not used; the nothrow new turns an
    // allocation failure into KEST_SYSTEM_ERROR.
    if (!out) return KEST_INVALID_ARGUMENT;
    *out = new (std::nothrow) kest_client;
    return *out ? KEST_OK : KEST_SYSTEM_ERROR;
}

void kest_client_free(kest_client* client) { delete client; }

int kest_client_set_landing(kest_client* client, const char* address, uint16_t port) {
    return guarded(client, [&] {
        require(address != nullptr && port != 0, "the landing needs an address and a port");
        boost::system::error_code ec;
        const auto parsed = asio::ip::make_address(address, ec);
        if (ec) throw invalid_argument{std::string("not an IP address: ") + address};
        // The landing is assigned only after both checks pass, so a rejected address leaves the
        // previous landing in place.
        client->landing = {parsed, port};
    });
}

const char* kest_client_error(const kest_client* client) {
    return client ? client->error.c_str() : "no client handle";
}

int kest_server_version(kest_client* client, int timeout_ms, const char** version) {
    return guarded(client, [&] {
        require(version != nullptr, "no place for the version");
        hand_out(client, client_for(client, timeout_ms).version(), version, nullptr);
    });
}

int kest_find(kest_client* client, int timeout_ms, kest_device_list** out) {
    return guarded(client, [&] {
        require(out != nullptr, "no place for the list");
        *out = nullptr;
        // The unique_ptr frees the partial list if the find or an address conversion throws;
        // ownership passes to the caller only on success.
        auto list = std::make_unique<kest_device_list>();
        list->entries = client_for(client, timeout_ms).find();
        for (const auto& e : list->entries) list->addresses.push_back(e.rpc.address().to_string());
        *out = list.release();
    });
}

size_t kest_device_list_count(const kest_device_list* list) {
    return list ? list->entries.size() : 0;
}

int kest_device_list_get(const kest_device_list* list, size_t index, kest_device* out) {
    // An index past the end and null arguments get the same status, and *out is left untouched.
    if (!list || !out || index >= list->entries.size()) return KEST_INVALID_ARGUMENT;
    *out = view(list->entries[index], list->addresses[index]);
    return KEST_OK;
}

int kest_device_list_lookup(const kest_device_list* list, const char* serial, kest_device* out) {
    if (!list || !serial || !out) return KEST_INVALID_ARGUMENT;
    for (std::size_t i = 0; i < list->entries.size(); ++i) {
        // The scan is linear, and the first entry with that serial wins; its strings belong to the
        // list.
        if (list->entries[i].serial == serial) return kest_device_list_get(list, i, out);
    }
    return KEST_NO_SUCH_DEVICE;
}

void kest_device_list_free(kest_device_list* list) { delete list; }

int kest_find_raw(kest_client* client, int timeout_ms, const char** reply, size_t* length) {
    return guarded(client, [&] {
        require(reply != nullptr, "no place for the reply");
        hand_out(client, client_for(client, timeout_ms).find_raw(), reply, length);
    });
}

int kest_open(kest_client* client, const kest_device* device, int timeout_ms, kest_socket* out) {
    return guarded(client, [&] {
        require(out != nullptr, "no place for the socket");
        *out = KEST_INVALID_SOCKET;
        // The timeout is checked before the device, so a bad timeout is the error reported when
        // both are wrong.
        const auto t = timeout(timeout_ms);
        kest::device_client c(kest::client_timeouts{t, t}, client->landing);
        *out = c.open_native(entry(device));
    });
}

void kest_socket_close(kest_socket socket) { kest::close_stream(socket); }

int kest_detach(kest_client* client, const kest_device* device, const char* address, uint16_t port,
                int timeout_ms, int* detached) {
    return guarded(client, [&] {
        require(detached != nullptr, "no place for the outcome");
        // The port goes out as decimal text, in the "close" command's argument order: address,
        // then port.
        std::vector<std::string> arguments{word(address, "the address"), std::to_string(port)};
        *detached = flag_call(client, device, timeout_ms, "close", arguments);
    });
}

int kest_lock(kest_client* client, const kest_device* device, const char* name, uint32_t hold_ms,
              int timeout_ms, int* taken) {
    return guarded(client, [&] {
        require(taken != nullptr, "no place for the outcome");
        // The server reads the time as an int.
        require(hold_ms <= INT_MAX, "a lock is held at most 2147483647 milliseconds");
        // The hold check above runs before the name is checked, and the hold goes out as decimal
        // text.
        std::vector<std::string> arguments{word(name, "a lock name"), std::to_string(hold_ms)};
        *taken = flag_call(client, device, timeout_ms, "lock", arguments);
    });
}

int kest_unlock(kest_client* client, const kest_device* device, const char* name, int timeout_ms,
                int* released) {
    return guarded(client, [&] {
        require(released != nullptr, "no place for the outcome");
        *released = flag_call(client, device, timeout_ms, "unlock", {word(name, "a lock name")});
    });
}

int kest_store(kest_client* client, const kest_device* device, const char* key, const char* value,
               int timeout_ms, int* stored) {
    return guarded(client, [&] {
        require(stored != nullptr, "no place for the outcome");
        // The value may be empty but, like the key, must have no blanks.
        std::vector<std::string> arguments{word(key, "a key"), word(value, "a value", true)};
        *stored = flag_call(client, device, timeout_ms, "store", arguments);
    });
}

int kest_load(kest_client* client, const kest_device* device, const char* key, int timeout_ms,
              const char** value, size_t* length) {
    // The load is sent as the generic "load" command with the key as its one argument, so the key
    // gets the same checks as any argument, and an empty reply means nothing is kept.
    return kest_request(client, device, "load", &key, 1, timeout_ms, value, length);
}

int kest_request(kest_client* client, const kest_device* device, const char* command,
                 const char* const* arguments, size_t count, int timeout_ms, const char** reply,
                 size_t* length) {
    return guarded(client, [&] {
        // A null arguments array is accepted only with a count of 0.
        require(reply != nullptr && (arguments || count == 0), "no place for the reply");
        const std::string name = word(command, "a command");
        std::vector<std::string> words;
        // Each argument must be non-empty and without blanks, and all are checked before the size
        // check and before anything is sent.
        for (std::size_t i = 0; i < count; ++i) words.push_back(word(arguments[i], "an argument"));
        fits(name, words);
        hand_out(client, client_for(client, timeout_ms).call(entry(device), name, words), reply,
                 length);
    });
}

int kest_watch_new(const kest_client* client, int interval_ms, int timeout_ms, kest_watch** out) {
    // Not guarded, and the client is const, so a rejection leaves no message on the handle. The
    // landing is copied into the watch, so the client may go away afterwards.
    if (!client || !out || interval_ms < 1 || interval_ms > longest_wait_ms || timeout_ms < 0 ||
        timeout_ms > longest_wait_ms) {
        return KEST_INVALID_ARGUMENT;
    }
    try {
        *out = new kest_watch(client->landing, milliseconds(interval_ms), milliseconds(timeout_ms));
        return KEST_OK;
    } catch (const std::exception&) {
        *out = nullptr;
        return KEST_SYSTEM_ERROR;
    }
}

int kest_watch_next(kest_watch* watch, int wait_ms, kest_watch_event* event) {
    if (!watch || !event || wait_ms < -1) return KEST_INVALID_ARGUMENT;
    try {
        using clock = std::chrono::steady_clock;
        // The deadline is fixed once, before the loop, so handlers that produce no event do not
        // extend the wait. A wait of -1 gets no deadline; run_one blocks instead.
        const auto deadline = clock::now() + milliseconds(wait_ms < 0 ? 0 : wait_ms);
        // The first round is asked on the first call, from the caller's thread, inside the
        // io_context that only this function runs.
        if (!watch->started) {
            watch->started = true;
            watch->watch.start();
        }
        while (watch->events.empty()) {
            // A stop that came before the restart is seen here; one after it ends the run.
            watch->io.restart();
            if (watch->stopped) return KEST_STOPPED;
            // A handler may run without queuing an event, for example a timer that only re-arms,
            // so the loop keeps going until an event, a stop, or the deadline.
            const auto ran = wait_ms < 0 ? watch->io.run_one() : watch->io.run_one_until(deadline);
            if (watch->stopped) return KEST_STOPPED;
            // The watch always has a wait pending; without one, waiting would never end.
            if (ran == 0 && wait_ms < 0) return KEST_SYSTEM_ERROR;
            // Nothing ran and the deadline has passed, so the wait is over without an event.
            if (ran == 0 && wait_ms >= 0 && clock::now() >= deadline) return KEST_NOTHING_YET;
        }
        // Checked even when events are queued, so once stopped no further event is handed out.
        if (watch->stopped) return KEST_STOPPED;
        // The event moves into the watch, so the strings the caller receives stay valid until the
        // next call.
        watch->current = std::move(watch->events.front());
        watch->events.pop_front();
        const auto& e = watch->current;
        // silent, answering and bad_list carry an empty device, so the address text stays empty
        // instead of formatting a default endpoint.
        watch->current_address = e.device.serial.empty() ? "" : e.device.rpc.address().to_string();
        // The watch_change::kind values 1 to 5 equal the KEST_WATCH_* codes, so the cast carries
        // them over unchanged.
        event->kind = static_cast<int>(e.what);
        event->device = view(e.device, watch->current_address);
        event->message = e.message.c_str();
        return KEST_OK;
    } catch (const std::exception&) {
        return KEST_SYSTEM_ERROR;
    }
}

void kest_watch_stop(kest_watch* watch) {
    if (!watch) return;
    // The flag is atomic so another thread may set it; io.stop then makes a run_one that is
    // blocked in kest_watch_next return.
    watch->stopped = true;
    watch->io.stop();
}

void kest_watch_free(kest_watch* watch) { delete watch; }

}  // extern "C"
