// The serial-port instance-ID rule: each input is the instance ID a USB serial port reports.
// The serial is the six characters after the last backslash of an ID of the maker's prefix,
// and a port enters the found devices only under a valid serial, once. An ID built from the
// prefix, a product and six characters from the input reads back to those six.
#include <string>
#include <string_view>

#include "driver/is_valid_serial.hpp"
#include "driver/serial_port/port_rule.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using kestd::fuzz::check;
namespace sp = kestd::driver::serial_port;

const std::string prefix = sp::instance_id_prefix();

std::optional<std::string> expected_serial(std::string_view id) {
    if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
    const auto slash = id.find_last_of('\\');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view after = id.substr(slash + 1);
    if (after.size() < 6) return std::nullopt;
    return std::string(after.substr(0, 6));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestd::fuzz::discard_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view id(reinterpret_cast<const char*>(data), size);
    const auto serial = sp::serial_text(id, prefix);
    check(serial == expected_serial(id), "the serial is not the six characters the rule names");

    kestd::driver::found_device_map found;
    sp::consider_port(found, id, "/dev/ttyACM0", prefix);
    sp::consider_port(found, id, "/dev/ttyACM1", prefix);
    const bool listed = serial && kestd::driver::is_valid_serial(*serial);
    check(found.size() == (listed ? 1u : 0u), "a port listed against the rule, or twice");
    if (listed) check(found.contains(*serial), "a port listed under another serial");

    if (size >= 6 && id.substr(0, 6).find('\\') == std::string_view::npos) {
        const std::string built = prefix + "&PID_D000\\" + std::string(id.substr(0, 6)) + "99";
        check(sp::serial_text(built, prefix) == std::string(id.substr(0, 6)),
              "a well-formed instance ID read back wrong");
    }
    return 0;
}
