// The serial-number rule, against the rule in words: visible ASCII only; an all-digit
// serial is valid when, as a decimal number, it lies in 50,000 to 89,999 or 120,000 to
// 199,999 (leading zeros do not matter); any other serial is valid when its leading base-36
// part, leading zeros dropped, has five characters starting with a letter, or six.
#include "driver/is_valid_serial.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"

namespace {

bool alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool in_words(std::string_view s) {
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7F; })) return false;
    const auto significant = [](std::string_view part) {
        return part.substr(std::min(part.find_first_not_of('0'), part.size()));
    };
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) {
        const std::string_view digits = significant(s);
        // Same length compares as numbers.
        const auto between = [&](std::string_view low, std::string_view high) {
            return digits.size() == low.size() && digits >= low && digits <= high;
        };
        return between("50000", "89999") || between("120000", "199999");
    }
    const std::size_t lead = std::find_if_not(s.begin(), s.end(), alphanumeric) - s.begin();
    if (lead == 0) return false;
    const std::string_view part = significant(s.substr(0, lead));
    return (part.size() == 5 && std::isalpha(static_cast<unsigned char>(part[0]))) ||
           part.size() == 6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string serial(reinterpret_cast<const char*>(data), size);
    if (kestd::driver::is_valid_serial(serial) != in_words(serial)) {
        kestd::fuzz::fail("is_valid_serial disagrees with the rule for '" + serial + "'");
    }
    return 0;
}
