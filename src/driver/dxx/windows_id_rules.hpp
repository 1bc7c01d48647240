#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How the Windows device-access layer reads its device interface paths and instance IDs.
// Pure text rules, so they are compiled and tested on every platform.
namespace kestd::driver::dxx {

struct usb_ids {
    std::uint16_t vid;
    std::uint16_t pid;
};

// "vid_" and "pid_" (lower case, as interface paths spell them) each followed by four
// hexadecimal digits; nothing when either is missing or not followed by four digits.
std::optional<usb_ids> ids_in_interface_path(std::u16string_view path);
// The same for "VID_" and "PID_" in an instance ID.
std::optional<usb_ids> ids_in_instance_id(std::u16string_view instance_id);

// The serial number of the interface whose device has `instance_id` and whose parent has
// `parent_id`, given the IDs read from the interface path; nothing when the interface is
// not the first function of its device and must be skipped.
std::optional<std::u16string> serial_for_interface(const usb_ids& interface_ids,
                                                   std::u16string_view instance_id,
                                                   std::u16string_view parent_id);

// What goes into the record's 16 serial bytes ahead of the terminator: `serial` in UTF-8;
// empty when `serial` is not valid UTF-16; when its UTF-8 needs more than 15 bytes,
// cut_serial_mark and the first 14 of them (cut, it might name another device).
std::string serial_record_text(std::u16string_view serial);

// Starts a record serial that holds only the start of a longer one: never a valid serial (it
// is no base-36 digit), and the log shows it as cut.
inline constexpr char cut_serial_mark = '\x01';

}  // namespace kestd::driver::dxx
