// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <string>

#include "driver/serial_port/port_enumeration.hpp"

namespace kestd::driver::serial_port {

namespace {

// Defined here rather than taken from devpkey.h and usbiodef.h: those only declare them
// unless initguid.h came first, and then nothing links.
constexpr GUID usb_device_interface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr DEVPROPKEY device_class_key = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 9};

// Reads a property with growing buffers; gives up on any failure other than a short buffer.
template <typename Read>
bool read_wide(std::wstring& out, Read read) {
    // Each failed read stores the size it wants in `required`; a zero there after a failure leaves
    // nothing to grow the buffer to, so the read gives up.
    DWORD required = 0;
    out.clear();
    // The first try always passes an empty buffer to learn the size; four tries bound the retries
    // if the property keeps changing size between calls.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (read(out, required)) return true;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required == 0) return false;
        // `required` is taken as a count of wide characters even for reads that report bytes; such
        // a buffer ends up larger than the data, with nulls after it.
        out.resize(required);
    }
    return false;
}

// Sizes the output at two bytes per wide character plus one; e.g. L"COM3" gets a 9-byte buffer,
// the conversion writes 4 bytes and the result is "COM3". A failed conversion returns 0 and so
// gives an empty string.
std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    std::string out(wide.size() * 2 + 1, '\0');
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                      out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // Cuts at the first null, in case the converted text carried one.
    return out.substr(0, out.find('\0'));
}

}  // namespace

// Lists every present device that exposes the `usb_device_interface` interface and keeps those of
// class "Ports" as pairs of instance ID and port name, both converted with the system ANSI code
// page.
std::vector<usb_serial_port> list_usb_serial_ports() {
    std::vector<usb_serial_port> ports;
    HDEVINFO set = SetupDiGetClassDevsW(&usb_device_interface, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return ports;
    // The system requires `cbSize` to be set before `info` is passed to SetupDiEnumDeviceInfo. The
    // loop ends at the first index for which that call fails.
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        std::wstring cls, id, port;
        DEVPROPTYPE type = 0;
        // The && chain stops at the first failing read, so the instance ID and port name are read
        // only for class "Ports". Every comparison and conversion goes through c_str(), which cuts
        // at the first null, because the buffers are sized from reported lengths and keep the
        // terminator and any spare room.
        const bool ok =
            read_wide(cls,
                      [&](std::wstring& b, DWORD& need) {
                          return SetupDiGetDevicePropertyW(
                              set, &info, &device_class_key, &type,
                              reinterpret_cast<PBYTE>(b.data()),
                              static_cast<DWORD>(b.size() * sizeof(wchar_t)), &need, 0);
                      }) &&
            cls.c_str() == std::wstring(L"Ports") &&
            read_wide(id,
                      [&](std::wstring& b, DWORD& need) {
                          return SetupDiGetDeviceInstanceIdW(set, &info, b.data(),
                                                             static_cast<DWORD>(b.size()), &need);
                      }) &&
            read_wide(port, [&](std::wstring& b, DWORD& need) {
                return SetupDiGetCustomDevicePropertyW(
                    set, &info, L"PortName", 0, nullptr, reinterpret_cast<PBYTE>(b.data()),
                    static_cast<DWORD>(b.size() * sizeof(wchar_t)), &need);
            });
        // A device whose reads all succeed is added, even if its port name is empty.
        if (ok) ports.push_back({narrow(id.c_str()), narrow(port.c_str())});
    }
    // Reached after the loop on every path once the set has been created, so the list is always
    // freed.
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

}  // namespace kestd::driver::serial_port
