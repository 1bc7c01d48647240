// libkest for C++: RAII handles over the C interface in kest/kest.h, with failures thrown
// as kest::error (which carries the C status). Header-only, so no C++ crosses the library's
// boundary and any compiler's standard library will do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kest/kest.h"

namespace kest {

using std::chrono::milliseconds;

// A failed call: status() is one of the KEST_* codes, what() the message in words.
class error : public std::runtime_error {
public:
    error(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// A device as the landing lists it: serial number and RPC endpoint.
struct device {
    std::string serial;
    std::string address;
    std::uint16_t port = 0;

    friend bool operator==(const device&, const device&) = default;
};

// The data connection of an opened device; closes the socket when it goes.
class connection {
public:
    connection() = default;
    explicit connection(kest_socket socket) : socket_(socket) {}
    connection(connection&& other) noexcept : socket_(other.release()) {}
    connection& operator=(connection&& other) noexcept {
        if (this != &other) {
            close();
            socket_ = other.release();
        }
        return *this;
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection() { close(); }

    kest_socket native_handle() const { return socket_; }
    bool is_open() const { return socket_ != KEST_INVALID_SOCKET; }
    // The socket, now the caller's to close.
    kest_socket release() { return std::exchange(socket_, KEST_INVALID_SOCKET); }
    void close() { kest_socket_close(release()); }

private:
    kest_socket socket_ = KEST_INVALID_SOCKET;
};

namespace detail {

inline kest_device to_c(const device& d) { return {d.serial.c_str(), d.address.c_str(), d.port}; }

inline device from_c(const kest_device& d) { return {d.serial, d.address, d.port}; }

inline int ms(milliseconds m) { return static_cast<int>(m.count()); }

}  // namespace detail

// One program's way to a kestd. Defaults: a reply within 2 s, an open within 10 s (the
// server may search for the device first). Use one client per thread.
class client {
public:
    client() {
        if (const int status = kest_client_new(&handle_); status != KEST_OK) {
            throw error(status, "cannot make a kest client");
        }
    }
    client(client&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    client& operator=(client&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    ~client() { kest_client_free(handle_); }

    // Another landing than 127.0.0.1 port 26741.
    void set_landing(const std::string& address, std::uint16_t port) {
        check(kest_client_set_landing(handle_, address.c_str(), port));
    }

    std::string server_version(milliseconds timeout = milliseconds(2000)) {
        const char* version = nullptr;
        check(kest_server_version(handle_, detail::ms(timeout), &version));
        return version;
    }

    std::vector<device> find(milliseconds timeout = milliseconds(2000)) {
        kest_device_list* list = nullptr;
        check(kest_find(handle_, detail::ms(timeout), &list));
        std::vector<device> devices;
        try {
            for (std::size_t i = 0; i < kest_device_list_count(list); ++i) {
                kest_device d;
                kest_device_list_get(list, i, &d);
                devices.push_back(detail::from_c(d));
            }
        } catch (...) {
            kest_device_list_free(list);
            throw;
        }
        kest_device_list_free(list);
        return devices;
    }

    // The find reply as the server sent it.
    std::string find_raw(milliseconds timeout = milliseconds(2000)) {
        const char* reply = nullptr;
        std::size_t length = 0;
        check(kest_find_raw(handle_, detail::ms(timeout), &reply, &length));
        return {reply, length};
    }

    // The device listed for `serial`; a find each time, as endpoints change with replugging.
    device locate(std::string_view serial, milliseconds timeout = milliseconds(2000)) {
        for (auto& d : find(timeout)) {
            if (d.serial == serial) return std::move(d);
        }
        throw error(KEST_NO_SUCH_DEVICE, "no such device: " + std::string(serial));
    }

    connection open(const device& d, milliseconds timeout = milliseconds(10000)) {
        const auto c = detail::to_c(d);
        kest_socket socket = KEST_INVALID_SOCKET;
        check(kest_open(handle_, &c, detail::ms(timeout), &socket));
        return connection(socket);
    }

    // Detaches the data connection whose client end is address:port.
    bool detach(const device& d, const std::string& address, std::uint16_t port,
                milliseconds timeout = milliseconds(2000)) {
        return flag(kest_detach, d, timeout, address.c_str(), port);
    }

    // Whether the lock was taken; it expires after `hold` unless unlocked first.
    bool lock(const device& d, const std::string& name, milliseconds hold,
              milliseconds timeout = milliseconds(2000)) {
        if (hold.count() < 0 || hold.count() > 2147483647) {
            throw error(KEST_INVALID_ARGUMENT, "a lock is held 0 to 2147483647 milliseconds");
        }
        return flag(kest_lock, d, timeout, name.c_str(), static_cast<std::uint32_t>(hold.count()));
    }

    bool unlock(const device& d, const std::string& name,
                milliseconds timeout = milliseconds(2000)) {
        return flag(kest_unlock, d, timeout, name.c_str());
    }

    bool store(const device& d, const std::string& key, const std::string& value,
               milliseconds timeout = milliseconds(2000)) {
        return flag(kest_store, d, timeout, key.c_str(), value.c_str());
    }

    std::string load(const device& d, const std::string& key,
                     milliseconds timeout = milliseconds(2000)) {
        const auto c = detail::to_c(d);
        const char* value = nullptr;
        std::size_t length = 0;
        check(kest_load(handle_, &c, key.c_str(), detail::ms(timeout), &value, &length));
        return {value, length};
    }

    // Any device command, and its reply as it came.
    std::string request(const device& d, const std::string& command,
                        std::span<const std::string> arguments,
                        milliseconds timeout = milliseconds(2000)) {
        const auto c = detail::to_c(d);
        std::vector<const char*> words;
        for (const auto& a : arguments) words.push_back(a.c_str());
        const char* reply = nullptr;
        std::size_t length = 0;
        check(kest_request(handle_, &c, command.c_str(), words.data(), words.size(),
                           detail::ms(timeout), &reply, &length));
        return {reply, length};
    }

    const kest_client* handle() const { return handle_; }

private:
    void check(int status) const {
        if (status != KEST_OK) throw error(status, kest_client_error(handle_));
    }

    template <typename Function, typename... Arguments>
    bool flag(Function function, const device& d, milliseconds timeout, Arguments... arguments) {
        const auto c = detail::to_c(d);
        int outcome = 0;
        check(function(handle_, &c, arguments..., detail::ms(timeout), &outcome));
        return outcome != 0;
    }

    kest_client* handle_ = nullptr;
};

// What a watcher saw.
struct watch_event {
    enum class kind {
        arrived = KEST_WATCH_ARRIVED,
        departed = KEST_WATCH_DEPARTED,
        silent = KEST_WATCH_SILENT,
        answering = KEST_WATCH_ANSWERING,
        bad_list = KEST_WATCH_BAD_LIST,
    };
    kind what;
    kest::device device;  // arrived, departed
    std::string message;  // bad_list
};

// Watches the device list of the client's landing: next() hands out one change at a time;
// stop() (from any thread) ends the watch.
class watcher {
public:
    explicit watcher(const client& c, milliseconds interval = milliseconds(1000),
                     milliseconds timeout = milliseconds(2000)) {
        const int status =
            kest_watch_new(c.handle(), detail::ms(interval), detail::ms(timeout), &handle_);
        if (status != KEST_OK) throw error(status, "cannot start watching the device list");
    }
    watcher(const watcher&) = delete;
    watcher& operator=(const watcher&) = delete;
    ~watcher() { kest_watch_free(handle_); }

    // The next event, or nothing when `wait` passed first or the watch was stopped (see
    // stopped()). Without a wait, waits until there is one.
    std::optional<watch_event> next(std::optional<milliseconds> wait = std::nullopt) {
        kest_watch_event e;
        const int status = kest_watch_next(handle_, wait ? detail::ms(*wait) : -1, &e);
        if (status == KEST_NOTHING_YET) return std::nullopt;
        if (status == KEST_STOPPED) {
            stopped_ = true;
            return std::nullopt;
        }
        if (status != KEST_OK) throw error(status, "watching the device list failed");
        watch_event event{static_cast<watch_event::kind>(e.kind), {}, e.message};
        if (e.kind == KEST_WATCH_ARRIVED || e.kind == KEST_WATCH_DEPARTED) {
            event.device = detail::from_c(e.device);
        }
        return event;
    }

    bool stopped() const { return stopped_; }
    void stop() { kest_watch_stop(handle_); }

private:
    kest_watch* handle_ = nullptr;
    bool stopped_ = false;
};

}  // namespace kest
