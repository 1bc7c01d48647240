// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "driver/dxx/device_access.hpp"
#include "driver/dxx/supported_row.hpp"
#include "driver/dxx/windows_id_rules.hpp"

namespace kestd::driver::dxx {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "paths go to CreateFileW as they are");

struct dxx_device {
    dxx_device_record record;
    HANDLE handle;
    HANDLE event;  // access kind 0: signalled by the driver when data arrives, and by wake_device
    std::uint64_t read_size;  // access kind 1: what the driver was last told to read
    std::atomic<std::uint8_t> closing;
    // Read and write calls in progress, and the threads making them (for CancelSynchronousIo),
    // so that wake_device can end every one of them.
    std::atomic<int> calls;
    std::atomic<HANDLE> reader;
    std::atomic<HANDLE> writer;
};

namespace {

// The device interface classes the bridge drivers register, searched in this order.
constexpr GUID interface_classes[] = {
    {0x219D0508, 0x57A8, 0x4FF5, {0x97, 0xA1, 0xBD, 0x86, 0x58, 0x7C, 0x6C, 0x7E}},
    {0xD1E8FE6A, 0xAB75, 0x4D9E, {0x97, 0xD2, 0x06, 0xFA, 0x22, 0xC7, 0x73, 0x6C}},
    {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}},  // HID
};

// Defined here so the build does not depend on which keys a toolchain's devpkey.h carries.
constexpr DEVPROPKEY instance_id_key = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
constexpr DEVPROPKEY parent_key = {
    {0x4340A6C5, 0x93FA, 0x4706, {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}}, 8};

// The bridge driver's requests, device type 0x22.
constexpr DWORD event_request = 0x22208C;
constexpr DWORD queue_status_request = 0x22216C;
constexpr DWORD pipe_read_request = 0x22220A;
constexpr DWORD pipe_write_request = 0x22220D;
constexpr DWORD read_size_request = 0x22221C;
constexpr DWORD pipe_preparation_request = 0x22227C;
constexpr DWORD pipe_abort_request = 0x222298;

constexpr std::uint8_t pipe_in = 0x82;
constexpr std::uint8_t pipe_out = 0x02;

struct event_request_input {
    std::uint32_t tag;  // the low 32 bits of the dxx_device address
    std::uint32_t one;
    std::uint64_t event;
};
static_assert(sizeof(event_request_input) == 16);

struct read_size_input {
    std::uint32_t zero;
    std::uint32_t size;
    std::uint32_t pipe;
};
static_assert(sizeof(read_size_input) == 12);

struct pipe_preparation_input {
    std::uint32_t value;
    std::uint8_t pipe;
    std::uint8_t zero[3];
};
static_assert(sizeof(pipe_preparation_input) == 8);

constexpr std::size_t detail_bytes = 512;
constexpr std::size_t id_units = 256;  // a 512-byte property buffer

bool uses_pipes(const dxx_device_record& record) { return record.access_kind == access_pipes; }

// One overlapped request on a kind-1 handle, with the manual-reset event it completes on.
class overlapped_request {
public:
    overlapped_request() : overlapped_{} {
        overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~overlapped_request() {
        if (overlapped_.hEvent != nullptr) CloseHandle(overlapped_.hEvent);
    }
    overlapped_request(const overlapped_request&) = delete;
    overlapped_request& operator=(const overlapped_request&) = delete;

    bool ready() const { return overlapped_.hEvent != nullptr; }
    OVERLAPPED* get() { return &overlapped_; }
    // Waits for the request; false with the last error set when it failed.
    bool finish(HANDLE handle, DWORD& transferred) {
        return GetOverlappedResult(handle, &overlapped_, &transferred, TRUE) != FALSE;
    }

private:
    OVERLAPPED overlapped_;
};

// A request without output, waited for: the handle is overlapped, so there is no plain
// synchronous call.
bool control(HANDLE handle, DWORD code, const void* input, DWORD input_size) {
    overlapped_request request;
    if (!request.ready()) return false;
    DWORD transferred = 0;
    if (DeviceIoControl(handle, code, const_cast<void*>(input), input_size, nullptr, 0, nullptr,
                        request.get())) {
        return true;
    }
    return GetLastError() == ERROR_IO_PENDING && request.finish(handle, transferred);
}

bool prepare_pipe(HANDLE handle, std::uint8_t pipe) {
    const pipe_preparation_input input{0, pipe, {0, 0, 0}};
    return control(handle, pipe_preparation_request, &input, sizeof input);
}

bool abort_pipe(HANDLE handle, std::uint8_t pipe) {
    return control(handle, pipe_abort_request, &pipe, sizeof pipe);
}

// A pending transfer ends as 2 when the abort that ended it came from wake_device.
int pending_result(dxx_device* device, overlapped_request& request, DWORD& transferred) {
    if (request.finish(device->handle, transferred)) return status_ok;
    return GetLastError() == ERROR_OPERATION_ABORTED && device->closing ? status_closed
                                                                        : status_failed;
}

// wake_device may have aborted the pipes before this request reached the driver, and then
// nothing would end it.
int cancel_if_closing(dxx_device* device, overlapped_request& request) {
    if (!device->closing) return status_ok;
    CancelIoEx(device->handle, request.get());
    DWORD transferred = 0;
    request.finish(device->handle, transferred);
    return status_closed;
}

// Reads a string property into `out`; the view stops at its terminator.
bool read_id(HDEVINFO set, SP_DEVINFO_DATA& info, const DEVPROPKEY& key, char16_t (&out)[id_units],
             std::u16string_view& id) {
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &info, &key, &type, reinterpret_cast<PBYTE>(out),
                                   sizeof out, nullptr, 0) ||
        type != DEVPROP_TYPE_STRING) {
        return false;
    }
    id = std::u16string_view(out, std::find(out, out + id_units, u'\0') - out);
    return true;
}


// The records found so far, in one block that grows by realloc.
struct record_block {
    dxx_device_record* records = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;

    dxx_device_record* add() {
        if (size == capacity) {
            const std::size_t grown = capacity == 0 ? 4 : capacity * 2;
            void* moved = std::realloc(records, grown * sizeof(dxx_device_record));
            if (moved == nullptr) return nullptr;
            records = static_cast<dxx_device_record*>(moved);
            capacity = grown;
        }
        return &records[size++];
    }
};

enum class outcome { added, skipped, failed };

outcome consider_interface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& device_interface,
                           const supported_device* table, std::size_t table_size,
                           record_block& found) {
    union {
        SP_DEVICE_INTERFACE_DETAIL_DATA_W data;
        unsigned char bytes[detail_bytes];
    } detail;
    detail.data.cbSize = sizeof detail.data;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &device_interface, &detail.data, sizeof detail,
                                          nullptr, &info)) {
        return outcome::failed;
    }
    const wchar_t* path = detail.data.DevicePath;
    const std::size_t path_room =
        (sizeof detail - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
    const std::size_t path_length = std::find(path, path + path_room, L'\0') - path;
    // A path cut to fit the record would open nothing, or another device.
    if (path_length >= path_units) return outcome::skipped;
    dxx_device_record record{};
    std::memcpy(record.path, path, path_length * sizeof(char16_t));
    const std::u16string_view path_text(record.path, path_length);

    const auto ids = ids_in_interface_path(path_text);
    if (!ids) return outcome::skipped;
    const supported_device* row = find_row(table, table_size, ids->vid, ids->pid);
    if (row == nullptr) return outcome::skipped;

    char16_t instance_buffer[id_units];
    char16_t parent_buffer[id_units];
    std::u16string_view instance_id, parent_id;
    if (!read_id(set, info, instance_id_key, instance_buffer, instance_id) ||
        !read_id(set, info, parent_key, parent_buffer, parent_id)) {
        return outcome::skipped;
    }
    const auto serial = serial_for_interface(*ids, instance_id, parent_id);
    if (!serial) return outcome::skipped;

    record.vid = ids->vid;
    record.pid = ids->pid;
    record.access_kind = row->access_kind;
    const std::string serial_text = serial_record_text(*serial);
    std::memcpy(record.serial, serial_text.data(), serial_text.size());

    dxx_device_record* slot = found.add();
    if (slot == nullptr) return outcome::failed;
    *slot = record;
    return outcome::added;
}

// Walks every interface of every class; false on any failure but running out of interfaces.
bool collect(HDEVINFO set, const supported_device* table, std::size_t table_size,
             record_block& found) {
    for (const GUID& interface_class : interface_classes) {
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA device_interface{};
            device_interface.cbSize = sizeof device_interface;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, index,
                                             &device_interface)) {
                if (GetLastError() != ERROR_NO_MORE_ITEMS) return false;
                break;
            }
            if (consider_interface(set, device_interface, table, table_size, found) ==
                outcome::failed) {
                return false;
            }
        }
    }
    return true;
}

void release(dxx_device* device) {
    for (HANDLE thread : {device->reader.load(), device->writer.load()}) {
        if (thread != nullptr) CloseHandle(thread);
    }
    device->~dxx_device();
    std::free(device);
}

// Counts a read or write as in progress for its whole length, and names its thread once.
class call_scope {
public:
    call_scope(dxx_device* device, std::atomic<HANDLE>& thread) : device_(device) {
        ++device_->calls;
        if (thread.load() != nullptr) return;
        HANDLE own = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &own,
                            THREAD_TERMINATE, FALSE, 0)) {
            HANDLE none = nullptr;
            if (!thread.compare_exchange_strong(none, own)) CloseHandle(own);
        }
    }
    ~call_scope() { --device_->calls; }
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;

private:
    dxx_device* device_;
};

}  // namespace

int enumerate_devices(const supported_device* table, std::size_t table_size,
                      dxx_device_record*** records, std::uint64_t* count) {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return status_failed;
    record_block found;
    const bool collected = collect(set, table, table_size, found);
    SetupDiDestroyDeviceInfoList(set);
    if (!collected) {
        std::free(found.records);
        return status_failed;
    }
    if (found.size == 0) {
        std::free(found.records);
        *records = nullptr;
        *count = 0;
        return status_ok;
    }
    auto** pointers =
        static_cast<dxx_device_record**>(std::malloc(found.size * sizeof(dxx_device_record*)));
    if (pointers == nullptr) {
        std::free(found.records);
        return status_failed;
    }
    // Only now: every realloc before could have moved the block.
    for (std::size_t i = 0; i < found.size; ++i) pointers[i] = &found.records[i];
    *records = pointers;
    *count = found.size;
    return status_ok;
}


int open_device(const dxx_device_record* record, dxx_device** device) {
    const bool pipes = uses_pipes(*record);
    HANDLE handle = CreateFileW(
        reinterpret_cast<const wchar_t*>(record->path), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
        OPEN_EXISTING, pipes ? FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_NORMAL,
        nullptr);
    if (handle == INVALID_HANDLE_VALUE) return status_failed;
    void* memory = std::malloc(sizeof(dxx_device));
    if (memory == nullptr) {
        CloseHandle(handle);
        return status_failed;
    }
    auto* opened =
        new (memory) dxx_device{*record, handle, nullptr, 0, {0}, {0}, {nullptr}, {nullptr}};

    if (pipes) {
        if (!prepare_pipe(handle, pipe_out) || !prepare_pipe(handle, pipe_in)) {
            CloseHandle(handle);
            release(opened);
            return status_failed;
        }
    } else {
        opened->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        event_request_input input{
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(opened)), 1,
            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(opened->event))};
        DWORD returned = 0;
        if (opened->event == nullptr ||
            !DeviceIoControl(handle, event_request, &input, sizeof input, nullptr, 0, &returned,
                             nullptr)) {
            if (opened->event != nullptr) CloseHandle(opened->event);
            CloseHandle(handle);
            release(opened);
            return status_failed;
        }
    }
    *device = opened;
    return status_ok;
}

int wake_device(dxx_device* device) {
    device->closing = 1;
    const bool pipes = uses_pipes(device->record);
    if (pipes) {
        // Each pipe whatever became of the other: a transfer left running blocks its thread.
        abort_pipe(device->handle, pipe_in);
        abort_pipe(device->handle, pipe_out);
    } else {
        SetEvent(device->event);
    }
    // A kind-0 write is synchronous with no time-out, and a request may reach the driver just
    // after the aborts: cancel, and wake, until no call is left inside.
    while (device->calls > 0) {
        CancelIoEx(device->handle, nullptr);
        for (HANDLE thread : {device->reader.load(), device->writer.load()}) {
            if (thread != nullptr) CancelSynchronousIo(thread);
        }
        if (!pipes) SetEvent(device->event);
        Sleep(10);
    }
    return status_ok;
}

int close_device(dxx_device* device) {
    if (!device->closing) wake_device(device);
    if (!uses_pipes(device->record)) CloseHandle(device->event);
    CloseHandle(device->handle);
    release(device);
    return status_ok;
}

int read_device(dxx_device* device, void* buffer, std::uint64_t* count) {
    const call_scope inside(device, device->reader);
    if (device->closing) return status_closed;
    if (!uses_pipes(device->record)) {
        std::uint32_t waiting = 0;
        while (waiting == 0) {
            if (WaitForSingleObject(device->event, INFINITE) != WAIT_OBJECT_0) {
                return status_failed;
            }
            if (device->closing) return status_closed;
            DWORD returned = 0;
            if (!DeviceIoControl(device->handle, queue_status_request, &waiting, sizeof waiting,
                                 &waiting, sizeof waiting, &returned, nullptr)) {
                return status_failed;
            }
        }
        DWORD read = 0;
        if (!ReadFile(device->handle, buffer,
                      static_cast<DWORD>(std::min<std::uint64_t>(waiting, *count)), &read,
                      nullptr)) {
            return status_failed;
        }
        // The driver signals arrivals, not what is left: without this, bytes beyond the
        // caller's buffer would wait for the device's next data.
        if (read < waiting) SetEvent(device->event);
        *count = read;
        return status_ok;
    }

    // A request names its size in 32 bits; reading less than asked is allowed.
    const auto size = static_cast<DWORD>(std::min<std::uint64_t>(*count, MAXDWORD));
    if (size != device->read_size) {
        const read_size_input input{0, size, pipe_in};
        if (!control(device->handle, read_size_request, &input, sizeof input)) {
            return status_failed;
        }
        device->read_size = size;
    }
    overlapped_request request;
    if (!request.ready()) return status_failed;
    std::uint8_t pipe = pipe_in;
    if (!DeviceIoControl(device->handle, pipe_read_request, &pipe, sizeof pipe, buffer, size,
                         nullptr, request.get())) {
        if (GetLastError() != ERROR_IO_PENDING) return status_failed;
        if (cancel_if_closing(device, request) == status_closed) return status_closed;
    }
    DWORD transferred = 0;
    const int status = pending_result(device, request, transferred);
    if (status == status_ok) *count = transferred;
    return status;
}

int write_device(dxx_device* device, const void* buffer, std::uint32_t* count) {
    const call_scope inside(device, device->writer);
    if (device->closing) return status_closed;
    if (!uses_pipes(device->record)) {
        DWORD written = 0;
        if (!WriteFile(device->handle, buffer, *count, &written, nullptr)) return status_failed;
        *count = written;
        return status_ok;
    }

    overlapped_request request;
    if (!request.ready()) return status_failed;
    std::uint8_t pipe = pipe_out;
    if (DeviceIoControl(device->handle, pipe_write_request, &pipe, sizeof pipe,
                        const_cast<void*>(buffer), *count, nullptr, request.get())) {
        return status_ok;
    }
    if (GetLastError() != ERROR_IO_PENDING) return status_failed;
    if (cancel_if_closing(device, request) == status_closed) return status_closed;
    DWORD transferred = 0;
    const int status = pending_result(device, request, transferred);
    if (status == status_ok) *count = transferred;
    return status;
}

}  // namespace kestd::driver::dxx
