// How the kest client reads what comes back from kestd: the landing's device list, a
// device's open reply, and any reply text it prints as JSON. A device list that parses must
// print and parse again to the same devices; JSON output must be valid JSON whose strings
// read back to the reply text (with U+FFFD for bytes that are not UTF-8).
#include <optional>
#include <string>
#include <string_view>

#include "libkest/device_client.hpp"
#include "libkest/device_list.hpp"
#include "kest/device_table.hpp"
#include "kest/json.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using kestd::fuzz::check;

// Chooses 1 to 4 bytes by range. Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9. The json_reader passes at most 0xFFFF here and never a surrogate.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code point of the UTF-8 sequence at the start of `s` and its length, by the table of
// well-formed byte sequences; nothing when it is not one.
std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // Reads s[0], so the view must not be empty; with_replacements calls this only while its text
    // is not empty.
    const std::uint8_t lead = b(0);
    if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
    std::size_t n = 0;
    char32_t c = 0;
    // 0xC0, 0xC1 and 0xF5 to 0xFF start no well-formed sequence, and stray continuation bytes 0x80
    // to 0xBF fall through to nullopt as well.
    if (lead >= 0xC2 && lead <= 0xDF)
        n = 2, c = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
        n = 3, c = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4)
        n = 4, c = lead & 0x07;
    else
        return std::nullopt;
    // A sequence cut short at the end is refused, so only its lead byte is replaced and the bytes
    // after it are tried again one by one.
    if (s.size() < n) return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return std::nullopt;
        c = c << 6 | (b(i) & 0x3F);
    }
    // Indexed by length, this gives the smallest code point each length may encode. Example: E0 80
    // 80 decodes to 0, which is below 0x800, so it is refused as overlong.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return std::pair{c, n};
}

// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string with_replacements(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const auto cp = next_code_point(s);
        if (cp) {
            out.append(s.substr(0, cp->second));
            s.remove_prefix(cp->second);
        } else {
            // Example: "A\xFFB" becomes "A", U+FFFD, "B"; well-formed multibyte sequences are
            // copied byte for byte.
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
        }
    }
    return out;
}

// A minimal JSON reader: enough for strings, numbers, arrays and objects, strictly.
class json_reader {
public:
    explicit json_reader(std::string_view text) : s_(text) {}

    // Decodes one string literal starting at pos_ and leaves pos_ just past the closing quote; any
    // malformation returns nullopt.
    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string out;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return out;
            // JSON forbids raw control characters inside strings, so an unescaped byte below 0x20
            // fails the read.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            switch (const char e = s_[pos_++]) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    if (pos_ + 4 > s_.size()) return std::nullopt;
                    char32_t c32 = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = s_[pos_++];
                        const int d = h >= '0' && h <= '9'   ? h - '0'
                                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                             : -1;
                        if (d < 0) return std::nullopt;
                        c32 = c32 << 4 | static_cast<char32_t>(d);
                    }
                    // Surrogate pairs are not combined: any escape from D800 to DFFF fails the
                    // read, so only escapes of non-surrogate code points in the BMP pass.
                    if (c32 >= 0xD800 && c32 <= 0xDFFF) return std::nullopt;  // never written
                    append_utf8(out, c32);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Accepts a string, an array, an object or a non-negative integer, with no whitespace, sign,
    // fraction or literal words. Example: "0" and "10" pass; for "01" the digit scan ends at pos_
    // = 2, s_[start] is '0' and pos_ is not start + 1, so it fails.
    bool value() {
        if (peek('"')) return string().has_value();
        if (peek('[')) return list('[', ']', [this] { return value(); });
        if (peek('{')) return list('{', '}', [this] { return string() && eat(':') && value(); });
        const std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ > start && (s_[start] != '0' || pos_ == start + 1);
    }

    bool at_end() const { return pos_ == s_.size(); }

private:
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool eat(char c) { return peek(c) && (++pos_, true); }
    template <typename F>
    bool list(char open, char close, F element) {
        // The caller has already seen the opening character through peek, so this only steps past
        // it.
        eat(open);
        if (eat(close)) return true;
        do {
            if (!element()) return false;
        } while (eat(','));
        return eat(close);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

bool valid_json(std::string_view text) {
    json_reader r(text);
    // The whole text must be exactly one value, with no bytes left after it.
    return r.value() && r.at_end();
}

void device_list(std::string_view reply) {
    std::vector<kest::device_entry> devices;
    try {
        // Replies the parser refuses with runtime_error are not findings; only accepted lists are
        // checked further.
        devices = kest::parse_device_list(reply);
    } catch (const std::runtime_error&) {
        return;
    }
    std::string again;
    for (const auto& d : devices) {
        // A space or newline inside a serial would change how the rebuilt line splits when it is
        // read again.
        check(!d.serial.empty() && d.serial.find_first_of(" \n") == std::string::npos,
              "a listed serial that is empty or holds a separator");
        check(d.rpc.port() != 0, "a listed device without a port");
        if (!again.empty()) again += '\n';
        // Rebuilds each entry as "serial address port" and joins the entries with newlines, the
        // layout the parser accepts.
        again += d.serial + ' ' + d.rpc.address().to_string() + ' ' + std::to_string(d.rpc.port());
    }
    check(kest::parse_device_list(again) == devices, "a device list does not read back");

    // A list compared with itself must show no change, and a list compared with an empty list must
    // show no arrivals.
    const auto same = kest::compare_device_lists(devices, devices);
    check(same.departed.empty() && same.arrived.empty(), "a list differs from itself");
    const auto gone = kest::compare_device_lists(devices, {});
    check(gone.arrived.empty() && gone.departed.size() <= devices.size(),
          "an emptied list gained devices");
    // As the kest tool prints them: through the library's own device type.
    std::vector<kest::device> listed;
    for (const auto& d : devices) {
        listed.push_back({d.serial, d.rpc.address().to_string(), d.rpc.port()});
    }
    check(valid_json(kest::device_list_json(listed)), "the device list's JSON is not JSON");
    const std::string table = kest::device_table(listed);
    // Counts newline characters: there must be one more than there are devices, so a field that
    // wrote an extra line break shows up here.
    check(static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')) ==
              devices.size() + 1,
          "the device table has not one row per device");
}

void open_reply(std::string_view reply) {
    try {
        // Three outcomes are allowed: a listener with a port, nullopt only for the exact reply
        // "0", or client_error of kind bad_reply. Any other exception leaves the fuzz entry point
        // and ends the run.
        const auto listener = kest::parse_open_reply(reply);
        if (!listener)
            check(reply == "0", "a refusal read from another reply");
        else
            check(listener->port() != 0, "a listener without a port");
    } catch (const kest::client_error& e) {
        check(e.kind() == kest::failure::bad_reply, "an open reply refused for another reason");
    }
}

void json_text(std::string_view reply) {
    const std::string json = kest::json_string(reply);
    json_reader r(json);
    const auto back = r.string();
    check(back && r.at_end(), "a JSON string that is not one");
    // The encoder must write any byte sequence as one JSON string whose decoded text equals the
    // reply, with U+FFFD in place of each byte that starts no well-formed sequence.
    check(*back == with_replacements(reply), "a JSON string that does not read back to the text");
    check(valid_json(
              kest::json_object().add_string(reply, reply).add_number("n", reply.size()).text()),
          "a JSON object that is not JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    device_list(reply);
    open_reply(reply);
    json_text(reply);
    return 0;
}
