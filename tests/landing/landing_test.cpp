// Black-box tests of the landing's request protocol and of the server's shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include "libkest/request_client.hpp"
#include "support/kestd_server.hpp"
#include "support/private_network.hpp"

namespace kestd::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Each test gets its own kestd process, started in SetUp and stopped in TearDown. If SetUp returns
// before emplace, server_ stays empty and TearDown has nothing to stop.
class Landing : public ::testing::Test {
protected:
    void SetUp() override {
        KESTD_REQUIRE_PRIVATE_NETWORK();
        server_.emplace();
        ASSERT_TRUE(server_->ready());
    }
    void TearDown() override {
        if (!server_) return;
        // Every test ends by sending SIGINT and expecting exit code 0, so a clean shutdown is
        // checked after whatever the test did.
        server_->process().signal(SIGINT);
        EXPECT_EQ(server_->process().wait(), 0);
    }
    // Waits for a log line and says whether it appeared.
    bool logged(std::string_view text) { return server_->process().wait_for_stderr(text, 5s); }

    // Held in an optional so the process is started inside SetUp, after the network check, rather
    // than when the fixture is constructed.
    std::optional<kestd_server> server_;
};

TEST_F(Landing, AnswersVersionRequests) {
    EXPECT_EQ(ask_landing("2 version"), "2");
    EXPECT_EQ(ask_landing("2 version and more tokens"), "2");
    // The s suffix keeps the embedded zero byte in the payload. Without it, the const char*
    // constructor would stop at the zero and only "2 version" would be sent.
    EXPECT_EQ(ask_landing("2 version\0trailing garbage"s), "2") << "text ends at a zero byte";
    // The logged request is the text up to the zero byte, which shows the server trimmed the
    // datagram there before parsing.
    EXPECT_TRUE(logged("[debug] [landing] recv: '2 version'"));
    EXPECT_TRUE(logged("[debug] [landing] send: '2'"));
}

TEST_F(Landing, WrongApiVersionIsAnsweredWithZero) {
    // The first token must be exactly "2". Any other value gets "0", whatever the command is.
    EXPECT_EQ(ask_landing("3 version"), "0");
    EXPECT_EQ(ask_landing("3 find"), "0");
    EXPECT_EQ(ask_landing("1 anything at all"), "0");
    // The leading blank makes the first token empty and "version" the second, so the request has
    // two tokens but the wrong version.
    EXPECT_EQ(ask_landing(" version"), "0") << "empty first token";
    EXPECT_TRUE(logged("[warning] [landing] invalid version: 3"));
    EXPECT_TRUE(logged("[warning] [landing] invalid version: 1"));
}

TEST_F(Landing, MalformedRequestsGetNoReplyAndAWarning) {
    // None of these gets a datagram back. The warning shows control characters escaped as
    // backslash sequences, and an embedded zero byte ends the text, so "\0 2 version" counts as
    // empty.
    const struct {
        std::string request;
        std::string warning;
    } cases[] = {
        {"", "invalid request (less than two args)"},
        {"version", "invalid request (less than two args)"},
        {"2", "invalid request (less than two args)"},
        {"\0 2 version"s, "invalid request (less than two args)"},
        {"2 VERSION", "unknown command: VERSION"},
        {"2 Find", "unknown command: Find"},
        {"2 version\r\n", "unknown command: version\\r\\n"},
        {"2 \tversion", "unknown command: \\tversion"},
        {"2  version", "unknown command: \n"},
        {"2 frobnicate", "unknown command: frobnicate"},
    };
    for (const auto& c : cases) {
        // A short 300 ms timeout is enough because no reply is expected; it keeps the loop of ten
        // cases fast.
        EXPECT_EQ(ask_landing(c.request, 300ms), std::nullopt) << c.request;
        EXPECT_TRUE(logged(c.warning)) << c.warning;
    }
    // Still serving after all of that.
    EXPECT_EQ(ask_landing("2 version"), "2");
}

TEST_F(Landing, LongDatagramsAreCutAt2047Bytes) {
    // Cut after 2047 bytes, the request below is one token: no reply.
    EXPECT_EQ(ask_landing("2" + std::string(2046, 'x') + " version", 300ms), std::nullopt);
    EXPECT_TRUE(logged("invalid request (less than two args)"));
    // One byte shorter, the blank survives the cut: two tokens, wrong version.
    EXPECT_EQ(ask_landing("2" + std::string(2045, 'x') + " version"), "0");
    // The logged text is the 2047 kept bytes: "2", 2045 x's and the blank. The rest of " version"
    // was dropped before tokenising.
    EXPECT_TRUE(logged("recv: '2" + std::string(2045, 'x') + " '"));
    // Tokens beyond the cut are ignored like any extra tokens.
    EXPECT_EQ(ask_landing("2 version " + std::string(60000, 'y')), "2");
}

TEST_F(Landing, RequestTextCannotForgeLogLines) {
    // The newline is meant to start a fake log line that begins with a timestamp.
    EXPECT_EQ(ask_landing("2 x\n[2026-01-01 00:00:00.000000] [fatal] [main] forged", 300ms),
              std::nullopt);
    // The newline is logged as the two characters \n, so the forged timestamp stays inside the
    // warning line.
    EXPECT_TRUE(logged("unknown command: x\\n[2026-01-01"));
    for (const auto& line : lines_with(server_->log(), "[2026-01-01")) {
        // rfind with position 0 tests for a prefix. A line that starts with the forged timestamp
        // would mean the newline reached the log raw.
        EXPECT_EQ(line.rfind("[2026-01-01", 0), std::string::npos) << line;
    }
}

TEST_F(Landing, FindWithoutDevicesAnswersEveryRequesterWithAnEmptyList) {
    // Three clients, each with its own socket and port, check that every requester is answered at
    // its own address.
    kest::request_client a(2s), b(2s), c(2s);
    EXPECT_EQ(a.request(kest::landing_endpoint(), "2 find"), "");
    EXPECT_EQ(b.request(kest::landing_endpoint(), "2 find extra"), "");
    EXPECT_EQ(c.request(kest::landing_endpoint(), "2 find"), "");
    // The finder's send log names c's local port, tying the last reply to the last requester.
    EXPECT_TRUE(logged("finder send: 127.0.0.1:" + std::to_string(c.local_endpoint().port()) +
                       ": ''"));
}

TEST_F(Landing, ClientThatLeftBeforeItsReplyDoesNotStopTheLanding) {
    {
        // With a 1 ms timeout the request gives up at once. The client's socket is gone at the end
        // of the block, before the landing can reply to it.
        kest::request_client gone(1ms);
        gone.request(kest::landing_endpoint(), "2 version");
    }
    // The landing's reply went to a port that is no longer open; this answer shows the landing
    // still serves afterwards.
    EXPECT_EQ(ask_landing("2 version"), "2");
}

struct ShutdownCase {
    int signal_number;
    const char* record;
    // googletest uses PrintTo to show a parameter in its output, so a failure names the signal by
    // its record text.
    friend void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.record; }
};

class Shutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(Shutdown, SignalStopsTheLandingAndExitsZero) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    kestd_server server;
    ASSERT_TRUE(server.ready());
    server.process().signal(GetParam().signal_number);
    EXPECT_EQ(server.process().wait(), 0);
    const std::string log = server.log();
    // The stop record marks where shutdown began; the next search looks only after it.
    const auto stop = log.find("[info] [main] "s + GetParam().record);
    ASSERT_NE(stop, std::string::npos) << log;
    // The receive the stop aborts is told, but as no fault: a clean stop logs no error.
    EXPECT_NE(log.find("[debug] [landing] receive error: ", stop), std::string::npos) << log;
    // No error record may appear anywhere in the log, before or after the stop.
    EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
    // Once the process has exited, nothing answers on the landing port.
    EXPECT_EQ(ask_landing("2 version", 200ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown,
                         ::testing::Values(ShutdownCase{SIGINT, "SIGINT, shutting down"},
                                           ShutdownCase{SIGTERM, "SIGTERM, shutting down"}),
                         [](const auto& info) {
                             // Gives the instantiated tests the suffixes /SIGINT and /SIGTERM
                             // instead of numeric indices.
                             return info.param.signal_number == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST(SecondInstance, CannotBindAndLeavesTheFirstServing) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    kestd_server first;
    ASSERT_TRUE(first.ready());
    // The second process finds the landing port already bound by the first.
    kestd_server second;
    // Exit code 255 goes with the fatal record checked below; exactly one such line is expected.
    EXPECT_EQ(second.process().wait(), 255);
    EXPECT_EQ(lines_with(second.log(), "[fatal] [main] exception in landing: bind: ").size(), 1u)
        << second.log();
    // The first instance keeps serving despite the second one's failed bind.
    EXPECT_EQ(ask_landing("2 version"), "2");
    first.process().signal(SIGINT);
    EXPECT_EQ(first.process().wait(), 0);
}

}  // namespace
}  // namespace kestd::test
