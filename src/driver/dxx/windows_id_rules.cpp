#include "driver/dxx/windows_id_rules.hpp"

#include <algorithm>

#include "driver/dxx/device_access.hpp"

namespace kestd::driver::dxx {

namespace {

std::optional<unsigned> hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return std::nullopt;
}

// Exactly four digits: reading fewer, or stopping at the first non-digit, could take one
// product for another.
std::optional<std::uint16_t> four_hex_after(std::u16string_view text, std::u16string_view tag) {
    const auto at = text.find(tag);
    if (at == std::u16string_view::npos || text.size() - at - tag.size() < 4) return std::nullopt;
    unsigned value = 0;
    for (const char16_t c : text.substr(at + tag.size(), 4)) {
        const auto digit = hex_digit(c);
        if (!digit) return std::nullopt;
        value = value * 16 + *digit;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<usb_ids> ids_after(std::u16string_view text, std::u16string_view vid_tag,
                                 std::u16string_view pid_tag) {
    const auto vid = four_hex_after(text, vid_tag);
    const auto pid = four_hex_after(text, pid_tag);
    if (!vid || !pid) return std::nullopt;
    return usb_ids{*vid, *pid};
}

// Empty when there is no backslash: an empty serial is refused later, with a warning.
std::u16string after_last_backslash(std::u16string_view id) {
    const auto at = id.rfind(u'\\');
    if (at == std::u16string_view::npos) return {};
    return std::u16string(id.substr(at + 1));
}

// The function number after the last '&' is hexadecimal; text that is not (or nothing at all)
// counts as some other function, so an ID we cannot read never yields a second device.
bool is_first_function(std::u16string_view number) {
    return !number.empty() &&
           std::all_of(number.begin(), number.end(), [](char16_t c) { return c == u'0'; });
}

}  // namespace

std::optional<usb_ids> ids_in_interface_path(std::u16string_view path) {
    return ids_after(path, u"vid_", u"pid_");
}

std::optional<usb_ids> ids_in_instance_id(std::u16string_view instance_id) {
    return ids_after(instance_id, u"VID_", u"PID_");
}

std::optional<std::u16string> serial_for_interface(const usb_ids& interface_ids,
                                                   std::u16string_view instance_id,
                                                   std::u16string_view parent_id) {
    const auto parent = ids_in_instance_id(parent_id);
    if (!parent || parent->vid != interface_ids.vid || parent->pid != interface_ids.pid) {
        return after_last_backslash(instance_id);
    }
    // A function of a composite device: the serial number belongs to the parent, and each
    // function would otherwise list the same device again.
    const auto amp = instance_id.rfind(u'&');
    if (amp == std::u16string_view::npos || !is_first_function(instance_id.substr(amp + 1))) {
        return std::nullopt;
    }
    if (parent_id.find(u'\\') == std::u16string_view::npos)
        return after_last_backslash(instance_id);
    return after_last_backslash(parent_id);
}

std::string serial_record_text(std::u16string_view serial) {
    std::string out;
    for (std::size_t i = 0; i < serial.size(); ++i) {
        char32_t c = serial[i];
        if (c >= 0xDC00 && c <= 0xDFFF) return {};
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == serial.size() || serial[i + 1] < 0xDC00 || serial[i + 1] > 0xDFFF) {
                return {};
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (serial[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // A cut serial could name another device: marked, it names none, but the log can show it.
    if (out.size() >= serial_bytes) return cut_serial_mark + out.substr(0, serial_bytes - 2);
    return out;
}

}  // namespace kestd::driver::dxx
