#include "driver/thread_pipes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace kestd::driver {
namespace {

using namespace std::chrono_literals;

// This process's pipe descriptors.
std::set<int> pipe_descriptors() {
    std::set<int> pipes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("pipe:")) pipes.insert(std::stoi(entry.path().filename()));
    }
    return pipes;
}

// A close of the loop's ends that fails on the first still closes the second, so a device
// thread blocked on it is woken.
TEST(ThreadPipes, AFailingCloseStillClosesTheOtherEnd) {
    boost::asio::io_context io;
    const auto before = pipe_descriptors();
    thread_pipes pipes(io);
    std::vector<int> made;
    for (const int fd : pipe_descriptors()) {
        if (!before.contains(fd)) made.push_back(fd);
    }
    ASSERT_EQ(made.size(), 4u);
    // The pair made second carries the loop's writes; its write end is the loop's, closed first.
    const int loop_writer = (::fcntl(made[3], F_GETFL) & O_ACCMODE) == O_WRONLY ? made[3] : made[2];
    auto delivering = std::async(std::launch::async, [&] {
        const std::vector<char> more_than_the_pipe_holds(8 << 20);
        return pipes.deliver(more_than_the_pipe_holds.data(), more_than_the_pipe_holds.size());
    });
    ASSERT_EQ(delivering.wait_for(200ms), std::future_status::timeout) << "blocked on the pipe";
    ::close(loop_writer);  // its close now fails
    EXPECT_THROW(pipes.close_loop_ends(), boost::system::system_error);
    EXPECT_EQ(delivering.wait_for(5s), std::future_status::ready) << "the device thread woke";
    // Had it not, it is let go here, so the test ends either way.
    const int loop_reader = (::fcntl(made[0], F_GETFL) & O_ACCMODE) == O_RDONLY ? made[0] : made[1];
    ::fcntl(loop_reader, F_SETFL, ::fcntl(loop_reader, F_GETFL) & ~O_NONBLOCK);
    std::vector<char> sink(1 << 20);
    while (delivering.wait_for(0s) != std::future_status::ready) {
        if (::read(loop_reader, sink.data(), sink.size()) <= 0) break;
    }
    EXPECT_TRUE(delivering.get()) << "the delivery ended with an error, as a close makes it";
    pipes.close_thread_ends();
}

}  // namespace
}  // namespace kestd::driver
