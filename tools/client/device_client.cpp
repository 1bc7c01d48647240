/*
 * Builds text requests and sends them to kestd through request_client, turning every failure into
 * a client_error with a failure kind and a readable message. Each request is the API version, the
 * command and its arguments separated by single spaces. version and find go to the landing
 * endpoint with the request timeout; call and open go to the device's own rpc endpoint. find
 * parses the landing reply into device entries, and locate picks one serial from a fresh find.
 * open asks the device for a listener address and returns a TCP socket already connected to it.
 */
#include "client/device_client.hpp"

#include "client/request_client.hpp"
#include "client/tokens.hpp"

namespace kest {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Sent as the first word of every request, so the server can tell which protocol the client
// speaks.
const char* const api_version = "2";

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

client_error unexpected(std::string_view request, std::string_view reply) {
    return {failure::bad_reply,
            "unexpected reply to " + quoted(request) + " from kestd: " + quoted(reply)};
}

}  // namespace

// For example, rpc_request("call", {"a", "b"}) gives "2 call a b". Arguments are appended exactly
// as they are, so a blank inside one is not marked in any way.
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
    // make_address is tried only when there are two tokens, so ec can only be set then; the single
    // check below covers all three ways to fail.
    const auto address = tokens.size() == 2 ? asio::ip::make_address(std::string(tokens[0]), ec)
                                            : asio::ip::address();
    const auto port = tokens.size() == 2 ? parse_port(tokens[1]) : std::nullopt;
    if (tokens.size() != 2 || ec || !port) throw unexpected(rpc_request("open", {}), reply);
    return tcp::endpoint(address, *port);
}

std::string device_client::version() { return ask_landing(rpc_request("version", {})); }

std::string device_client::find_raw() { return ask_landing(rpc_request("find", {})); }

std::vector<device_entry> device_client::find() {
    const std::string reply = find_raw();
    // parse_device_list reports a malformed list as runtime_error; it is rethrown as bad_reply,
    // like the other malformed replies here.
    try {
        return parse_device_list(reply);
    } catch (const std::runtime_error& e) {
        throw client_error(failure::bad_reply, e.what());
    }
}

device_entry device_client::locate(std::string_view serial) {
    // locate runs a new find on every call, so each lookup costs one round trip to the landing
    // endpoint.
    if (auto device = find_device(find(), serial)) return *device;
    throw client_error(failure::no_such_device, "no such device: " + std::string(serial));
}

std::string device_client::call(const device_entry& device, std::string_view command,
                                const std::vector<std::string>& arguments) {
    return ask_device(device, rpc_request(command, arguments), timeouts_.request);
}

tcp::socket device_client::open(asio::io_context& io, const device_entry& device,
                                const socket_setup& setup) {
    // Opening uses its own timeout, timeouts_.open, rather than the request timeout used by call.
    const auto listener =
        parse_open_reply(ask_device(device, rpc_request("open", {}), timeouts_.open));
    const std::string cannot = "device " + device.serial + " could not be opened";
    if (!listener) throw client_error(failure::not_opened, cannot);
    tcp::socket socket(io);
    boost::system::error_code ec;
    // Errors go into ec instead of being thrown, so a failure at any step ends in the same
    // not_opened message naming the listener. setup runs after the socket is opened but before it
    // connects, so options that must be set before connecting can go there; it is skipped when it
    // tests false.
    socket.open(listener->protocol(), ec);
    if (!ec && setup) setup(socket);
    if (!ec) socket.connect(*listener, ec);
    if (ec) {
        throw client_error(failure::not_opened,
                           cannot + ": connecting to " + listener->address().to_string() + ":" +
                               std::to_string(listener->port()) + " failed: " + ec.message());
    }
    return socket;
}

std::string device_client::ask_landing(std::string_view request) {
    request_client client(timeouts_.request);
    // An empty reply is reported as no_answer, with the landing endpoint and the timeout in
    // milliseconds in the message.
    if (auto reply = client.request(landing_endpoint(), request)) return *reply;
    throw client_error(failure::no_answer, "no answer from kestd at " +
                                               to_text(landing_endpoint()) + " within " +
                                               std::to_string(timeouts_.request.count()) +
                                               " ms; is the server running?");
}

std::string device_client::ask_device(const device_entry& device, std::string_view request,
                                      std::chrono::milliseconds timeout) {
    request_client client(timeout);
    if (auto reply = client.request(device.rpc, request)) return *reply;
    throw client_error(failure::no_answer, "no answer from kestd for device " + device.serial +
                                               " at " + to_text(device.rpc) + " within " +
                                               std::to_string(timeout.count()) +
                                               " ms; is the server running?");
}

}  // namespace kest
