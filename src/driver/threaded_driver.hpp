#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "common/logger.hpp"
#include "driver/driver_base.hpp"
#include "driver/thread_pipes.hpp"

namespace kestd::driver {

// An open device whose calls block. A read thread takes what the device sends and delivers
// it into a pipe the session reads; a write thread takes what the session wrote from another
// pipe and writes it to the device. What is the same for every such transport is here: the
// threads and pipes, the session's side of reads and writes, and the close (wake the threads,
// close the loop's ends, join, let the device go, close the threads' ends). A transport
// supplies its two loops and how to wake them out of the device.
class threaded_driver : public driver_base {
public:
    // A second call does nothing. A failing close of the pipes is thrown once the threads
    // are joined.
    bool close() final;
    void async_read(const boost::asio::mutable_buffer& buffer, io_handler&& handler) override;
    void async_write(const boost::asio::const_buffer& buffer, io_handler&& handler) override;

protected:
    explicit threaded_driver(boost::asio::io_context& io);

    // Starts read_device(), then write_device(), each on a thread of its own; when the
    // second cannot start, the first is woken and joined and the failure thrown. Last thing
    // in the transport's constructor.
    void start_threads();
    // For the transport's destructor, while its members still exist: closes if that has not
    // happened yet, and logs what fails.
    void close_quietly(logger& log) noexcept;

    // The read thread's loop. However it ends, the session's read then sees the end.
    virtual void read_device() = 0;
    // The write thread's loop. However it ends, writes fail from then on instead of filling
    // the pipe and stalling for good.
    virtual void write_device() = 0;
    // Breaks both loops out of their device calls; false when the driver was closed already.
    virtual bool wake() = 0;
    // Once both threads are joined: the device may go.
    virtual void release() {}

    boost::asio::io_context& io;
    thread_pipes pipes;
    // Cleared by a close: a thread that finds it so has been asked to end.
    std::atomic<bool> running{true};

private:
    std::thread read_thread;
    std::thread write_thread;
};

}  // namespace kestd::driver
