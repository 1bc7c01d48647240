// Black-box tests of kestd's options, configuration file, settings report and log.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/kestd_server.hpp"
#include "support/private_network.hpp"

namespace kestd::test {
namespace {

namespace fs = std::filesystem;

// One finished run of kestd: its exit code and both captured outputs.
struct finished {
    int code;
    std::string out;
    std::string err;
};

finished run_kestd(std::vector<std::string> options) {
    // Taken by value, so putting the binary first leaves the caller's list alone.
    options.insert(options.begin(), kestd_binary());
    child_process p(options);
    const auto code = p.wait();
    // -1000 stands for a run with no exit code, so it matches no expected code.
    return {code.value_or(-1000), p.stdout_text(), p.stderr_text()};
}

// A scratch directory removed after the test.
class scratch_dir {
public:
    // Named by process id only, so two scratch_dirs in one test would share a directory, and the
    // first destructor would remove both.
    scratch_dir() : path_(fs::temp_directory_path() / ("kestd-test-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~scratch_dir() { fs::remove_all(path_); }
    fs::path file(const std::string& name, const std::string& content = {}) const {
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is returned; an empty `content` still creates or truncates the file.
        std::ofstream(path_ / name) << content;
        return path_ / name;
    }
    // Only names a file in the directory, without creating it.
    fs::path path(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    // A file that cannot be opened reads as the empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Stops a server with SIGINT and returns its whole log.
std::string stop(kestd_server& server) {
    server.process().signal(SIGINT);
    // SIGINT must end the server with code 0 before its log is taken as complete.
    EXPECT_EQ(server.process().wait(), 0);
    return server.log();
}

TEST(Options, VersionPrintsNameAndVersionOnly) {
    // --version wins even after --help or next to other options, and nothing reaches standard
    // error.
    for (const auto& options : {std::vector<std::string>{"--version"},
                                std::vector<std::string>{"--help", "--version"},
                                std::vector<std::string>{"--version", "--log-level", "trace"}}) {
        const auto r = run_kestd(options);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "Kestd 26.3.0\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Options, HelpListsEveryOptionInOrder) {
    auto r = run_kestd({"--help"});
    EXPECT_EQ(r.code, 0);
    // Long help texts wrap; compare with white space folded.
    r.out = std::regex_replace(r.out, std::regex("\\s+"), " ");
    EXPECT_EQ(r.err, "");
    // A prefix test: the text must start with the usage line.
    ASSERT_EQ(r.out.rfind("Usage: ", 0), 0u) << r.out;
    // Each option ends in a blank so it cannot match the start of a longer option name.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"--help ", "produce help message"},
        {"--tcp ", "enable TCP driver"},
        {"--no-cab ", "disable CAB driver"},
        {"--no-dxx ", "disable DXX (FTDI) driver"},
        {"--no-serial-port ", "disable Serial Port driver"},
        {"--log-level arg ", "log level, options: trace, debug, info, warning, error, fatal"},
        {"--log-file arg ", "save logs to file"},
        {"--service ", "run as a service"},
        {"--config-file arg ", "configuration file"},
        {"--version ", "print version message"},
    };
    std::size_t at = 0;
    for (const auto& [option, help] : table) {
        // Searching from the last match makes each option come after the one before it in the
        // table.
        const auto pos = r.out.find(option, at);
        ASSERT_NE(pos, std::string::npos) << option << " missing or out of order in\n" << r.out;
        // Each help text must appear somewhere after its option.
        EXPECT_NE(r.out.find(help, pos), std::string::npos) << help;
        at = pos;
    }
    EXPECT_EQ(r.out.find(" -h"), std::string::npos) << "no short names";
    EXPECT_EQ(r.out.find("(="), std::string::npos) << "no defaults shown";
}

TEST(Options, ParseErrorsPrintTheLibraryMessageAndFail) {
    scratch_dir dir;
    const struct {
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {{"--log-level", "loud"}, "the argument ('loud') for option '--log-level' is invalid"},
        {{"--log-level", "Info"}, "the argument ('Info') for option '--log-level' is invalid"},
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"--log-file"}, "the required argument for option '--log-file' is missing"},
        {{"-t"}, "unrecognised option '-t'"},
        {{"tcp"}, "unrecognised word 'tcp' (options begin with --)"},
        {{"--config-file", dir.path("missing.cfg").string()}, "can not read options configuration file"},
        {{"--config-file", dir.file("undeclared.cfg", "tcp=true\nbogus=1\n").string()},
         "unrecognised option 'bogus'"},
        {{"--config-file", dir.file("badlevel.cfg", "log-level=loud\n").string()},
         "the argument ('loud') for option 'log-level' is invalid"},
    };
    for (const auto& c : cases) {
        const auto r = run_kestd(c.options);
        // Every parse error, on the command line or in the file, exits with 255 and prints nothing
        // on standard output.
        EXPECT_EQ(r.code, 255) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Options are read before logging starts, so no [main] record may appear.
        EXPECT_EQ(r.err.find("[main]"), std::string::npos) << "no logging before options are read";
        EXPECT_EQ(r.out, "");
    }
}

TEST(Startup, DefaultSettingsReportInFormat) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    kestd_server server;
    // Settings are reported at startup with the default level of debug, so the report can be read
    // after a plain stop.
    ASSERT_TRUE(server.ready());
    const std::string log = stop(server);

    const std::regex line(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] \[info\] \[main\] (.*)$)");
    const std::vector<std::string> report = {
        "Kestd 26.3.0",     "API version: 2",         "TCP driver: 0",   "CAB driver: 1",
        "DXX driver: 1",    "Serial Port driver: 1",  "log level: debug"};
    std::istringstream in(log);
    std::vector<std::string> messages;
    // Only the first report.size() lines are read, and each must match, so nothing is logged
    // before the report.
    for (std::string l; std::getline(in, l) && messages.size() < report.size();) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        messages.push_back(m[1]);
    }
    EXPECT_EQ(messages, report);
}

TEST(Startup, ConfigurationFileAndCommandLineCombine) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    scratch_dir dir;
    // The command line wins over the file; help/version/config-file in the file do nothing.
    const auto cfg = dir.file("kestd.cfg",
                              "tcp=true\nno-cab=true\nlog-level=info\nversion=\n"
                              "config-file=/nonexistent\n");
    // Expected: TCP on and CAB off from the file, DXX off from the command line, serial port at
    // its default, and trace, because the command line's level beats the file's info.
    kestd_server server({"--config-file", cfg.string(), "--log-level", "trace", "--no-dxx"});
    ASSERT_TRUE(server.ready());
    const std::string log = stop(server);
    // Exactly one line each, so a setting given in both places is reported once.
    EXPECT_EQ(lines_with(log, "TCP driver: 1").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "CAB driver: 0").size(), 1u);
    EXPECT_EQ(lines_with(log, "DXX driver: 0").size(), 1u);
    EXPECT_EQ(lines_with(log, "Serial Port driver: 1").size(), 1u);
    EXPECT_EQ(lines_with(log, "log level: trace").size(), 1u);
}

TEST(Startup, ServiceSwitchIsReportedAndAccepted) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    // --service is accepted with no manager present and serves like any other start.
    kestd_server server({"--service", "--no-serial-port", "--log-level", "info"});
    ASSERT_TRUE(server.ready());
    const std::string log = stop(server);
    EXPECT_EQ(lines_with(log, "Serial Port driver: 0").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "log level: info").size(), 1u);
    // At info, debug records must not reach the log.
    EXPECT_TRUE(lines_with(log, "[debug]").empty()) << "debug records filtered at info";
}

TEST(Logging, LevelFiltersEverySink) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    scratch_dir dir;
    const auto file = dir.path("kestd.log");
    kestd_server server({"--log-level", "warning", "--log-file", file.string()});
    ASSERT_TRUE(server.ready());
    // Version 3 is refused with "0" and a warning, the one record that passes the warning level.
    ASSERT_EQ(ask_landing("3 version"), "0");  // a warning: kept
    const std::string log = stop(server);
    EXPECT_EQ(lines_with(log, "[warning] [landing] invalid version: 3").size(), 1u) << log;
    EXPECT_TRUE(lines_with(log, "[info]").empty()) << log;
    EXPECT_TRUE(lines_with(log, "[debug]").empty()) << log;
    // Both sinks take the same records, so the file equals the console's log byte for byte.
    EXPECT_EQ(read_file(file), log);
}

TEST(Logging, FileMirrorsConsoleAndIsTruncatedOnEachStart) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    scratch_dir dir;
    const auto file = dir.path("kestd.log");
    std::string first_log;
    {
        kestd_server server({"--log-file", file.string(), "--no-cab"});
        ASSERT_TRUE(server.ready());
        first_log = stop(server);
    }
    // After the first run the file holds exactly that run's log.
    EXPECT_EQ(read_file(file), first_log);
    {
        // Level warning writes nothing at start, and the old log must still be gone.
        kestd_server server({"--log-file", file.string(), "--log-level", "warning"});
        ASSERT_TRUE(server.ready());
        // An unknown command gets no reply; waiting for its warning below makes sure the second
        // run wrote something before it stops.
        ASSERT_EQ(ask_landing("2 nonsense", std::chrono::milliseconds(200)), std::nullopt);
        ASSERT_TRUE(server.process().wait_for_stderr("unknown command: nonsense"));
        const std::string log = stop(server);
        EXPECT_EQ(read_file(file), log);
        // The first run's report line is gone, so the file was emptied at start and not appended
        // to.
        EXPECT_EQ(read_file(file).find("CAB driver: 0"), std::string::npos);
    }
}

TEST(Logging, UnusableLogFileNeverStopsTheServer) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    scratch_dir dir;
    // One path cannot be opened, the other opens but every write fails.
    for (const auto& [path, problem] :
         {std::pair{dir.path("no/such/dir/kestd.log").string(), "cannot be opened"},
          std::pair{std::string("/dev/full"), "cannot be written"}}) {
        kestd_server server({"--log-file", path});
        ASSERT_TRUE(server.ready()) << path;
        EXPECT_EQ(ask_landing("2 version"), "2");
        const std::string log = stop(server);
        // The file's problem is reported once, not once per record.
        EXPECT_EQ(lines_with(log, "kestd: log file ").size(), 1u) << "told once: " << log;
        EXPECT_EQ(lines_with(log, problem).size(), 1u) << log;
        // The console keeps logging after the file fails, through to shutdown.
        EXPECT_EQ(lines_with(log, "SIGINT, shutting down").size(), 1u) << "console goes on";
    }
}

// Whatever reads standard error may go away (a pipe into head, a restarted journal): the
// server says so in its log file and serves on.
TEST(Logging, AVanishedReaderOfStandardErrorNeverStopsTheServer) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    scratch_dir dir;
    const auto file = dir.path("kestd.log");
    // The reader takes one byte and goes; SIGPIPE has its default action, as from a shell.
    kestd_server server(
        {"--log-file", file.string()},
        {"bash", "-c", "exec env --default-signal=PIPE \"$@\" 2> >(head -c 1 >/dev/null)", "-"});
    ASSERT_TRUE(server.ready());
    // Each request must still be answered once standard error has gone away.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask_landing("2 version"), "2");
    server.process().signal(SIGINT);
    EXPECT_EQ(server.process().wait(), 0);
    // The warning goes to the log file once, not on every failed write.
    EXPECT_EQ(lines_with(read_file(file), "[warning] [main] standard error cannot be written").size(),
              1u)
        << read_file(file);
}

// To the journal, each line of standard error starts with its severity's syslog priority,
// which the journal files it under; the log file's lines stay as they are.
TEST(Logging, TheJournalHearsEachLinesPriority) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    scratch_dir dir;
    const auto file = dir.path("kestd.log");
    // As systemd does: JOURNAL_STREAM names the stream standard error is.
    kestd_server server(
        {"--log-file", file.string()},
        {"bash", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"", "-"});
    ASSERT_TRUE(server.ready());
    // Version 3 is refused with a warning, giving one warning line to count.
    ASSERT_EQ(ask_landing("3 version"), "0");
    const std::string log = stop(server);
    // Syslog priorities: 6 for info, 4 for warning, 7 for debug; each prefix count must equal the
    // count of its level.
    EXPECT_EQ(lines_with(log, "<6>[").size(), lines_with(log, "[info]").size()) << log;
    EXPECT_EQ(lines_with(log, "<4>[").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "<7>[").size(), lines_with(log, "[debug]").size()) << log;
    // The file gets lines without priority prefixes.
    EXPECT_EQ(read_file(file).find('<'), std::string::npos) << "the file is no journal";
}

// A stop signal before the server's handler exists is held until it does, then taken.
TEST(Startup, AStopSignalThatCameFirstIsTakenOnceTheServerServes) {
    KESTD_REQUIRE_PRIVATE_NETWORK();
    // The mask is inherited: to the server, SIGTERM arrives before main, and waits.
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &before);
    kestd_server server({"--no-cab", "--no-dxx", "--no-serial-port"});
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    server.process().signal(SIGTERM);
    // No wait for readiness: the signal is sent while kestd may still be starting, and it must
    // still end with code 0.
    EXPECT_EQ(server.process().wait(), 0) << server.log();
    // Taken exactly once, once kestd unblocks it.
    EXPECT_EQ(lines_with(server.log(), "SIGTERM, shutting down").size(), 1u) << server.log();
}

}  // namespace
}  // namespace kestd::test
