#include "whole_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>

namespace kest::sim {

whole_lines::int_type whole_lines::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    put(&ch, 1);
    return c;
}

std::streamsize whole_lines::xsputn(const char* text, std::streamsize size) {
    put(text, static_cast<std::size_t>(size));
    return size;
}

void whole_lines::put(const char* text, std::size_t size) {
    // Each thread assembles its own lines, so no lock is needed and none is mixed.
    thread_local std::map<const whole_lines*, std::string> pending;
    std::string& line = pending[this];
    line.append(text, size);
    const auto end = line.rfind('\n');
    if (end == std::string::npos) return;
    const std::size_t whole = end + 1;
    for (std::size_t done = 0; done < whole;) {
        const ssize_t n = ::write(fd_, line.data() + done, whole - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // nobody reads any more: what is left is dropped, as with stdio
        }
    }
    line.erase(0, whole);
}

}  // namespace kest::sim
