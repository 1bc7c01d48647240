// The DXX text rules the Windows device-access layer applies to what SetupAPI reports: an
// interface path, the device's instance ID and its parent's. Each input holds the three,
// separated by line feeds; bytes stand for UTF-16 code units of the same value, and 0xFF
// followed by two bytes (little-endian) for any other unit. The serial must come from where
// the rules say, and its record text must be short, valid UTF-8 that reads back to it.
#include <optional>
#include <string>
#include <string_view>

#include "driver/dxx/device_access.hpp"
#include "driver/dxx/windows_id_rules.hpp"
#include "driver/is_valid_serial.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using kestd::fuzz::check;
namespace dxx = kestd::driver::dxx;

std::u16string units(std::string_view bytes) {
    std::u16string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b == 0xFF && i + 2 < bytes.size()) {
            out.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i + 1]) |
                                                static_cast<std::uint8_t>(bytes[i + 2]) << 8));
            i += 2;
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// UTF-8 back to UTF-16, strictly; nothing for anything malformed.
std::optional<std::u16string> utf16_of(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        const std::size_t n = lead < 0x80    ? 1
                              : lead >= 0xF0 ? 4
                              : lead >= 0xE0 ? 3
                              : lead >= 0xC0 ? 2
                                             : 0;
        if (n == 0 || lead > 0xF4 || i + n > text.size()) return std::nullopt;
        char32_t c = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<std::uint8_t>(text[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            c = c << 6 | (b & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += n;
    }
    return out;
}

bool is_hex(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The IDs found must be the four hexadecimal digits after the first tag.
void check_ids(std::u16string_view text, std::u16string_view vid_tag, std::u16string_view pid_tag,
               const std::optional<dxx::usb_ids>& ids) {
    const auto read = [&](std::u16string_view tag) -> std::optional<unsigned> {
        const auto at = text.find(tag);
        if (at == std::u16string_view::npos || at + tag.size() + 4 > text.size())
            return std::nullopt;
        unsigned value = 0;
        for (const char16_t c : text.substr(at + tag.size(), 4)) {
            if (!is_hex(c)) return std::nullopt;
            value = value * 16 + (c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10);
        }
        return value;
    };
    const auto vid = read(vid_tag), pid = read(pid_tag);
    check(ids.has_value() == (vid && pid), "IDs found where there are none, or missed");
    if (ids) check(ids->vid == *vid && ids->pid == *pid, "IDs read wrong");
}

void check_record_text(std::u16string_view serial) {
    const std::string text = dxx::serial_record_text(serial);
    if (text.empty()) return;  // not UTF-16: the record stays empty
    check(text.size() < dxx::serial_bytes, "a record serial that does not fit with its terminator");
    if (text.front() == dxx::cut_serial_mark) {
        check(!kestd::driver::is_valid_serial(text), "a cut serial that passes for one");
        return;
    }
    check(utf16_of(text) == std::u16string(serial), "a record serial that does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = kestd::fuzz::split_input(data, size, '\n');
    const std::u16string path = units(parts[0]);
    const std::u16string instance = parts.size() > 1 ? units(parts[1]) : std::u16string();
    const std::u16string parent = parts.size() > 2 ? units(parts[2]) : std::u16string();

    const auto ids = dxx::ids_in_interface_path(path);
    check_ids(path, u"vid_", u"pid_", ids);
    const auto parent_ids = dxx::ids_in_instance_id(parent);
    check_ids(parent, u"VID_", u"PID_", parent_ids);

    const dxx::usb_ids interface_ids = ids.value_or(dxx::usb_ids{0, 0});
    const auto serial = dxx::serial_for_interface(interface_ids, instance, parent);
    if (!serial) {
        // Only a further function of a device of the interface's own product is skipped.
        check(parent_ids && parent_ids->vid == interface_ids.vid &&
                  parent_ids->pid == interface_ids.pid,
              "an interface skipped that is no further function");
    } else if (!serial->empty()) {
        check(serial->find(u'\\') == std::u16string::npos, "a serial holding a backslash");
        const auto ends = [&](std::u16string_view id) { return id.ends_with(u"\\" + *serial); };
        check(ends(instance) || ends(parent), "a serial that ends neither instance ID");
    }
    check_record_text(serial.value_or(std::u16string()));
    check_record_text(path);
    return 0;
}
