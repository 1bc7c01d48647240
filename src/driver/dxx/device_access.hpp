#pragma once

#include <cstddef>
#include <cstdint>

// The DXX device-access layer: plain functions over plain records, integer statuses, and
// memory from malloc so that one free releases what an enumeration handed out. One source
// per platform implements it: the bridge vendor's kernel driver on Windows, libusb on Linux.
namespace kestd::driver::dxx {

// Statuses every function returns.
inline constexpr int status_ok = 0;
inline constexpr int status_failed = 1;  // a system call or the device failed
inline constexpr int status_closed = 2;  // close_device ended the call while it waited

// Access kind 0: a serial bridge whose data arrives by event (Windows) or on bulk endpoint
// 0x81 with two modem-status bytes at the head of every packet (Linux). Access kind 1: the
// device's own bulk pipes 0x82 (in) and 0x02 (out).
inline constexpr std::uint32_t access_event = 0;
inline constexpr std::uint32_t access_pipes = 1;

// One row of the table of supported devices.
struct supported_device {
    std::uint32_t access_kind;
    std::uint16_t vid;
    std::uint16_t pid;
};

inline constexpr std::size_t path_units = 256;
inline constexpr std::size_t serial_bytes = 16;

struct dxx_device_record {
    // Where the device is: the device interface path on Windows, "/dev/bus/usb/BBB/DDD" on
    // Linux; UTF-16, zero-terminated.
    char16_t path[path_units];
    // UTF-8, zero-terminated; empty when the device has none, or one that needs more than
    // 15 bytes (cutting it would name another device).
    char serial[serial_bytes];
    std::uint16_t vid;
    std::uint16_t pid;
    std::uint32_t access_kind;
};

// An open device; what it holds is the platform's own.
struct dxx_device;

// Fills `records` with a malloc'd array of `count` pointers into one malloc'd block of
// records (records[0] points at its start; free both), or leaves both alone and returns 1.
// No device present: 0 with a count of 0 and no array.
int enumerate_devices(const supported_device* table, std::size_t table_size,
                      dxx_device_record*** records, std::uint64_t* count);
int get_serial(const dxx_device_record* record, char out[serial_bytes]);
// Opens without sharing: a device in use elsewhere fails with 1.
int open_device(const dxx_device_record* record, dxx_device** device);
// Wakes a read or write in progress (it returns 2) and releases the device. The caller makes
// sure no thread is inside, or enters, a call on it once this returns; wake_device lets the
// caller wake the threads first and release later.
int close_device(dxx_device* device);
// Steps one and two of close_device alone: marks the device closing and ends every read or
// write in progress or started later with 2; the device stays valid until close_device.
int wake_device(dxx_device* device);
// Reads at least one byte and at most *count; stores in *count the number read.
int read_device(dxx_device* device, void* buffer, std::uint64_t* count);
// Writes *count bytes; stores in *count the number written.
int write_device(dxx_device* device, const void* buffer, std::uint32_t* count);

// The supported devices this build was configured with.
const supported_device* supported_devices();
std::size_t supported_device_count();

}  // namespace kestd::driver::dxx
