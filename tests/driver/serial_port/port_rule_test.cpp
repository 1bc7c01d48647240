/*
 * Checks the serial-port rule that turns a Windows-style USB instance id into a device serial.
 * serial_text needs the exact prefix and takes six characters after the last backslash.
 * consider_port files each port under that serial in a found_device_map, and usb_instance_id
 * builds such ids from vendor, product and serial text. The cases share only the prefix constant,
 * and each builds its own map.
 */
#include "driver/serial_port/port_rule.hpp"

#include <gtest/gtest.h>

#include "driver/serial_port/weak_serial_port_driver.hpp"

namespace kestd::driver::serial_port {
namespace {

constexpr const char* prefix = "USB\\VID_CA5D";  // the rule takes the prefix; any vendor will do

TEST(SerialText, TakesSixCharactersAfterTheLastBackslash) {
    // Longer text keeps only its first six characters, and a backslash inside the tail moves the
    // start to just after the last one.
    EXPECT_EQ(serial_text("USB\\VID_CA5D&PID_0001\\AB12CD", prefix), "AB12CD");
    EXPECT_EQ(serial_text("USB\\VID_CA5D&PID_0001\\AB12CD99", prefix), "AB12CD");
    EXPECT_EQ(serial_text("USB\\VID_CA5D&PID_0001\\x\\123456", prefix), "123456");
    // Five characters, or none, are too few.
    EXPECT_EQ(serial_text("USB\\VID_CA5D&PID_0001\\AB12C", prefix), std::nullopt);
    EXPECT_EQ(serial_text("USB\\VID_CA5D&PID_0001\\", prefix), std::nullopt);
}

TEST(SerialText, PrefixMustMatchExactly) {
    // The match is case-sensitive and covers the whole prefix including the vendor digits; a
    // string shorter than the prefix fails too.
    EXPECT_EQ(serial_text("usb\\vid_CA5D&PID_0001\\AB12CD", prefix), std::nullopt);
    EXPECT_EQ(serial_text("USB\\VID_ca5d&PID_0001\\AB12CD", prefix), std::nullopt);
    EXPECT_EQ(serial_text("USB\\VID_1234&PID_0001\\AB12CD", prefix), std::nullopt);
    EXPECT_EQ(serial_text("USB\\VID_CA5", prefix), std::nullopt);
    EXPECT_EQ(serial_text("", prefix), std::nullopt);
}

TEST(ConsiderPort, KeepsTheFirstPortOfEachValidSerial) {
    found_device_map found;
    // The first port filed under AB12CD, ttyACM0, stays and ttyACM1 is dropped; "000001" is
    // refused, "ab12cd" is a key apart from "AB12CD", and the empty port is skipped, leaving two
    // entries.
    consider_port(found, "USB\\VID_CA5D&PID_0001\\AB12CD", "/dev/ttyACM0", prefix);
    consider_port(found, "USB\\VID_CA5D&PID_0002\\AB12CD", "/dev/ttyACM1", prefix);
    consider_port(found, "USB\\VID_CA5D&PID_0001\\000001", "/dev/ttyACM2", prefix);  // invalid
    consider_port(found, "USB\\VID_CA5D&PID_0001\\ab12cd", "/dev/ttyACM3", prefix);
    consider_port(found, "USB\\VID_CA5D&PID_0001\\123456", "", prefix);  // nothing to open
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at("AB12CD")->name(), "serial_port");
    EXPECT_EQ(dynamic_cast<weak_serial_port_driver&>(*found.at("AB12CD")).port(), "/dev/ttyACM0");
    EXPECT_EQ(dynamic_cast<weak_serial_port_driver&>(*found.at("ab12cd")).port(), "/dev/ttyACM3");
}

TEST(UsbInstanceId, IsWhatTheSystemWouldGiveAndNeverLetsASerialReachPastItsPlace) {
    // The vendor and product digits are upper-cased and joined in the system's instance-id form.
    EXPECT_EQ(usb_instance_id("ca5d", "0001", "AB12CD"), "USB\\VID_CA5D&PID_0001\\AB12CD");
    EXPECT_EQ(usb_instance_id("ca5d", "00ff", ""), "USB\\VID_CA5D&PID_00FF\\");
    // A backslash would make the rule take a serial from the middle of the device's string.
    const auto forged = usb_instance_id("ca5d", "0001", "AB\\123456");
    // Serial text holding a backslash is left out entirely, so the id ends at the backslash and
    // serial_text finds no six characters to take.
    EXPECT_EQ(forged, "USB\\VID_CA5D&PID_0001\\");
    EXPECT_EQ(serial_text(forged, prefix), std::nullopt);
}

TEST(InstanceIdPrefix, NamesTheBuildsVendorInUpperCase) {
    EXPECT_EQ(instance_id_prefix(), std::string("USB\\VID_") + KESTD_USB_VENDOR_ID);
    // "USB\\VID_" is eight characters, the backslash counting as one, and the four vendor digits
    // make 12.
    EXPECT_EQ(instance_id_prefix().size(), 12u);
}

}  // namespace
}  // namespace kestd::driver::serial_port
