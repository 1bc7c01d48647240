/*
 * Escapes text byte by byte for the log: backslash, newline, carriage return and tab get
 * two-character escapes, other control and non-ASCII bytes become \x and two hex digits, and
 * printable_word escapes spaces as well.
 */
#include "common/printable.hpp"

namespace kestd {

namespace {

std::string escaped(std::string_view text, bool blank) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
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
                // Byte 0xc3 becomes \xc3, DEL (0x7f) becomes \x7f, and a space under
                // printable_word becomes \x20.
                if (c < 0x20 || c >= 0x7f || (blank && c == ' ')) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace

std::string printable(std::string_view text) { return escaped(text, false); }

std::string printable_word(std::string_view text) { return escaped(text, true); }

}  // namespace kestd
