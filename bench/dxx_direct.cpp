// The limit of the DXX path without kestd: a plain libusb program on the same simulated
// device, reading a stream flat out, or timing echo round trips.
//   dxx_direct stream VID PID SECONDS   prints "direct MBps=X gaps=N"
//   dxx_direct echo VID PID COUNT SIZE  prints "direct p50_us=X p99_us=Y"
// Run it under kest-sim dxx (as its PROGRAM), which gives it the simulated device nodes.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Opens the first device matching vid and pid and claims interface 0. On either failure it exits
// the process with status 1, so a caller never gets a null handle; main releases the interface
// before closing.
libusb_device_handle* open_device(libusb_context* context, int vid, int pid) {
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, vid, pid);
    if (!handle || libusb_claim_interface(handle, 0) != 0) {
        std::fprintf(stderr, "dxx_direct: cannot open %04x:%04x\n", vid, pid);
        std::exit(1);
    }
    return handle;
}

// Reads endpoint 0x82 in 32 KiB transfers until the deadline. Each transfer waits up to 1000 ms,
// so a run can overshoot by about a second. The bytes are expected to count 0 to 250 and wrap; a
// byte that breaks the count adds one gap and resynchronises, so reading 5, 6, 9, 10 counts one
// gap, at 9.
int stream(libusb_device_handle* handle, double seconds) {
    std::vector<unsigned char> buffer(32768);
    std::uint64_t total = 0, gaps = 0;
    unsigned expected = 0;
    bool started = false;
    const auto start = clock_type::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end) {
        int got = 0;
        const int rc = libusb_bulk_transfer(handle, 0x82, buffer.data(),
                                            static_cast<int>(buffer.size()), &got, 1000);
        // A timeout is not an error here: bytes that arrived before it are still checked and
        // counted.
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
            std::fprintf(stderr, "dxx_direct: read: %s\n", libusb_error_name(rc));
            return 1;
        }
        for (int i = 0; i < got; ++i) {
            if (started && buffer[i] != expected) ++gaps;
            started = true;
            // After 250 comes (250 + 1) % 251 = 0.
            expected = (buffer[i] + 1) % 251;
        }
        total += static_cast<std::uint64_t>(got);
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    // Decimal megabytes over the measured time: 120000000 bytes in 2.0 s print MBps=60.0.
    std::printf("direct MBps=%.1f gaps=%llu\n", total / elapsed / 1e6,
                static_cast<unsigned long long>(gaps));
    return 0;
}

// Each round trip sends size bytes on endpoint 0x02, then reads 0x82 until at least size bytes are
// back, timing the send and the reads together. Any failed transfer ends the run with 1.
int echo(libusb_device_handle* handle, int count, int size) {
    std::vector<unsigned char> out(static_cast<std::size_t>(size), 'x'), in(65536);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = clock_type::now();
        int sent = 0;
        if (libusb_bulk_transfer(handle, 0x02, out.data(), size, &sent, 5000) != 0) return 1;
        // A reply can come split over several transfers, so reads repeat until the byte count
        // reaches size.
        for (int back = 0; back < size;) {
            int got = 0;
            if (libusb_bulk_transfer(handle, 0x82, in.data(), static_cast<int>(in.size()), &got,
                                     5000) != 0) {
                return 1;
            }
            back += got;
        }
        times.push_back(
            std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // Percentiles are picked from the sorted times by index: with count 200, p50 is times[100] and
    // p99 is times[198].
    std::printf("direct p50_us=%.1f p99_us=%.1f\n", times[times.size() / 2],
                times[times.size() * 99 / 100]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: dxx_direct stream VID PID SECONDS | echo VID PID COUNT SIZE\n");
        return 2;
    }
    const std::string mode = argv[1];
    // VID and PID are parsed as hexadecimal, so "1d6b" is accepted without a 0x.
    const int vid = std::stoi(argv[2], nullptr, 16), pid = std::stoi(argv[3], nullptr, 16);
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return 1;
    libusb_device_handle* handle = open_device(context, vid, pid);
    // rc stays 2 for an unknown mode, or for echo given without SIZE.
    int rc = 2;
    if (mode == "stream") rc = stream(handle, std::stod(argv[4]));
    if (mode == "echo" && argc > 5) rc = echo(handle, std::stoi(argv[4]), std::stoi(argv[5]));
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    return rc;
}
