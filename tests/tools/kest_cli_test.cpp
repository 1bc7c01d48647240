// Black-box tests of the kest command line, against no server, a real kestd without devices,
// and a scripted stand-in for kestd; the bridge that kest open runs; and the JSON and
// device-list helpers behind --json and watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "kest/bridge.hpp"
#include "libkest/device_list.hpp"
#include "kest/json.hpp"
#include "libkest/request_client.hpp"
#include "support/kestd_server.hpp"
#include "support/private_network.hpp"
#include "support/scripted_kestd.hpp"

namespace kestd::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

const auto loopback = asio::ip::make_address_v4("127.0.0.1");

using words = std::vector<std::string>;

// One finished kest run: its exit code and everything it wrote to standard output and standard
// error.
struct finished {
    int code;
    std::string out;
    std::string err;
};

// Puts KEST_BINARY in front of the arguments and waits up to 20 seconds. An empty result from wait
// becomes -1000, a code no test expects, so a run that hangs fails the test's own checks.
finished kest(words arguments) {
    arguments.insert(arguments.begin(), KEST_BINARY);
    child_process p(arguments);
    const auto code = p.wait(20s);
    return {code.value_or(-1000), p.stdout_text(), p.stderr_text()};
}

// Substring test, used wherever only part of a message is pinned down.
bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Each mistake must exit 2, print the usage text on standard error and print nothing on standard
// output. The cases cover a missing or unknown command, extra or missing arguments, a port of
// 70000 (beyond 16 bits), an empty key, a value with a space, conflicting or misplaced options,
// and --interval values that are zero, carry a unit, or are given to find.
TEST(KestUsage, MistakesExitTwoAndPrintUsage) {
    const std::vector<words> mistakes = {{},
                                         {"frobnicate"},
                                         {"version", "extra"},
                                         {"open", "A", "B"},
                                         {"lock", "A", "door"},
                                         {"lock", "A", "door", "10ms"},
                                         {"close", "A", "127.0.0.1", "70000"},
                                         {"store", "A", "key", "two words"},
                                         {"store", "A", "", "value"},
                                         {"--raw", "version"},
                                         {"--timeout", "-5", "version"},
                                         {"--bogus", "version"},
                                         {"--raw", "--json", "find"},
                                         {"--json", "--raw", "version"},
                                         {"--json", "open", "A"},
                                         {"watch", "now"},
                                         {"--interval", "0", "watch"},
                                         {"--interval", "1s", "watch"},
                                         {"--interval", "500", "find"}};
    // The words are printed with each failure, so the output shows which case went wrong.
    for (const auto& w : mistakes) {
        const auto r = kest(w);
        EXPECT_EQ(r.code, 2) << ::testing::PrintToString(w);
        EXPECT_TRUE(contains(r.err, "Usage: kest")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A negative time is an argument, told what it must be, not an option nobody knows.
    EXPECT_TRUE(contains(kest({"lock", "A", "door", "-1"}).err,
                         "MS must be a number of milliseconds: -1"));
}

// With nothing listening, each command must give up, exit 1 and suggest that the server may not be
// running.
TEST(KestWithoutServer, CommandsSayTheServerIsNotAnswering) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    for (const auto& w : {words{"version"}, words{"find"}, words{"open", "A"}}) {
        auto arguments = w;
        // The options go in front of the command word. A 200 ms timeout keeps each case short.
        arguments.insert(arguments.begin(), {"--timeout", "200"});
        const auto r = kest(arguments);
        EXPECT_EQ(r.code, 1) << w[0];
        EXPECT_TRUE(contains(r.err, "no answer from kestd")) << r.err;
        EXPECT_TRUE(contains(r.err, "is the server running?")) << r.err;
    }
    // With --json an error still goes only to standard error. Standard output must stay empty, so
    // a consumer never reads an error as data.
    const auto json = kest({"--timeout", "200", "--json", "version"});
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(json.out, "") << "errors stay off standard output";
    EXPECT_TRUE(contains(json.err, "no answer from kestd")) << json.err;
}

// At a 100 ms timeout and interval, watch fails many rounds in a row. It must say so exactly once,
// as the full standard error comparison checks, and SIGINT must still end it with exit 0.
TEST(KestWithoutServer, WatchKeepsWatchingAndSaysSoOnceUntilInterrupted) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    child_process watch({KEST_BINARY, "--timeout", "100", "--interval", "100", "watch"});
    ASSERT_TRUE(watch.wait_for_stderr("still watching")) << watch.stderr_text();
    std::this_thread::sleep_for(500ms);  // several more silent rounds
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(watch.stdout_text(), "");
    EXPECT_EQ(watch.stderr_text(), "kest: no answer from kestd, still watching\n");
}

// Runs a real kestd with --no-serial-port, so it has no devices. TearDown stops it with SIGINT and
// requires exit 0.
class KestWithServer : public ::testing::Test {
protected:
    void SetUp() override {
        KESTD_REQUIRE_PRIVATE_NETWORK();
        server_.emplace(words{"--no-serial-port"});
        ASSERT_TRUE(server_->ready());
    }
    void TearDown() override {
        // server_ stays empty when SetUp returned before emplace, and then there is nothing to
        // stop.
        if (!server_) return;
        server_->process().signal(SIGINT);
        EXPECT_EQ(server_->process().wait(), 0);
    }

    std::optional<kestd_server> server_;
};

// Against a real server, version prints its number. The table form of an empty find puts only a
// note on standard error, and --raw prints nothing at all.
TEST_F(KestWithServer, VersionAndAnEmptyDeviceList) {
    const auto version = kest({"version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "2\n");

    const auto table = kest({"find"});
    EXPECT_EQ(table.code, 0);
    EXPECT_EQ(table.out, "");
    EXPECT_TRUE(contains(table.err, "no devices found")) << table.err;

    const auto raw = kest({"find", "--raw"});
    EXPECT_EQ(raw.code, 0);
    EXPECT_EQ(raw.out + raw.err, "");
}

// In JSON, an empty device list is the array [] and not a note, so standard error stays empty.
TEST_F(KestWithServer, JsonVersionAndAnEmptyArrayWithNothingOnStandardError) {
    const auto version = kest({"--json", "version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "{\"version\":\"2\"}\n");

    const auto none = kest({"--json", "find"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "[]\n");
    EXPECT_EQ(none.err, "");
}

// A serial the server does not list gives exit 3 for every device command, with or without --json.
TEST_F(KestWithServer, DeviceCommandsOnAnUnknownSerialExitThree) {
    for (const auto& w : {words{"open", "NOPE"}, words{"lock", "NOPE", "door", "100"},
                          words{"--json", "load", "NOPE", "key"}}) {
        const auto r = kest(w);
        EXPECT_EQ(r.code, 3) << w[0];
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "no such device: NOPE")) << r.err;
    }
}

// Requests are scripted as the exact text kest sends. The find reply lists ZX9 before AB1, so any
// sorting kest does shows up in the output.
class KestWithScriptedServer : public ::testing::Test {
protected:
    void SetUp() override {
        KESTD_REQUIRE_PRIVATE_NETWORK();
        fake_.emplace();
        fake_->reply("2 find", fake_->listing("ZX9") + "\n" + fake_->listing("AB1"));
    }
    std::optional<scripted_kestd> fake_;
};

// The table sorts rows by serial (AB1 before ZX9) whatever order the list came in, and pads each
// serial to the header's column width. --raw repeats the lines in the order received, each ending
// in a newline.
TEST_F(KestWithScriptedServer, FindPrintsATableSortedBySerialOrTheRawList) {
    const auto table = kest({"find"});
    EXPECT_EQ(table.code, 0);
    EXPECT_EQ(table.out, "SERIAL  RPC ENDPOINT\nAB1     " + fake_->rpc_text() + "\nZX9     " +
                             fake_->rpc_text() + "\n");

    const auto raw = kest({"find", "--raw"});
    EXPECT_EQ(raw.code, 0);
    EXPECT_EQ(raw.out, fake_->listing("ZX9") + "\n" + fake_->listing("AB1") + "\n");
}

// A device command goes to the RPC endpoint without the serial in its text. For example, lock ZX9
// door 1500 becomes "2 lock door 1500". The reply is printed followed by a newline, so an empty
// reply prints "\n".
TEST_F(KestWithScriptedServer, DeviceCommandsSendTheirRequestAndPrintAnyReply) {
    const struct {
        words arguments;
        std::string request;
        std::string answer;
    } cases[] = {
        {{"lock", "ZX9", "door", "1500"}, "2 lock door 1500", "0"},
        {{"unlock", "ZX9", "door"}, "2 unlock door", "1"},
        {{"store", "ZX9", "colour", "teal"}, "2 store colour teal", "1"},
        {{"load", "ZX9", "shape"}, "2 load shape", ""},
        {{"close", "ZX9", "127.0.0.1", "40000"}, "2 close 127.0.0.1 40000", "0"},
    };
    // The reply must be scripted before the run, because the fake stays silent on any request it
    // does not know.
    for (const auto& c : cases) {
        fake_->reply(c.request, c.answer);
        const auto r = kest(c.arguments);
        EXPECT_EQ(r.code, 0) << c.request << ": " << r.err;
        EXPECT_EQ(r.out, c.answer + "\n") << c.request;
    }
}

TEST_F(KestWithScriptedServer, JsonFindIsAnArraySortedBySerial) {
    const auto rpc_port = fake_->rpc_text().substr(fake_->rpc_text().find(':') + 1);
    const auto object = [&](const std::string& serial) {
        return "{\"serial\":\"" + serial + "\",\"address\":\"127.0.0.1\",\"port\":" + rpc_port +
               "}";
    };
    const auto r = kest({"--json", "find"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "[" + object("AB1") + "," + object("ZX9") + "]\n");
    EXPECT_EQ(r.err, "");
}

// The server keeps such serials out, but kest must not pass them on as broken JSON.
TEST_F(KestWithScriptedServer, JsonFindEscapesWhateverTheListHolds) {
    // The serial holds a quote, a backslash and a tab, so the expected output must show each one
    // escaped.
    fake_->reply("2 find", fake_->listing("Q\"B\\S\tT"));
    const auto r = kest({"--json", "find"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "[{\"serial\":\"Q\\\"B\\\\S\\tT\",")) << r.out;
}

// For these cases ok is true only for the reply "1"; "0" and "busy" give false. load reports key
// and value instead of ok, with the value escaped (quotes, newline) and an empty value kept as "".
TEST_F(KestWithScriptedServer, JsonDeviceCommandsReportTheReplyAndWhetherItMeansYes) {
    const struct {
        words arguments;
        std::string request;
        std::string answer;
        std::string out;
    } cases[] = {
        {{"lock", "ZX9", "door", "1500"},
         "2 lock door 1500",
         "0",
         R"({"serial":"ZX9","command":"lock","reply":"0","ok":false})"},
        {{"unlock", "ZX9", "door"},
         "2 unlock door",
         "1",
         R"({"serial":"ZX9","command":"unlock","reply":"1","ok":true})"},
        {{"close", "AB1", "127.0.0.1", "40000"},
         "2 close 127.0.0.1 40000",
         "1",
         R"({"serial":"AB1","command":"close","reply":"1","ok":true})"},
        {{"store", "ZX9", "colour", "teal"},
         "2 store colour teal",
         "busy",
         R"({"serial":"ZX9","command":"store","reply":"busy","ok":false})"},
        {{"load", "ZX9", "shape"},
         "2 load shape",
         "a \"round\"\none",
         R"({"serial":"ZX9","key":"shape","value":"a \"round\"\none"})"},
        {{"load", "ZX9", "size"}, "2 load size", "", R"({"serial":"ZX9","key":"size","value":""})"},
    };
    // --json is a global option, so it goes before the command word.
    for (const auto& c : cases) {
        fake_->reply(c.request, c.answer);
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), "--json");
        const auto r = kest(arguments);
        EXPECT_EQ(r.code, 0) << c.request << ": " << r.err;
        EXPECT_EQ(r.out, c.out + "\n") << c.request;
    }
}

// The first round prints both devices as arrivals, sorted by serial. A later round prints its
// departures before its arrivals, each group sorted. An endpoint change shows as the old entry
// departing and the new one arriving, with endpoints written address:port.
TEST_F(KestWithScriptedServer, WatchPrintsArrivalsEndpointChangesAndDeparturesUntilSigint) {
    const auto rpc = fake_->rpc_text();
    child_process watch({KEST_BINARY, "--interval", "50", "watch"});
    std::string expected = "+ AB1 " + rpc + "\n+ ZX9 " + rpc + "\n";
    ASSERT_TRUE(watch.wait_for_stdout(expected)) << watch.stdout_text() << watch.stderr_text();

    // AB1 moves, ZX9 goes, CD2 comes, all in one round.
    fake_->reply("2 find", "AB1 127.0.0.1 40001\nCD2 127.0.0.1 40002");
    expected +=
        "- AB1 " + rpc + "\n- ZX9 " + rpc + "\n+ AB1 127.0.0.1:40001\n+ CD2 127.0.0.1:40002\n";
    // This waits for the last expected line, then compares the whole output, so any extra line
    // fails the test.
    ASSERT_TRUE(watch.wait_for_stdout("+ CD2")) << watch.stdout_text();
    EXPECT_EQ(watch.stdout_text(), expected);

    // An empty reply is an empty list, so every remaining device departs.
    fake_->reply("2 find", "");
    expected += "- AB1 127.0.0.1:40001\n- CD2 127.0.0.1:40002\n";
    ASSERT_TRUE(watch.wait_for_stdout("- CD2")) << watch.stdout_text();
    std::this_thread::sleep_for(200ms);  // rounds without change print nothing
    EXPECT_EQ(watch.stdout_text(), expected);

    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(watch.stderr_text(), "");
}

// The JSON watch writes one object per event line. SIGTERM ends it with exit 0, just as SIGINT
// does.
TEST_F(KestWithScriptedServer, JsonWatchPrintsOneObjectALineUntilSigterm) {
    const auto port = fake_->rpc_text().substr(fake_->rpc_text().find(':') + 1);
    const auto line = [&](const std::string& event, const std::string& serial) {
        return R"({"event":")" + event + R"(","serial":")" + serial +
               R"(","address":"127.0.0.1","port":)" + port + "}\n";
    };
    child_process watch({KEST_BINARY, "--json", "--interval", "50", "watch"});
    ASSERT_TRUE(watch.wait_for_stdout(line("arrived", "ZX9"))) << watch.stdout_text();
    // With AB1 dropped from the list, the only new line is AB1's departure.
    fake_->reply("2 find", fake_->listing("ZX9"));
    ASSERT_TRUE(watch.wait_for_stdout("departed")) << watch.stdout_text();
    EXPECT_EQ(watch.stdout_text(),
              line("arrived", "AB1") + line("arrived", "ZX9") + line("departed", "AB1"));
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
}

// A round without an answer must not read as every device departing. watch notes the silence once,
// notes the recovery once, and then reports only what really changed.
TEST_F(KestWithScriptedServer, WatchRidesOutASilentLandingAndABrokenList) {
    const auto rpc = fake_->rpc_text();
    // The 100 ms timeout is longer than the 50 ms interval, so several rounds fail while the fake
    // is silent.
    child_process watch({KEST_BINARY, "--interval", "50", "--timeout", "100", "watch"});
    std::string expected = "+ AB1 " + rpc + "\n+ ZX9 " + rpc + "\n";
    ASSERT_TRUE(watch.wait_for_stdout(expected)) << watch.stdout_text() << watch.stderr_text();

    fake_->forget("2 find");
    ASSERT_TRUE(watch.wait_for_stderr("still watching")) << watch.stderr_text();
    std::this_thread::sleep_for(600ms);  // several silent rounds, none of them a departure
    // The list line for NEW is written out by hand: serial, address and port separated by spaces.
    fake_->reply("2 find",
                 fake_->listing("ZX9") + "\n" + fake_->listing("AB1") + "\nNEW 127.0.0.1 40003");
    expected += "+ NEW 127.0.0.1:40003\n";
    ASSERT_TRUE(watch.wait_for_stdout("+ NEW")) << watch.stdout_text();
    ASSERT_TRUE(watch.wait_for_stderr("answers again")) << watch.stderr_text();
    EXPECT_EQ(watch.stdout_text(), expected);
    EXPECT_EQ(watch.stderr_text(),
              "kest: no answer from kestd, still watching\nkest: kestd answers again\n");

    // A list kest cannot read is not an empty one.
    fake_->reply("2 find", "not a list");
    ASSERT_TRUE(watch.wait_for_stderr("'not a list'; still watching")) << watch.stderr_text();
    std::this_thread::sleep_for(300ms);
    fake_->reply("2 find", fake_->listing("ZX9") + "\nNEW 127.0.0.1 40003");
    expected += "- AB1 " + rpc + "\n";
    ASSERT_TRUE(watch.wait_for_stdout("- AB1")) << watch.stdout_text();
    EXPECT_EQ(watch.stdout_text(), expected);
    const auto notes = watch.stderr_text();
    // Two notes come from the silence. The unreadable list adds one more, however many rounds it
    // lasted.
    EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 3) << notes;

    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0);
}

// An open reply of "0" is a refusal, which gives exit 4.
TEST_F(KestWithScriptedServer, RefusedOpenExitsFour) {
    fake_->reply("2 open", "0");
    const auto r = kest({"open", "AB1"});
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(contains(r.err, "device AB1 could not be opened")) << r.err;
}

// The fake answers open with the endpoint of a listener in this test, so the test plays the data
// connection. kest's standard input is empty from the start, yet kest must keep printing until the
// server closes.
TEST_F(KestWithScriptedServer, OpenPrintsUntilTheServerClosesEvenAfterItsInputEnded) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(loopback, 0));
    // The open reply gives an address and a port separated by a space.
    fake_->reply("2 open", "127.0.0.1 " + std::to_string(listener.local_endpoint().port()));
    child_process client({KEST_BINARY, "open", "AB1"});
    client.close_stdin();  // its standard input is empty

    tcp::socket data(io);
    // Accepting runs inside run_for, bounded at 10 seconds. The socket is open only if kest
    // connected in time.
    listener.async_accept(data, [](boost::system::error_code) {});
    io.run_for(10s);
    ASSERT_TRUE(data.is_open()) << client.stderr_text();
    asio::write(data, asio::buffer(std::string("before ")));
    std::array<char, 16> rest;
    // ec starts as timed_out, so a read that never completes fails the eof check with that value.
    boost::system::error_code ec = asio::error::timed_out;
    std::size_t got = 0;
    // The read completes with eof and no bytes only if kest has shut down its sending side after
    // its empty input.
    asio::async_read(data, asio::buffer(rest), [&](boost::system::error_code e, std::size_t n) {
        ec = e;
        got = n;
    });
    // run_for has returned, so the io_context must be restarted before it can run the read.
    io.restart();
    io.run_for(10s);
    EXPECT_EQ(ec, asio::error::eof) << "kest half-closes at the end of its input";
    EXPECT_EQ(got, 0u);
    // Data sent after kest's input ended must still reach its standard output.
    asio::write(data, asio::buffer(std::string("after")));
    data.close();

    EXPECT_EQ(client.wait(), 0) << client.stderr_text();
    EXPECT_EQ(client.stdout_text(), "before after");
}

// Copying one way only would stall once the echo fills the socket buffers and the pipe.
TEST(Bridge, CopiesBothWaysAtOnceAndLeavesTheDescriptorsAsItFoundThem) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(loopback, 0));
    tcp::socket connection(io);
    connection.connect(listener.local_endpoint());
    // 4 << 20 is 4,194,304 bytes. That is enough to fill socket and pipe buffers if the bridge
    // ever copied in one direction only.
    const std::size_t size = 4 << 20;
    // Stops after `size` bytes rather than at the end of input, so a missing half-close
    // cannot hang this test.
    std::thread echo([&listener] {
        // The echo peer closes when this thread ends, after size bytes. The bridge sees that close
        // as the connection ending.
        auto peer = listener.accept();
        std::vector<char> chunk(10000);
        boost::system::error_code ec;
        for (std::size_t total = 0; total < size;) {
            const auto n = peer.read_some(asio::buffer(chunk), ec);
            // The loop stops on a zero-byte read or a short write, which is how an error shows up
            // here.
            if (n == 0 || asio::write(peer, asio::buffer(chunk.data(), n), ec) != n) break;
            total += n;
        }
    });

    // The bridge reads from input[0] and writes to output[1]. The test writes into input[1] and
    // reads from output[0].
    int input[2], output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    std::string sent(size, '\0');
    // Byte i holds i % 251. Because the period is 251, a chunk that was lost, repeated or moved
    // would almost surely break the pattern.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
    // The writer closes its end when done, which gives the bridge its end of input.
    std::thread writer([&] {
        for (std::size_t at = 0; at < sent.size();) {
            const auto n = ::write(input[1], sent.data() + at, sent.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(input[1]);
    });
    std::string received;
    // The reader stops once it has as many bytes as were sent, or at end of file or an error.
    std::thread reader([&] {
        std::array<char, 65536> chunk;
        while (received.size() < sent.size()) {
            const auto n = ::read(output[0], chunk.data(), chunk.size());
            if (n <= 0) break;
            received.append(chunk.data(), static_cast<std::size_t>(n));
        }
    });

    // The result starts as failed with the error "threw", so an exception leaves a result that
    // fails the checks below.
    kest::bridge_result result{kest::bridge_end::failed, 0, "threw"};
    try {
        // The bridge runs on this thread, with the pipe ends and the connection moved into it. The
        // three helper threads keep both directions busy meanwhile.
        result = kest::bridge(input[0], output[1], std::move(connection));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    // After the bridge returns, both descriptors must still be open and back in blocking mode.
    for (const int fd : {input[0], output[1]}) {
        const int flags = ::fcntl(fd, F_GETFL);
        EXPECT_NE(flags, -1) << "still open";
        EXPECT_EQ(flags & O_NONBLOCK, 0) << "blocking again";
        ::close(fd);  // also frees a writer or reader the bridge left waiting
    }
    writer.join();
    reader.join();
    echo.join();
    ::close(output[0]);
    // Closing the echo peer must end the bridge as connection_closed. The error text is printed if
    // it ends some other way.
    EXPECT_EQ(result.end, kest::bridge_end::connection_closed) << result.error;
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST(JsonString, QuotesTextAndEscapesQuotesBackslashesAndControlBytes) {
    EXPECT_EQ(kest::json_string(""), R"("")");
    EXPECT_EQ(kest::json_string("1A2B3C /:"), R"("1A2B3C /:")");
    EXPECT_EQ(kest::json_string(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(kest::json_string("\b\f\n\r\t"), R"("\b\f\n\r\t")");
    // The explicit length of 6 keeps the embedded NUL, which would otherwise end the literal.
    EXPECT_EQ(kest::json_string(std::string_view("a\0b\x01\x1f\x7f", 6)),
              R"("a\u0000b\u0001\u001f\u007f")");
}

TEST(JsonString, PassesUtf8AndReplacesBytesThatAreNot) {
    EXPECT_EQ(kest::json_string("gr\xc3\xb6\xc3\x9f\xe2\x82\xac\xf0\x9f\x98\x80"),
              "\"gr\xc3\xb6\xc3\x9f\xe2\x82\xac\xf0\x9f\x98\x80\"");
    const struct {
        const char* bytes;
        const char* json;
    } broken[] = {
        {"\xff", R"("\ufffd")"},
        {"a\x80z", R"("a\ufffdz")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short
        {"\xe2\x82\"", R"("\ufffd\ufffd\"")"},                  // cut short by a quote
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
    };
    for (const auto& b : broken) EXPECT_EQ(kest::json_string(b.bytes), b.json) << b.json;
}

// A device entry at loopback with the given port.
kest::device_entry entry(const std::string& serial, std::uint16_t port) {
    return {serial, udp::endpoint(loopback, port)};
}

// compare_device_lists takes the old list and the new one and reports arrivals and departures
// sorted by serial. A serial whose endpoint changed counts as both a departure and an arrival.
TEST(CompareDeviceLists, TellsArrivalsAndDeparturesSortedBySerial) {
    using list = std::vector<kest::device_entry>;
    const auto first = kest::compare_device_lists({}, {entry("ZX9", 1), entry("AB1", 2)});
    EXPECT_EQ(first.arrived, (list{entry("AB1", 2), entry("ZX9", 1)}));
    EXPECT_TRUE(first.departed.empty());

    const auto same =
        kest::compare_device_lists({entry("A", 1), entry("B", 2)}, {entry("B", 2), entry("A", 1)});
    EXPECT_TRUE(same.arrived.empty() && same.departed.empty()) << "order is no change";

    // A moves from port 1 to 9, C stays and B is new. So only A:1 departs, and A:9 and B:2 arrive,
    // in that order.
    const auto moved = kest::compare_device_lists({entry("A", 1), entry("C", 3)},
                                                  {entry("C", 3), entry("A", 9), entry("B", 2)});
    EXPECT_EQ(moved.departed, (list{entry("A", 1)}));
    EXPECT_EQ(moved.arrived, (list{entry("A", 9), entry("B", 2)}));

    const auto gone = kest::compare_device_lists({entry("A", 1), entry("A", 1)}, {});
    EXPECT_EQ(gone.departed, (list{entry("A", 1)})) << "a repeated line is one device";
}

}  // namespace
}  // namespace kestd::test
