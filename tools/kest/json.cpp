#include "kest/json.hpp"

#include "kest/device_table.hpp"

namespace kest {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not
// one (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Bounds for the second byte. The lead cases below narrow them to exclude overlong forms (E0,
    // F0), surrogates (ED) and values past U+10FFFF (F4).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size test comes first, so byte(1) and the later reads never index past the end; a lone
    // 0xE2 at the end of the text returns 0.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        std::size_t used = 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // DEL is legal in JSON but invisible on a terminal.
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if ((used = utf8_sequence(text)) != 0) {
                    out.append(text.substr(0, used));
                } else {
                    out += "\\ufffd";
                    // The failed call stored 0 in used, so it must be reset here or
                    // remove_prefix(0) would loop forever on this byte.
                    used = 1;
                }
        }
        text.remove_prefix(used);
    }
    out += '"';
    return out;
}

json_object& json_object::add(std::string_view key, std::string_view json_value) {
    // json_value is appended as is, so it must already be JSON text; add_string, add_number and
    // add_bool each produce it.
    members_ += members_.empty() ? '{' : ',';
    members_ += json_string(key);
    members_ += ':';
    members_ += json_value;
    return *this;
}

json_object& json_object::add_string(std::string_view key, std::string_view value) {
    return add(key, json_string(value));
}

json_object& json_object::add_number(std::string_view key, std::uint64_t value) {
    return add(key, std::to_string(value));
}

json_object& json_object::add_bool(std::string_view key, bool value) {
    return add(key, value ? "true" : "false");
}

json_object& json_object::add_device(const device& d) {
    return add_string("serial", d.serial)
        .add_string("address", d.address)
        .add_number("port", d.port);
}

std::string device_list_json(std::vector<device> devices) {
    // devices is taken by value, so sorting leaves the caller's list untouched.
    sort_devices(devices);
    std::string out = "[";
    for (const auto& d : devices) {
        // Only the bare "[" has length 1, so a comma precedes every object but the first, and an
        // empty list yields [].
        if (out.size() > 1) out += ',';
        out += json_object().add_device(d).text();
    }
    out += ']';
    return out;
}

}  // namespace kest
