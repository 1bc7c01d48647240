// kestd against what anything on the machine or the network may send it: datagrams of every
// size and junk on every socket, broken discovery answers, raw frames of every length, floods
// of answers and opens, and too few descriptors. After each, the server answers, lists its
// good device, and opens and relays it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "app/log_limiter.hpp"
#include "cab_frames.hpp"
#include "libkest/device_client.hpp"
#include "libkest/device_list.hpp"
#include "libkest/request_client.hpp"
#include "device/device.hpp"
#include "landing/landing.hpp"
#include "support/kestd_server.hpp"
#include "support/peer_network.hpp"
#include "support/private_network.hpp"
#include "support/raw_peer.hpp"
#include "tcp_responder.hpp"

namespace kestd::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

// ---- what the hostile side sends -------------------------------------------------------

std::string random_text(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Datagrams a hostile local program may send: empty, the largest UDP allows, zeros, binary
// junk around the sizes of the server's buffers, and near-requests.
std::vector<std::string> junk_datagrams() {
    using namespace std::string_literals;
    std::mt19937 rng(14);
    std::vector<std::string> junk = {""s,
                                     "\0"s,
                                     std::string(2048, '\0'),
                                     std::string(65507, '\0'),
                                     std::string(65507, ' '),
                                     "2"s,
                                     " "s,
                                     "2  "s,
                                     "\xff\xfe\0 \x01"s,
                                     "2 version\r\n"s,
                                     "2\0 version"s,
                                     "2 VERSION"s,
                                     "2 lock"s,
                                     "2 lock name 99999999999999999999"s,
                                     "2 close 999.1.1.1 80"s,
                                     "2 close 127.0.0.1"s,
                                     "2 unlock"s,
                                     "2 load"s,
                                     "2 store key"s,
                                     "2 version\0"s + random_text(rng, 65000)};
    for (const std::size_t n : {1, 2, 3, 100, 2046, 2047, 2048, 2049, 4096, 9000, 65507}) {
        junk.push_back(random_text(rng, n));
        junk.push_back("2 " + random_text(rng, n - std::min<std::size_t>(n, 2)));
    }
    return junk;
}

void send_datagram(const udp::endpoint& to, const std::string& datagram) {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    socket.send_to(asio::buffer(datagram), to);
}

// Runs `make` on a thread that has entered network namespace `netns`: what it creates there
// (a socket) belongs to that network, whichever thread uses it later.
int made_in(const std::string& netns, const std::function<int()>& make) {
    int result = -1;
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) result = make();
        if (ns >= 0) ::close(ns);
    }).join();
    if (result < 0) throw std::runtime_error("cannot make a socket in " + netns);
    return result;
}

// Sends datagrams to the multicast DNS group out of `interface_address` in `netns`, as any
// host on that link may.
class mdns_sender {
public:
    mdns_sender(const std::string& netns, const std::string& interface_address) {
        fd_ = made_in(netns, [&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            in_addr out{};
            ::inet_pton(AF_INET, interface_address.c_str(), &out);
            const unsigned char off = 0;
            if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0 ||
                ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0) {
                return -1;
            }
            return fd;
        });
    }
    ~mdns_sender() { ::close(fd_); }

    void send(const bytes& datagram) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(5353);
        ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
        // Some are too large for the link's buffers; what goes out is enough.
        [[maybe_unused]] auto sent =
            ::sendto(fd_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&group), sizeof group);
    }

private:
    int fd_ = -1;
};

// Calls `round` over and over on a thread of its own until the object goes.
class repeating {
public:
    explicit repeating(std::function<void()> round)
        : thread_([this, round = std::move(round)] {
              while (!stop_) {
                  round();
                  ++rounds_;
              }
          }) {}
    ~repeating() {
        stop_ = true;
        thread_.join();
    }
    int rounds() const { return rounds_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

// ---- what the server shows -------------------------------------------------------------

std::uint64_t cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    std::uint64_t user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return user + system;
}

// CPU seconds the process spends over `interval` of wall time.
double cpu_seconds_over(pid_t pid, std::chrono::milliseconds interval) {
    const auto before = cpu_ticks(pid);
    std::this_thread::sleep_for(interval);
    return static_cast<double>(cpu_ticks(pid) - before) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The count a summary line tells ("[TIME] [SEVERITY] [CHANNEL] repeated N more times:
// MESSAGE"), once its time stamp is checked to be written as a record's is; nothing for any
// other line.
std::optional<std::uint64_t> repeats_told(const std::string& line, std::string_view origin,
                                          std::string_view message) {
    constexpr std::string_view stamp = "[0000-00-00 00:00:00.000000] ";
    if (line.size() < stamp.size()) return std::nullopt;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (stamp[i] == '0' ? !digit : line[i] != stamp[i]) return std::nullopt;
    }
    std::istringstream rest(line.substr(stamp.size()));
    std::string head(origin.size(), '\0'), repeated, more, times;
    std::uint64_t count = 0;
    rest.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (head != origin || !(rest >> repeated >> count >> more >> times) || repeated != "repeated" ||
        more != "more" || times != "times:" || rest.get() != ' ') {
        return std::nullopt;
    }
    std::string told;
    std::getline(rest, told);
    if (told != message) return std::nullopt;
    return count;
}

std::size_t descriptors(pid_t pid) {
    const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

std::size_t threads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    }
    return 0;
}

// Reads until `text` has arrived, or nothing more comes within the time; what came. Leaves
// the socket as it is, so another thread may write to it meanwhile.
std::string read_until(tcp::socket& socket, std::string_view text,
                       std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    std::vector<char> chunk(65536);
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{socket.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
        const auto n = ::read(socket.native_handle(), chunk.data(), chunk.size());
        if (n <= 0) break;
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return got;
}

// The landing answers, lists `serial`, and the device opens and relays both ways.
void expect_serving(const std::string& serial) {
    SCOPED_TRACE("serving " + serial);
    EXPECT_EQ(ask_landing("2 version"), "2");
    kest::device_client client(kest::client_timeouts{5s, 10s});
    const auto entry = wait_listed(client, serial);
    ASSERT_TRUE(entry) << "not listed";
    asio::io_context io;
    tcp::socket data = client.open(io, *entry);
    asio::write(data, asio::buffer(std::string("calm")));
    EXPECT_NE(read_until(data, "calm").find("calm"), std::string::npos);
}

// ---- a network device, over TCP -------------------------------------------------------

class HostileInput : public ::testing::Test {
protected:
    static constexpr const char* serial = "1A2B3C";

    void SetUp() override {
        KESTD_REQUIRE_PRIVATE_NETWORK();
        net = std::make_unique<peer_network>("kh-dev");
        net->link("kh0", "10.41.0.1/24", "kh0p", "10.41.0.2/24");
        device_sim = std::make_unique<child_process>(
            net->command({kest_sim_binary(), "tcp", "--device", std::string(serial) + ":echo"}));
        ASSERT_TRUE(device_sim->wait_for_stderr("kest-sim: ready")) << device_sim->stderr_text();
    }

    void start(std::vector<std::string> more = {}) {
        std::vector<std::string> options = {"--tcp", "--no-cab", "--no-dxx", "--no-serial-port"};
        options.insert(options.end(), more.begin(), more.end());
        server = std::make_unique<kestd_server>(options);
        ASSERT_TRUE(server->ready()) << server->log();
        entry = wait_listed(client, serial);
        ASSERT_TRUE(entry) << server->log();
    }

    pid_t pid() { return server->process().pid(); }

    std::unique_ptr<peer_network> net;
    std::unique_ptr<child_process> device_sim;
    std::unique_ptr<kestd_server> server;
    kest::device_client client{kest::client_timeouts{5s, 10s}};
    std::optional<kest::device_entry> entry;
    asio::io_context io;
};

TEST_F(HostileInput, DatagramsOfEverySizeAndJunkOnTheLandingLeaveItServing) {
    start();
    for (const auto& datagram : junk_datagrams()) {
        send_datagram(kest::landing_endpoint(), datagram);
        ASSERT_EQ(ask_landing("2 version"), "2") << "after " << datagram.size() << " bytes";
    }
    EXPECT_FALSE(lines_with(server->log(), "invalid request (less than two args)").empty());
    EXPECT_FALSE(lines_with(server->log(), "[warning] [landing] unknown command: ").empty());
    expect_serving(serial);
}

TEST_F(HostileInput, AFloodOfRequestsThatAllDifferKeepsTheLogBoundedAndTellsIt) {
    start();
    // Each draws a warning of its own ("invalid version: N"), so no two records repeat.
    asio::io_context flood_io;
    udp::socket flood(flood_io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    flood.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    constexpr int sent = 5000;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < sent; ++i) {
        flood.send_to(asio::buffer(std::to_string(1000000 + i) + " version"),
                      kest::landing_endpoint());
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // the socket's queue is finite
    }
    int refused = 0;
    flood.non_blocking(true);
    for (int idle = 0; idle < 50;) {
        std::array<char, 16> reply;
        boost::system::error_code ec;
        const auto n = flood.receive(asio::buffer(reply), 0, ec);
        if (ec) {
            ++idle;
            std::this_thread::sleep_for(10ms);
        } else {
            refused += n == 1 && reply[0] == '0';
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_GT(refused, 0);
    EXPECT_EQ(ask_landing("2 version"), "2");

    // The summaries of the last second come by themselves.
    std::this_thread::sleep_for(2500ms);
    const std::string log = server->log();
    const std::size_t shown = lines_with(log, "[warning] [landing] invalid version: ").size();
    std::uint64_t left_out = 0;
    for (const auto& line : lines_with(log, "[warning] [landing] left out ")) {
        left_out += std::stoull(line.substr(line.find("left out ") + 9));
    }
    // A volume a second per channel and severity, in every second the flood was heard in.
    EXPECT_LE(shown, log_limiter::default_volume * static_cast<std::size_t>(seconds + 2));
    EXPECT_GT(left_out, 0u) << "the flood outran the volume, and said so";
    EXPECT_GE(shown + left_out, static_cast<std::uint64_t>(refused)) << "nothing untold";
    EXPECT_LE(shown + left_out, static_cast<std::uint64_t>(sent));
    expect_serving(serial);
}

TEST_F(HostileInput, DatagramsOfEverySizeAndJunkOnADevicesRpcEndpointLeaveItServing) {
    start();
    const udp::endpoint rpc = entry->rpc;
    EXPECT_EQ(client.call(*entry, "store", {"key", "kept"}), "1");
    kest::request_client asker(5s);
    for (const auto& datagram : junk_datagrams()) {
        send_datagram(rpc, datagram);
        ASSERT_EQ(asker.request(rpc, "2 load key"), "kept")
            << "after " << datagram.size() << " bytes";
    }
    EXPECT_FALSE(lines_with(server->log(), "[warning] [device] invalid lock duration").empty());
    EXPECT_FALSE(
        lines_with(server->log(), "[warning] [device] unknown device RPC command").empty());
    expect_serving(serial);
}

TEST_F(HostileInput, JunkOnADataConnectionIsRelayedAndABurstNobodyReadsPassesOver) {
    start();
    tcp::socket first = client.open(io, *entry);
    std::mt19937 rng(7);
    const std::string junk = random_text(rng, 1 << 20);
    std::thread writer([&] { asio::write(first, asio::buffer(junk)); });
    const std::string echoed = read_until(first, junk.substr(junk.size() - 64), 20s);
    writer.join();
    EXPECT_EQ(echoed, junk) << "bytes of any value are the device's business";

    // A client that sends flat out and never reads: the echoes it does not take are dropped
    // for it alone, and the server goes on answering meanwhile.
    tcp::socket flooder = client.open(io, *entry);
    std::atomic<bool> flooding{true};
    std::thread burst([&] {
        boost::system::error_code ec;
        asio::write(flooder, asio::buffer(random_text(rng, 32 << 20)), ec);
        flooding = false;
    });
    int answers = 0;
    while (flooding) {
        EXPECT_EQ(ask_landing("2 version"), "2");
        EXPECT_EQ(client.call(*entry, "load", {"nothing"}), "");
        ++answers;
    }
    burst.join();
    EXPECT_GT(answers, 0);
    first.close();
    flooder.close();
    ASSERT_TRUE(server->process().wait_for_stderr("driver closed")) << server->log();
    EXPECT_TRUE(server->process().wait_for_stderr("client dropped ")) << "its loss is told";
    expect_serving(serial);
}

TEST_F(HostileInput, JunkAndTruncatedAnswersToDiscoveryAreIgnored) {
    start({"--log-level", "trace"});
    // Sent from another address on the device's link, to the group, while finds run.
    run_command("ip -n kh-dev addr add 10.41.0.3/24 dev kh0p");
    mdns_sender sender("kh-dev", "10.41.0.3");
    std::mt19937 rng(53);
    std::vector<bytes> junk;
    const auto answer =
        kest::sim::build_answer(kest::sim::answer_layout::device, "B00000", 7000, 0x0A290003);
    for (std::size_t n = 0; n < answer.size(); ++n)
        junk.emplace_back(answer.begin(), answer.begin() + n);
    junk.push_back(
        kest::sim::build_answer(kest::sim::answer_layout::malformed, "B00001", 7000, 0x0A290003));
    // A header claiming every record there can be, and a name that points at itself.
    junk.push_back({0, 0, 0x84, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    junk.push_back({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 12, 0, 12, 0, 1});
    for (const std::size_t n : {1, 12, 13, 100, 1472, 1473, 9000, 65507}) {
        const auto text = random_text(rng, n);
        junk.emplace_back(text.begin(), text.end());
    }
    {
        repeating hostile([&] {
            for (const auto& datagram : junk) sender.send(datagram);
            std::this_thread::sleep_for(5ms);
        });
        // A flood may crowd the device's own answer out of a window now and then, but nothing
        // is made of the junk.
        int heard = 0;
        for (int i = 0; i < 15; ++i) {
            const auto list = ask_landing("2 find", 5s);
            ASSERT_TRUE(list) << "every find is answered";
            const auto devices = kest::parse_device_list(*list);
            ASSERT_LE(devices.size(), 1u) << *list;
            if (devices.empty()) continue;
            EXPECT_EQ(devices[0].serial, serial);
            ++heard;
        }
        EXPECT_GT(heard, 0) << "the device is heard through the junk";
        EXPECT_GT(hostile.rounds(), 0);
    }
    std::size_t junk_heard = 0;
    for (const auto& line :
         lines_with(server->log(), "bytes via TCP discovery on 10.41.0.1 from 10.41.0.3")) {
        junk_heard += line.find("received 86 bytes") == std::string::npos;
    }
    EXPECT_GT(junk_heard, 0u) << "the junk reached discovery";
    expect_serving(serial);
}

TEST_F(HostileInput, AFloodOfOpensIsHeldToTheClientsOneDeviceServes) {
    start();
    std::vector<tcp::socket> attached;
    for (std::size_t i = 0; i < device::max_clients; ++i)
        attached.push_back(client.open(io, *entry));
    ASSERT_TRUE(server->process().wait_for_stderr("added client, now " +
                                                  std::to_string(device::max_clients)));
    const std::size_t held = descriptors(pid());
    kest::request_client asker(5s);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(asker.request(entry->rpc, "2 open"), "0");
    EXPECT_TRUE(server->process().wait_for_stderr("too many clients, open refused"));
    EXPECT_LE(descriptors(pid()), held) << "a refused open holds nothing";

    // A place freed is a place to be had again.
    attached.pop_back();
    ASSERT_TRUE(server->process().wait_for_stderr("client removed"));
    tcp::socket again = client.open(io, *entry);
    attached.clear();
    // Their places are free once the server has let their connections go.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (descriptors(pid()) > held - (device::max_clients - 1) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }

    // Opens never connected to hold their places until their listeners give up.
    std::size_t listeners = 0;
    for (int i = 0; i < 60; ++i) listeners += asker.request(entry->rpc, "2 open") != "0";
    EXPECT_EQ(listeners, device::max_clients - 1) << "beside the client still attached";
    again.close();
    std::this_thread::sleep_for(device::accept_timeout + 500ms);
    expect_serving(serial);
}

// Too few descriptors: the server sheds what it cannot serve, keeps answering, keeps its log
// bounded and its CPU idle, and serves again by itself once descriptors are free.
TEST_F(HostileInput, DescriptorExhaustionIsShedAndRecoveredFromWithABoundedLog) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer, built in with AddressSanitizer, opens a pipe to check each new
    // dynamic type it meets in kestd, and reports a false error when no descriptor is left.
    GTEST_SKIP() << "needs a build without the sanitizers' own use of descriptors";
#endif
    const auto file = std::filesystem::temp_directory_path() /
                      ("kestd-hostile-" + std::to_string(::getpid()) + ".log");
    start({"--log-file", file.string()});
    tcp::socket holder = client.open(io, *entry);
    ASSERT_TRUE(server->process().wait_for_stderr("added client, now 1"));

    // Room for a few clients and listeners, far fewer than one device may serve.
    const rlimit few{descriptors(pid()) + 8, descriptors(pid()) + 8};
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);

    std::atomic<bool> storming{true};
    std::atomic<int> answered{0}, refused{0}, versions_missed{0}, finds_missed{0};
    std::vector<std::thread> storm;
    // Opens, each connected to when a listener is named; the connections are held a while.
    storm.emplace_back([&] {
        kest::request_client rpc(5s);
        std::deque<tcp::socket> held;
        while (storming) {
            const auto reply = rpc.request(entry->rpc, "2 open");
            answered += reply.has_value();
            const auto listener = reply ? kest::parse_open_reply(*reply) : std::nullopt;
            if (!listener) {
                ++refused;
                continue;
            }
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(*listener, ec);
            held.push_back(std::move(s));
            if (held.size() > 40) held.pop_front();
        }
    });
    storm.emplace_back([&] {
        while (storming) finds_missed += !ask_landing("2 find", 5s);
    });
    storm.emplace_back([&] {
        while (storming) {
            versions_missed += ask_landing("2 version", 2s) != "2";
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(3s);
    storming = false;
    for (auto& t : storm) t.join();

    EXPECT_EQ(versions_missed, 0) << "the landing answers throughout";
    EXPECT_EQ(finds_missed, 0);
    EXPECT_GT(refused, 0) << "opens it could not serve were answered 0";
    const std::string during = server->log();
    EXPECT_FALSE(lines_with(during, "Too many open files").empty()) << "the storm happened";

    // Nothing spins once the storm is over.
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpu_seconds_over(pid(), 2s), 0.2);

    // The client that was there all along is still served, and with descriptors free again
    // (the storm's connections gone), so are new ones: first beside it, then after it.
    asio::write(holder, asio::buffer(std::string("still here")));
    EXPECT_NE(read_until(holder, "still here").find("still here"), std::string::npos);
    expect_serving(serial);
    holder.close();
    ASSERT_TRUE(server->process().wait_for_stderr("driver closed"));
    expect_serving(serial);

    // The log: thousands of identical records came down to a burst and one summary a second,
    // each summary written within about a second of its storm, before any shutdown.
    std::uint64_t summarised = 0;
    for (const auto& line : lines_with(server->log(), "] repeated ")) {
        summarised += repeats_told(line, "[debug] [device] ", "recv: '2 open'").value_or(0);
    }
    EXPECT_GT(summarised, 0u) << server->log().substr(0, 20000);
    const std::size_t shown = lines_with(server->log(), "[device] recv: '2 open'").size();
    EXPECT_LE(shown, 10u * 6) << "a burst a second at most";
    EXPECT_GE(shown + summarised, static_cast<std::uint64_t>(answered)) << "every open is told";
    for (const auto& line : lines_with(server->log(), "Too many open files")) {
        EXPECT_LE(lines_with(server->log(), line.substr(line.find("] [") + 1)).size(), 10u * 6)
            << line;
    }
    EXPECT_LT(lines_with(server->log(), "[device]").size(), static_cast<std::size_t>(answered))
        << "far fewer lines than requests";

    server->process().signal(SIGINT);
    EXPECT_EQ(server->process().wait(), 0);
    std::ifstream in(file);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(written, server->log()) << "both destinations show the same lines";
    std::filesystem::remove(file);
}

// ---- devices on raw Ethernet ------------------------------------------------------------

std::string mac_of(const std::string& interface) {
    std::ifstream in("/sys/class/net/" + interface + "/address");
    std::string mac;
    in >> mac;
    return mac;
}

kest::sim::cab::mac_address mac_bytes(const std::string& text) {
    return *kest::sim::cab::parse_mac(text);
}

// `n` bytes of a frame from `from` to `to` with the devices' ethertype: as much of `body`
// (what follows the ethertype) as fits, then junk.
bytes cab2_frame(const kest::sim::cab::mac_address& to, const kest::sim::cab::mac_address& from,
                 const bytes& body, std::size_t n, std::mt19937& rng) {
    bytes f(to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), {0xCA, 0xB2});
    f.insert(f.end(), body.begin(), body.end());
    while (f.size() < n) f.push_back(static_cast<std::uint8_t>(rng()));
    f.resize(n);
    return f;
}

void send_frame(raw_peer& peer, const bytes& frame) {
    try {
        peer.send(frame);
    } catch (const std::runtime_error&) {
        // Shorter than the link takes: the kernel refuses it, which is all a sender can do.
    }
}

// The largest frame the link carries: its MTU and the Ethernet header.
constexpr std::size_t max_frame = 1500 + 14;

class HostileFrames : public ::testing::Test {
protected:
    static constexpr const char* serial = "1A2B3C";
    static constexpr const char* device_mac = "02:ca:b0:00:00:01";

    void SetUp() override {
        KESTD_REQUIRE_PRIVATE_NETWORK();
        net = std::make_unique<peer_network>("kh-cab");
        net->link("kc0", "", "kc0p", "");  // the good device's link
        net->link("kc1", "", "kc1p", "");  // the hostile one
        device_sim = std::make_unique<child_process>(
            net->command({kest_sim_binary(), "cab", "--interface", "kc0p", "--device",
                          std::string(serial) + ":echo,mac=" + device_mac}));
        ASSERT_TRUE(device_sim->wait_for_stdout("kest-sim: ready"))
            << device_sim->stdout_text() << device_sim->stderr_text();
        server = std::make_unique<kestd_server>(
            std::vector<std::string>{"--no-dxx", "--no-serial-port"});
        ASSERT_TRUE(server->ready()) << server->log();
        ASSERT_TRUE(wait_listed(client, serial)) << server->log();
    }

    std::unique_ptr<peer_network> net;
    std::unique_ptr<child_process> device_sim;
    std::unique_ptr<kestd_server> server;
    kest::device_client client{kest::client_timeouts{5s, 10s}};
    asio::io_context io;
};

TEST_F(HostileFrames, FramesOfEveryLengthDuringDiscoveryAreIgnored) {
    raw_peer hostile(net->name(), "kc1p");
    const auto adapter = mac_bytes(mac_of("kc1"));
    std::mt19937 rng(6);
    // Every length up to the MTU: junk after the ethertype, and a reply (of a serial no
    // transport accepts) cut short or carrying junk after it.
    bytes reply(kest::sim::cab::reply_b_size);
    kest::sim::cab::write_reply_b(reply.data(), adapter, hostile.mac(), "A 1");
    const bytes reply_body(reply.begin() + 14, reply.end());
    std::vector<bytes> frames;
    for (std::size_t n = 0; n <= max_frame; ++n) {
        frames.push_back(cab2_frame(adapter, hostile.mac(), {}, n, rng));
        frames.push_back(cab2_frame(adapter, hostile.mac(), reply_body, n, rng));
    }
    {
        repeating flood([&] {
            for (std::size_t i = 0; i < frames.size(); ++i) {
                send_frame(hostile, frames[i]);
                // Still a flood, but one that leaves the server time to run.
                if (i % 200 == 199) std::this_thread::sleep_for(1ms);
            }
        });
        for (int i = 0; i < 10; ++i) {
            const auto list = ask_landing("2 find", 5s);
            ASSERT_TRUE(list) << "every find is answered";
            const auto devices = kest::parse_device_list(*list);
            ASSERT_EQ(devices.size(), 1u) << *list;
            EXPECT_EQ(devices[0].serial, serial);
        }
    }
    EXPECT_TRUE(server->process().wait_for_stderr("[warning] [cab] invalid serial: A\\x201"))
        << "the hostile link's frames were read";
    expect_serving(serial);
}

TEST_F(HostileFrames, FramesOfEveryLengthFromTheDevicesAddressLeaveAnOpenDriverServing) {
    const auto entry = wait_listed(client, serial);
    ASSERT_TRUE(entry);
    tcp::socket data = client.open(io, *entry);
    ASSERT_TRUE(server->process().wait_for_stderr("added client, now 1"));

    // Forged frames on the device's own link, from its address: the open driver's capture
    // takes them all, headers of any content, first fragments announcing the longest message.
    raw_peer forger(net->name(), "kc0p");
    const auto adapter = mac_bytes(mac_of("kc0"));
    const auto device = mac_bytes(device_mac);
    std::mt19937 rng(63);
    const bytes first_fragment = {0xAA, 0xAA, 0x55, 0x55, 0xff, 0xff, 0, 0, 0x01, 0x00};
    const bytes last_fragment = {0xAA, 0xAA, 0x55, 0x55, 0, 0, 0, 0, 0x02, 0x00};
    const bytes whole = {0xAA, 0xAA, 0x55, 0x55, 0x10, 0x00, 7, 0, 0x03, 0x00};
    for (std::size_t n = 0; n <= max_frame; ++n) {
        send_frame(forger, cab2_frame(adapter, device, {}, n, rng));
        send_frame(forger, cab2_frame(adapter, device, first_fragment, n, rng));
        send_frame(forger, cab2_frame(adapter, device, last_fragment, n, rng));
        send_frame(forger, cab2_frame(adapter, device, whole, n, rng));
    }
    // What looked like messages reached the client; the connection stays, and the server
    // answers.
    EXPECT_EQ(ask_landing("2 version"), "2");
    // The simulated device sees the forged frames too, as its link's traffic, and may miss a
    // frame while it catches up: a write is tried again.
    bool echoed = false;
    for (int i = 0; i < 5 && !echoed; ++i) {
        asio::write(data, asio::buffer(std::string("after")));
        echoed = read_until(data, "after", 2s).find("after") != std::string::npos;
    }
    EXPECT_TRUE(echoed);
    EXPECT_TRUE(lines_with(server->log(), "CAB read thread exiting").empty())
        << "the capture goes on";
    data.close();
    ASSERT_TRUE(server->process().wait_for_stderr("driver closed"));
    expect_serving(serial);
}

TEST_F(HostileFrames, AFloodOfRepliesIsBoundedBySerialsAndSessions) {
    raw_peer hostile(net->name(), "kc1p");
    const auto adapter = mac_bytes(mac_of("kc1"));
    // Thousands of devices, each answering with a serial of its own.
    std::vector<bytes> replies;
    for (std::uint64_t i = 0; i < 3000; ++i) {
        std::string serial = kest::sim::cab::base36(i);
        serial.insert(0, 5 - serial.size(), '0');
        bytes frame(kest::sim::cab::reply_b_size);
        kest::sim::cab::write_reply_b(frame.data(), adapter, hostile.mac(), "F" + serial);
        replies.push_back(std::move(frame));
    }
    const pid_t pid = server->process().pid();
    {
        repeating flood([&] {
            for (std::size_t i = 0; i < replies.size(); ++i) {
                send_frame(hostile, replies[i]);
                // Paced, so the receiving end's queue takes every one of them.
                if (i % 50 == 49) std::this_thread::sleep_for(1ms);
            }
        });
        for (int i = 0; i < 20 && lines_with(server->log(), "more than 256 devices found").empty();
             ++i) {
            ask_landing("2 find", 5s);
        }
        ASSERT_FALSE(lines_with(server->log(), "more than 256 devices found").empty())
            << "the flood did not get through";
        for (int i = 0; i < 3; ++i) {
            const auto list = ask_landing("2 find", 5s);
            ASSERT_TRUE(list) << "every find is answered, in one datagram";
            EXPECT_LE(kest::parse_device_list(*list).size(), landing::max_devices);
        }
        // Sessions are threads: beside them only the main thread, the reaper, the log's
        // flush thread, and a sanitizer's own.
        constexpr std::size_t others = 4;
        for (int i = 0; i < 100 && threads(pid) > landing::max_devices + others; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_LE(threads(pid), landing::max_devices + others);
    }
    // Once the flood is over, its sessions go and the good device is served.
    expect_serving(serial);
    const auto listed = [] {
        const auto list = ask_landing("2 find", 5s);
        return list ? kest::parse_device_list(*list).size() : 0;
    };
    for (int i = 0; i < 10 && listed() != 1; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(listed(), 1u);
}

}  // namespace
}  // namespace kestd::test
