/*
 * Implements device_client, where each request is text from rpc_request sent over UDP by a fresh
 * request_client bound to the loopback of the target's family. The landing answers version and
 * find, and a device's RPC endpoint answers every other command. find parses the landing's list,
 * locate picks a serial out of it, and opening sends "open" to the device and then connects TCP to
 * the listener its reply names. Silence, malformed replies, unknown serials and refused opens each
 * become a client_error of their own failure kind.
 */
#include "libkest/device_client.hpp"

#include "libkest/stream_connect.hpp"
#include "libkest/tokens.hpp"

namespace kest {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// The first word of every request.
const char* const api_version = "2";

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

client_error unexpected(std::string_view request, std::string_view reply) {
    return {failure::bad_reply,
            "unexpected reply to " + quoted(request) + " from kestd: " + quoted(reply)};
}

}  // namespace

// ("lock", {"a", "500"}) gives "2 lock a 500": words are joined by single blanks, so an argument
// holding a blank would split into two.
std::string rpc_request(std::string_view command, const std::vector<std::string>& arguments) {
    std::string request = api_version;
    request.append(" ").append(command);
    for (const auto& argument : arguments) request.append(" ").append(argument);
    return request;
}

std::optional<tcp::endpoint> parse_open_reply(std::string_view reply) {
    if (reply == "0") return std::nullopt;
    const auto tokens = split_blanks(reply);
    boost::system::error_code ec;
    // Both ternaries test the count first, so tokens[0] and tokens[1] are read only when there are
    // exactly two; the single check below then throws for every bad case.
    const auto address = tokens.size() == 2 ? asio::ip::make_address(std::string(tokens[0]), ec)
                                            : asio::ip::address();
    const auto port = tokens.size() == 2 ? parse_port(tokens[1]) : std::nullopt;
    // The message names the request as "2 open".
    if (tokens.size() != 2 || ec || !port) throw unexpected(rpc_request("open", {}), reply);
    return tcp::endpoint(address, *port);
}

namespace {

// Replies come back to a socket of the asked address's own family.
udp::endpoint loopback_for(const udp::endpoint& to) {
    // Port 0 lets the system choose the local port.
    if (to.address().is_v6()) return {asio::ip::address_v6::loopback(), 0};
    return {asio::ip::address_v4::loopback(), 0};
}

}  // namespace

device_client::device_client(client_timeouts timeouts, udp::endpoint landing)
    : timeouts_(timeouts), landing_(landing) {}

std::string device_client::version() { return ask_landing(rpc_request("version", {})); }

std::string device_client::find_raw() { return ask_landing(rpc_request("find", {})); }

std::vector<device_entry> device_client::find() {
    const std::string reply = find_raw();
    try {
        return parse_device_list(reply);
    } catch (const std::runtime_error& e) {
        // A malformed list is rethrown as bad_reply, so callers see only client_error.
        throw client_error(failure::bad_reply, e.what());
    }
}

device_entry device_client::locate(std::string_view serial) {
    // find_device returns the first entry with that serial, in the order the server listed them.
    if (auto device = find_device(find(), serial)) return *device;
    throw client_error(failure::no_such_device, "no such device: " + std::string(serial));
}

std::string device_client::call(const device_entry& device, std::string_view command,
                                const std::vector<std::string>& arguments) {
    return ask_device(device, rpc_request(command, arguments), timeouts_.request);
}

bool device_client::call_flag(const device_entry& device, std::string_view command,
                              const std::vector<std::string>& arguments) {
    const std::string request = rpc_request(command, arguments);
    const std::string reply = ask_device(device, request, timeouts_.request);
    // Exactly "1" or "0" is accepted; anything else, the empty reply included, is bad_reply.
    if (reply != "1" && reply != "0") throw unexpected(request, reply);
    return reply == "1";
}

tcp::socket device_client::open(asio::io_context& io, const device_entry& device,
                                const socket_setup& setup) {
    // The open request is made before any socket exists and waits up to the open timeout, not the
    // request timeout.
    const auto listener = listener_for(device);
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.open(listener.protocol(), ec);
    // setup runs only on a socket that opened, and always before connect.
    if (!ec && setup) setup(socket);
    if (!ec) socket.connect(listener, ec);
    // A failed socket open and a failed connect both become not_opened, naming the listener.
    if (ec) throw connect_failed(device, listener, ec);
    return socket;
}

kest_socket device_client::open_native(const device_entry& device) {
    const auto listener = listener_for(device);
    boost::system::error_code ec;
    const kest_socket socket = connect_stream(listener, ec);
    if (ec) throw connect_failed(device, listener, ec);
    return socket;
}

tcp::endpoint device_client::listener_for(const device_entry& device) {
    const auto listener =
        parse_open_reply(ask_device(device, rpc_request("open", {}), timeouts_.open));
    if (!listener) {
        throw client_error(failure::not_opened, "device " + device.serial + " could not be opened");
    }
    return *listener;
}

client_error device_client::connect_failed(const device_entry& device,
                                           const tcp::endpoint& listener,
                                           const boost::system::error_code& ec) const {
    return {failure::not_opened, "device " + device.serial +
                                     " could not be opened: connecting to " +
                                     listener.address().to_string() + ":" +
                                     std::to_string(listener.port()) + " failed: " + ec.message()};
}

std::string device_client::ask_landing(std::string_view request) {
    // A new client for every request, so nothing carries over from one request to the next.
    request_client client(timeouts_.request, loopback_for(landing_));
    if (auto reply = client.request(landing_, request)) return *reply;
    // The message includes the timeout, such as "within 2000 ms".
    throw client_error(failure::no_answer, "no answer from kestd at " + to_text(landing_) +
                                               " within " +
                                               std::to_string(timeouts_.request.count()) +
                                               " ms; is the server running?");
}

std::string device_client::ask_device(const device_entry& device, std::string_view request,
                                      std::chrono::milliseconds timeout) {
    request_client client(timeout, loopback_for(device.rpc));
    if (auto reply = client.request(device.rpc, request)) return *reply;
    throw client_error(failure::no_answer, "no answer from kestd for device " + device.serial +
                                               " at " + to_text(device.rpc) + " within " +
                                               std::to_string(timeout.count()) +
                                               " ms; is the server running?");
}

}  // namespace kest
