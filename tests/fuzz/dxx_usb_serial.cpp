// The serial number as the Linux device-access layer reads it from a device: string
// descriptor 0 for the language, then the serial number's string descriptor, both bytes the
// device chose. The first input byte says how many of the rest are descriptor 0. The serial
// must be the descriptor's UTF-16 text within its stated length, in the record's form; and a
// well-formed descriptor built from the input must read back the same way.
#include <algorithm>
#include <span>
#include <string>

#include "driver/dxx/device_access.hpp"
#include "driver/dxx/usb_serial_descriptor.hpp"
#include "driver/dxx/windows_id_rules.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using kestd::fuzz::check;
namespace dxx = kestd::driver::dxx;

// The code units a descriptor's bytes hold: little-endian UTF-16 after the two-byte header,
// up to its stated length.
std::u16string text_of(std::span<const std::uint8_t> d) {
    std::u16string text;
    const std::size_t end = std::min<std::size_t>(d.size(), d[0]);
    for (std::size_t i = 2; i + 2 <= end; i += 2)
        text.push_back(static_cast<char16_t>(d[i] | d[i + 1] << 8));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t split = std::min<std::size_t>(data[0], size - 1);
    // Copies of exactly the bytes "read", so a read past either end is caught.
    const std::vector<std::uint8_t> languages(data + 1, data + 1 + split);
    const std::vector<std::uint8_t> descriptor(data + 1 + split, data + size);

    const auto language = dxx::first_language(languages);
    if (language) {
        check(languages.size() >= 4 && languages[1] == 3, "a language from no string descriptor");
        check(languages[0] >= 4, "a language from beyond the descriptor's stated length");
        check(*language == (languages[2] | languages[3] << 8), "the first language read wrong");
    }

    const std::string serial = dxx::serial_from_descriptor(descriptor);
    check(serial.size() < dxx::serial_bytes, "a serial that does not fit the record");
    if (descriptor.size() >= 2 && descriptor[1] == 3) {
        check(serial == dxx::serial_record_text(text_of(descriptor)),
              "the serial is not the descriptor's text");
    } else {
        check(serial.empty(), "a serial from bytes that are no string descriptor");
    }

    // The rest of the input as the text of a well-formed descriptor.
    std::vector<std::uint8_t> built = {0, 3};
    built.insert(built.end(), descriptor.begin(),
                 descriptor.begin() + static_cast<long>(std::min<std::size_t>(
                                          descriptor.size() & ~std::size_t{1}, 252)));
    built[0] = static_cast<std::uint8_t>(built.size());
    std::u16string text;
    for (std::size_t i = 2; i < built.size(); i += 2)
        text.push_back(static_cast<char16_t>(built[i] | built[i + 1] << 8));
    check(dxx::serial_from_descriptor(built) == dxx::serial_record_text(text),
          "a well-formed descriptor read back wrong");
    return 0;
}
