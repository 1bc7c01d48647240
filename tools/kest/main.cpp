// kest: a command-line client for a running kestd.
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kest/bridge.hpp"
#include "kest/client.hpp"
#include "kest/device_table.hpp"
#include "kest/json.hpp"
#include "libkest/tokens.hpp"

namespace po = boost::program_options;
namespace asio = boost::asio;

namespace {

// The exit statuses usage documents. exit_code maps kest::error statuses onto them, and main turns
// any other failure inside run into exit_no_server.
constexpr int exit_no_server = 1;
constexpr int exit_usage = 2;
constexpr int exit_no_such_device = 3;
constexpr int exit_not_opened = 4;

// Filled from the options in main. interval_given is true when --interval was passed at all, even
// with its default value, so invalid can reject it outside watch.
struct settings {
    bool raw = false;
    bool json = false;
    bool interval_given = false;
    std::chrono::milliseconds request_timeout{2000};
    // Opening waits while the server discovers the device, which can take several attempts.
    std::chrono::milliseconds open_timeout{10000};
    std::chrono::milliseconds interval{1000};
};

// arguments counts the words after the command name, so invalid expects arguments + 1 words in
// all.
struct command {
    const char* name;
    std::size_t arguments;
    const char* synopsis;
    const char* summary;
};

// One table drives both parsing (command_named, invalid) and the help text, which lists commands
// in this order.
constexpr command commands[] = {
    {"version", 0, "version", "print the API version the server speaks"},
    {"find", 0, "find", "list the devices the server can reach now"},
    {"open", 1, "open SERIAL", "connect standard input and output to the device's byte stream"},
    {"close", 3, "close SERIAL ADDR PORT",
     "detach the data connection whose client end is ADDR:PORT"},
    {"lock", 3, "lock SERIAL NAME MS", "take the device's lock NAME for MS milliseconds"},
    {"unlock", 2, "unlock SERIAL NAME", "release the device's lock NAME"},
    {"store", 3, "store SERIAL KEY VALUE", "keep VALUE under KEY while the device is open"},
    {"load", 2, "load SERIAL KEY", "print the value kept under KEY (empty when none)"},
    {"watch", 0, "watch", "print devices as they arrive and depart, until interrupted"},
};

const command* command_named(const std::string& name) {
    for (const auto& c : commands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

void usage(std::ostream& out, const po::options_description& desc) {
    out << "Usage: kest [options] COMMAND [ARGUMENTS]\n\nCommands:\n";
    for (const auto& c : commands) {
        std::string synopsis = c.synopsis;
        // Pads to at least 26 columns and always leaves two blanks: "version" (7) becomes 26 wide,
        // while a 30-character synopsis would become 32.
        synopsis.resize(std::max<std::size_t>(synopsis.size() + 2, 26), ' ');
        out << "  " << synopsis << c.summary << '\n';
    }
    out << "\nopen copies until the server closes the connection; at the end of standard input\n"
           "it half-closes the connection and goes on printing what arrives. The other device\n"
           "commands print the server's reply (1 or 0 for close, lock and unlock).\n\n"
           "watch asks for the device list every --interval milliseconds and prints a line\n"
           "'+ SERIAL ADDRESS:PORT' for each arrival and '- SERIAL ADDRESS:PORT' for each\n"
           "departure; it keeps watching while kestd does not answer, and exits 0 on SIGINT\n"
           "or SIGTERM.\n\n"
           "--json prints one JSON object (an array for find; one object a line for watch)\n"
           "instead; errors stay text on standard error.\n\n"
        << desc
        << "\nExit codes: 0 the server answered, 1 no answer from kestd or the connection\n"
           "failed, 2 usage error, 3 no such device, 4 the device could not be opened.\n";
}

// Why the words do not make a request, or nothing when they do.
std::optional<std::string> invalid(const std::vector<std::string>& words, const settings& s) {
    // Checks run in this order and the first problem wins: option clash, then command and word
    // count, then which options apply, then argument contents.
    if (s.raw && s.json) return "--raw and --json cannot be combined";
    if (words.empty()) return "no command given";
    const command* c = command_named(words[0]);
    if (!c) return "unknown command: " + words[0];
    if (words.size() != c->arguments + 1) {
        return std::string("usage: kest ") + c->synopsis;
    }
    if (s.raw && words[0] != "find") return "--raw applies to find only";
    if (s.json && words[0] == "open") return "--json does not apply to open: it copies bytes";
    if (s.interval_given && words[0] != "watch") return "--interval applies to watch only";
    for (std::size_t i = 1; i < words.size(); ++i) {
        // Requests are split at blanks, so a blank would shift every later argument.
        if (words[i].empty() || words[i].find(' ') != std::string::npos) {
            return "arguments must be non-empty and without blanks: '" + words[i] + "'";
        }
    }
    // Only lock and close take numbers. words[3] exists because the count check passed, and MS
    // must fit in an int.
    if (words[0] == "lock" && !kest::parse_decimal(words[3], INT_MAX)) {
        return "MS must be a number of milliseconds: " + words[3];
    }
    if (words[0] == "close" && !kest::parse_port(words[3])) {
        return "PORT must be a port number: " + words[3];
    }
    return std::nullopt;
}

std::chrono::milliseconds milliseconds_option(const char* name, const std::string& text,
                                              std::uint64_t least = 0) {
    // A day is more than anyone waits for a reply, and keeps deadlines far from overflow.
    const auto value = kest::parse_decimal(text, 24 * 60 * 60 * 1000);
    // A value the parser rejects under its bound of 86400000, or one below least, throws
    // invalid_argument; main reports it as a usage error. Only interval passes a least of 1.
    if (!value || *value < least) {
        throw std::invalid_argument(std::string("--") + name + " wants milliseconds (" +
                                    std::to_string(least) + " to 86400000), not '" + text + "'");
    }
    return std::chrono::milliseconds(*value);
}

int print_devices(kest::client& client, const settings& s) {
    // --raw prints the reply unparsed and prints nothing at all when it is empty.
    if (s.raw) {
        const std::string reply = client.find_raw(s.request_timeout);
        if (!reply.empty()) std::cout << reply << '\n';
        return 0;
    }
    const auto devices = client.find(s.request_timeout);
    // JSON output is printed even for an empty list, as [], so scripts always get an array.
    if (s.json) {
        std::cout << kest::device_list_json(devices) << '\n';
        return 0;
    }
    // Only the table form reports an empty list, on standard error, and it still exits 0.
    if (devices.empty()) {
        std::cerr << "no devices found\n";
        return 0;
    }
    std::cout << kest::device_table(devices);
    return 0;
}

int open_and_bridge(kest::client& client, const kest::device& device, const settings& s) {
    auto opened = client.open(device, s.open_timeout);
    asio::io_context io;
    asio::ip::tcp::socket connection(io);
    boost::system::error_code ec;
    // kestd's data listeners are on 127.0.0.1.
    connection.assign(asio::ip::tcp::v4(), opened.native_handle(), ec);
    if (ec) {
        std::cerr << "kest: data connection to " << device.serial << " failed: " << ec.message()
                  << '\n';
        return exit_no_server;
    }
    // The descriptor passes to connection only after assign succeeded; on the failure path above,
    // opened still holds it.
    opened.release();
    // Standard input and output, by their descriptors.
    const auto result =
        kest::bridge(0, 1, std::move(connection), {.stop_on_termination_signals = true});
    // Either side ending normally is success. A signal gives the shell convention of 128 plus its
    // number, such as 130 for SIGINT (2).
    switch (result.end) {
        case kest::bridge_end::connection_closed:
        case kest::bridge_end::output_closed:
            return 0;
        case kest::bridge_end::signal:
            return 128 + result.signal_number;
        case kest::bridge_end::failed:
            // Falls out of the switch to the error report below.
            break;
    }
    std::cerr << "kest: data connection to " << device.serial << " failed: " << result.error
              << '\n';
    return exit_no_server;
}

// event is used only in the JSON form and sign only in the text form.
void print(const settings& s, const char* event, char sign, const kest::device& device) {
    if (s.json) {
        std::cout << kest::json_object().add_string("event", event).add_device(device).text();
    } else {
        std::cout << sign << ' ' << device.serial << ' ' << kest::endpoint_text(device);
    }
    // A pipe sees each change as it happens.
    std::cout << std::endl;
}

// Prints what changed in the device list until SIGINT or SIGTERM, which end it with 0.
int watch(kest::client& client, const settings& s) {
    // Signals are awaited on their own io_context and thread, so the main thread can block in
    // watcher.next(); the handler asks the watcher to stop.
    kest::watcher watcher(client, s.interval, s.request_timeout);
    asio::io_context signals;
    asio::signal_set stop(signals, SIGINT, SIGTERM);
    stop.async_wait([&watcher](boost::system::error_code ec, int) {
        // ec is set when end_waiter cancels the wait, and then stop is not called.
        if (!ec) watcher.stop();
    });
    std::thread waiter([&signals] { signals.run(); });
    const auto end_waiter = [&] {
        // cancel is posted so it runs on the thread running signals; the aborted wait leaves run()
        // with no work, so it returns and join() can finish.
        asio::post(signals, [&stop] { stop.cancel(); });
        waiter.join();
    };
    try {
        using kind = kest::watch_event::kind;
        while (const auto event = watcher.next()) {
            switch (event->what) {
                case kind::arrived:
                    print(s, "arrived", '+', event->device);
                    break;
                case kind::departed:
                    print(s, "departed", '-', event->device);
                    break;
                // Server status goes to standard error, so standard output carries only device
                // changes.
                case kind::silent:
                    std::cerr << "kest: no answer from kestd, still watching" << std::endl;
                    break;
                case kind::answering:
                    std::cerr << "kest: kestd answers again" << std::endl;
                    break;
                case kind::bad_list:
                    std::cerr << "kest: " << event->message << "; still watching" << std::endl;
                    break;
            }
        }
    } catch (...) {
        // A joinable std::thread destroyed during unwinding would call std::terminate, so the
        // waiter is joined before rethrowing.
        end_waiter();
        throw;
    }
    end_waiter();
    return 0;
}

int run(const std::vector<std::string>& words, const settings& s) {
    kest::client client;
    // watch, version and find need no device. Every other command locates its serial first, so an
    // unknown serial fails before any device request is sent.
    if (words[0] == "watch") return watch(client, s);
    if (words[0] == "version") {
        const auto version = client.server_version(s.request_timeout);
        std::cout << (s.json ? kest::json_object().add_string("version", version).text() : version)
                  << '\n';
        return 0;
    }
    if (words[0] == "find") return print_devices(client, s);
    const auto device = client.locate(words[1], s.request_timeout);
    if (words[0] == "open") return open_and_bridge(client, device, s);
    // The words after the serial: for "lock SERIAL NAME MS" they are NAME and MS.
    const std::vector<std::string> arguments(words.begin() + 2, words.end());
    const auto reply = client.request(device, words[0], arguments, s.request_timeout);
    if (!s.json) {
        std::cout << reply << '\n';
        return 0;
    }
    kest::json_object out;
    out.add_string("serial", device.serial);
    // load reports its key and value; the other commands report the reply and ok, which is true
    // only for "1".
    if (words[0] == "load") {
        out.add_string("key", words[2]).add_string("value", reply);
    } else {
        out.add_string("command", words[0]).add_string("reply", reply).add_bool("ok", reply == "1");
    }
    std::cout << out.text() << '\n';
    return 0;
}

// Any status not listed here, such as no answer, becomes exit_no_server.
int exit_code(int status) {
    switch (status) {
        case KEST_NO_SUCH_DEVICE:
            return exit_no_such_device;
        case KEST_NOT_OPENED:
            return exit_not_opened;
        // Something the library refuses to send, such as a request longer than kestd reads.
        case KEST_INVALID_ARGUMENT:
            return exit_usage;
    }
    return exit_no_server;
}

}  // namespace

int main(int argc, char* argv[]) {
    po::options_description desc("Options");
    // Read as text: the stock unsigned parser takes "-5" and wraps it around.
    std::string timeout_text = "2000";
    std::string open_timeout_text = "10000";
    std::string interval_text = "1000";
    // clang-format off
    desc.add_options()
        ("help", "show this help")
        ("timeout", po::value<std::string>(&timeout_text)->default_value(timeout_text),
            "milliseconds to wait for each reply but open's")
        ("open-timeout", po::value<std::string>(&open_timeout_text)->default_value(open_timeout_text),
            "milliseconds to wait for a device to open")
        ("interval", po::value<std::string>(&interval_text)->default_value(interval_text),
            "watch: milliseconds between device lists")
        ("raw", "find: print the device list as the server sent it")
        ("json", "print JSON for scripts (all commands but open)");
    // clang-format on
    po::options_description hidden;
    std::vector<std::string> words;
    // Every non-option word lands in words, command first, through the positional rule below.
    hidden.add_options()("words", po::value<std::vector<std::string>>(&words));
    po::options_description all;
    all.add(desc).add(hidden);
    po::positional_options_description positional;
    // -1 accepts any number of positional words.
    positional.add("words", -1);

    settings s;
    try {
        po::variables_map vm;
        // No option has a short name: a word such as "-1" is an argument, which the command
        // then checks, not an option nobody knows.
        po::store(
            po::command_line_parser(argc, argv)
                .options(all)
                .positional(positional)
                .style(po::command_line_style::unix_style ^ po::command_line_style::allow_short)
                .run(),
            vm);
        po::notify(vm);
        // Help is handled before the millisecond options are parsed, so --help works even
        // alongside a bad --timeout.
        if (vm.count("help")) {
            usage(std::cout, desc);
            return 0;
        }
        s.raw = vm.count("raw") > 0;
        s.json = vm.count("json") > 0;
        s.interval_given = !vm["interval"].defaulted();
        s.request_timeout = milliseconds_option("timeout", timeout_text);
        s.open_timeout = milliseconds_option("open-timeout", open_timeout_text);
        // Asking back to back would flood the landing.
        s.interval = milliseconds_option("interval", interval_text, 1);
    } catch (const std::exception& e) {
        // Both Boost parse errors and milliseconds_option failures are usage errors, shown with
        // the help text.
        std::cerr << "kest: " << e.what() << "\n\n";
        usage(std::cerr, desc);
        return exit_usage;
    }
    // invalid reports through its return value, so it needs no try.
    if (const auto why = invalid(words, s)) {
        std::cerr << "kest: " << *why << "\n\n";
        usage(std::cerr, desc);
        return exit_usage;
    }

    try {
        return run(words, s);
    } catch (const kest::error& e) {
        std::cerr << "kest: " << e.what() << '\n';
        return exit_code(e.status());
    } catch (const std::exception& e) {
        std::cerr << "kest: " << e.what() << '\n';
        return exit_no_server;
    }
}
