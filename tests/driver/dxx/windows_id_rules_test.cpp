/*
 * Checks how Windows-style USB ids and serials are read, by calling the functions under test
 * directly. Interface paths are read with lower-case tags and instance ids with upper-case tags.
 * The cases cover which serial a function of a composite device reports, and how a UTF-16 serial
 * becomes at most fifteen UTF-8 bytes, led by 0x01 when cut. A second group builds USB string
 * descriptors by hand and checks first_language and serial_from_descriptor against them, including
 * stated lengths that disagree with the bytes read. No state is shared beyond the constants
 * product and parent.
 */
#include "driver/dxx/windows_id_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "driver/dxx/usb_serial_descriptor.hpp"

namespace kestd::driver::dxx {
namespace {

// The ids passed as the product to every serial_for_interface case; the tests below show that a
// parent id counts as this product only when both its vendor and product ids match these.
constexpr usb_ids product{0xCA5D, 0xD100};
// A parent instance id carrying the product's ids; "A12345", the text after its last backslash, is
// what its first function is expected to report.
constexpr std::u16string_view parent = u"USB\\VID_CA5D&PID_D100\\A12345";

// A nullopt result makes this false, so each EXPECT_TRUE using it also checks that the ids were
// read at all.
bool same(const std::optional<usb_ids>& ids, std::uint16_t vid, std::uint16_t pid) {
    return ids && ids->vid == vid && ids->pid == pid;
}

TEST(WindowsIdRules, ReadsLowerCaseIdsFromAnInterfacePath) {
    // Interface paths use lower-case "vid_" and "pid_" tags with four hex digits each; the
    // trailing interface GUID plays no part in the result.
    EXPECT_TRUE(
        same(ids_in_interface_path(
                 u"\\\\?\\usb#vid_ca5d&pid_d100#ABC123#{219d0508-57a8-4ff5-97a1-bd86587c6c7e}"),
             0xCA5D, 0xD100));
    // HID paths carry more after the ids; the digits themselves may be in either case.
    EXPECT_TRUE(same(ids_in_interface_path(u"\\\\?\\hid#vid_CA5D&pid_00aF&mi_00#7&1a2b&0&0000"),
                     0xCA5D, 0x00AF));
}

TEST(WindowsIdRules, RefusesInterfacePathsWithoutFourHexDigitsAfterEachTag) {
    // Each line breaks one rule in turn: upper-case tags, a mixed-case pair, a missing pid tag, a
    // non-hex digit, three digits before '&', three digits before the end, and an empty path.
    EXPECT_FALSE(ids_in_interface_path(u"\\\\?\\usb#VID_CA5D&PID_D100#ABC123"));
    EXPECT_FALSE(ids_in_interface_path(u"\\\\?\\usb#vid_ca5d&PID_D100#ABC123"));
    EXPECT_FALSE(ids_in_interface_path(u"\\\\?\\usb#vid_ca5d#ABC123"));
    EXPECT_FALSE(ids_in_interface_path(u"\\\\?\\usb#vid_ca5g&pid_d100#ABC123"));
    EXPECT_FALSE(ids_in_interface_path(u"\\\\?\\usb#vid_ca5&pid_d100#ABC123"));
    EXPECT_FALSE(ids_in_interface_path(u"\\\\?\\usb#vid_ca5d&pid_d10"));
    EXPECT_FALSE(ids_in_interface_path(u""));
}

TEST(WindowsIdRules, OnlyTheFirstTagOfEachKindCounts) {
    // A later, readable "vid_" must not rescue an unreadable first one.
    EXPECT_FALSE(ids_in_interface_path(u"\\\\?\\usb#vid_xyz1#vid_ca5d&pid_d100#ABC123"));
    // The tags may come in either order; the first "pid_" here is d100, so the later "pid_0001" is
    // ignored.
    EXPECT_TRUE(same(ids_in_interface_path(u"\\\\?\\usb#pid_d100&vid_ca5d&pid_0001#ABC123"), 0xCA5D,
                     0xD100));
}

TEST(WindowsIdRules, ReadsUpperCaseIdsFromAnInstanceId) {
    // Instance ids take the opposite case: only upper-case "VID_" and "PID_" tags are read, so the
    // lower-case id below is refused.
    EXPECT_TRUE(
        same(ids_in_instance_id(u"USB\\VID_CA5D&PID_D100&MI_00\\7&1A2B3C&0&0000"), 0xCA5D, 0xD100));
    EXPECT_FALSE(ids_in_instance_id(u"USB\\vid_ca5d&pid_d100\\A12345"));
    EXPECT_FALSE(ids_in_instance_id(u"USB\\VID_CA5D&PID_D1Z0\\A12345"));
    EXPECT_FALSE(ids_in_instance_id(u"USB\\VID_CA5D"));
}

TEST(WindowsIdRules, FirstFunctionOfACompositeDeviceTakesTheParentsSerial) {
    // With the parent holding the product's ids, the text after the own id's last '&' is read as a
    // function number; "0000", or "0" in the HID form, is the first function and reports the
    // parent's serial.
    EXPECT_EQ(
        serial_for_interface(product, u"USB\\VID_CA5D&PID_D100&MI_00\\7&1A2B3C&0&0000", parent),
        u"A12345");
    EXPECT_EQ(serial_for_interface(product, u"HID\\VID_CA5D&PID_D100\\7&1A2B3C&0&0", parent),
              u"A12345");
}

TEST(WindowsIdRules, LaterFunctionsOfACompositeDeviceAreSkipped) {
    // Any other function number, whether "0001", "1" or "A", gives no serial at all.
    EXPECT_EQ(
        serial_for_interface(product, u"USB\\VID_CA5D&PID_D100&MI_01\\7&1A2B3C&0&0001", parent),
        std::nullopt);
    EXPECT_EQ(serial_for_interface(product, u"HID\\VID_CA5D&PID_D100\\7&1A2B3C&0&1", parent),
              std::nullopt);
    EXPECT_EQ(serial_for_interface(product, u"HID\\VID_CA5D&PID_D100\\7&1A2B3C&0&A", parent),
              std::nullopt);
}

TEST(WindowsIdRules, CompositeFunctionWithoutAReadableNumberIsSkipped) {
    // "USB\\VID_CA5D" has no readable ids; the next two end with an empty or non-numeric function
    // number after the last '&'.
    EXPECT_EQ(serial_for_interface(product, u"USB\\VID_CA5D", parent), std::nullopt);
    EXPECT_EQ(serial_for_interface(product, u"HID\\VID_CA5D&PID_D100\\7&1A2B3C&0&", parent),
              std::nullopt);
    EXPECT_EQ(serial_for_interface(product, u"HID\\VID_CA5D&PID_D100\\7&1A2B3C&0&00x", parent),
              std::nullopt);
    // Nothing after the ids looks like a function number: the last '&' is inside them.
    EXPECT_EQ(serial_for_interface(product, u"USB\\VID_CA5D&PID_D100\\SERIAL", parent),
              std::nullopt);
}

TEST(WindowsIdRules, CompositeParentWithoutBackslashFallsBackToTheDevicesOwnId) {
    // Function 0 of the product still, but with no backslash in the parent there is nothing to
    // take from it; the text after the own id's last backslash is used instead, and an own id with
    // no backslash yields an empty serial.
    EXPECT_EQ(serial_for_interface(product, u"USB\\VID_CA5D&PID_D100&MI_00\\7&1A2B3C&0&0000",
                                   u"VID_CA5D&PID_D100"),
              u"7&1A2B3C&0&0000");
    EXPECT_EQ(serial_for_interface(product, u"VID_CA5D&PID_D100&MI_00&0000", u"VID_CA5D&PID_D100"),
              u"");
}

TEST(WindowsIdRules, AnotherParentLeavesTheSerialToTheDevicesOwnId) {
    const std::u16string_view own = u"USB\\VID_CA5D&PID_D100\\B67890";
    // A hub, another vendor, another product or unreadable parent ids do not make this a composite
    // function, so the serial is the own id's text after its last backslash.
    EXPECT_EQ(serial_for_interface(product, own, u"USB\\ROOT_HUB30\\4&2C1B0D&0&0"), u"B67890");
    EXPECT_EQ(serial_for_interface(product, own, u"USB\\VID_CA5E&PID_D100\\A12345"), u"B67890");
    EXPECT_EQ(serial_for_interface(product, own, u"USB\\VID_CA5D&PID_D101\\A12345"), u"B67890");
    EXPECT_EQ(serial_for_interface(product, own, u"USB\\VID_CA5D\\A12345"), u"B67890");
    // Not a composite function, so a trailing "&0001" means nothing here.
    EXPECT_EQ(serial_for_interface(product, u"USB\\VID_CA5D&PID_D100\\7&1A2B3C&0&0001", u""),
              u"7&1A2B3C&0&0001");
    // With no backslash in the own id the result is an empty serial, not nullopt.
    EXPECT_EQ(serial_for_interface(product, u"VID_CA5D&PID_D100", u""), u"");
}

TEST(WindowsIdRules, RecordSerialKeepsAtMostFifteenUtf8Bytes) {
    // Up to fifteen bytes pass unchanged; a sixteenth makes the result the 0x01 marker plus the
    // first 14 bytes, so a cut result is still 15 bytes long.
    EXPECT_EQ(serial_record_text(u"A12345"), "A12345");
    EXPECT_EQ(serial_record_text(u""), "");
    EXPECT_EQ(serial_record_text(u"123456789012345"), "123456789012345");
    EXPECT_EQ(serial_record_text(u"1234567890123456"), "\x01" "12345678901234") << "marked as cut";
}

TEST(WindowsIdRules, RecordSerialCountsBytesNotCharacters) {
    // Each character costs its UTF-8 length: é two bytes, € three, and the emoji, a surrogate pair
    // in UTF-16, four.
    EXPECT_EQ(serial_record_text(u"\u00e9"), "\xc3\xa9");
    EXPECT_EQ(serial_record_text(u"\u20ac"), "\xe2\x82\xac");
    EXPECT_EQ(serial_record_text(u"\U0001F600"), "\xf0\x9f\x98\x80");
    // Thirteen ASCII bytes and a two-byte character fit; a three-byte one crosses the limit.
    EXPECT_EQ(serial_record_text(u"1234567890123\u00e9"), "1234567890123\xc3\xa9");
    // 13 + 3 = 16 bytes is over 15, so the marker and the first 14 bytes are kept, ending on the
    // first byte of €.
    EXPECT_EQ(serial_record_text(u"1234567890123\u20ac"), "\x01" "1234567890123\xe2");
    // 11 + 4 = 15 exactly, so nothing is cut.
    EXPECT_EQ(serial_record_text(u"12345678901\U0001F600"), "12345678901\xf0\x9f\x98\x80");
    // 12 + 4 = 16 is over 15: the marker, 12 digits and the emoji's first two bytes.
    EXPECT_EQ(serial_record_text(u"123456789012\U0001F600"), "\x01" "123456789012\xf0\x9f");
    EXPECT_EQ(serial_record_text(u"\u20ac\u20ac\u20ac\u20ac\u20ac"),
              "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac");
    // Six euro signs are 18 bytes, so the cut result is again the marker and 14 bytes, 15 in all.
    EXPECT_EQ(serial_record_text(u"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac").size(), 15u);
}

TEST(WindowsIdRules, RecordSerialRefusesUnpairedSurrogates) {
    // A high surrogate at the end or before a non-surrogate, and a low surrogate with no high one
    // before it, each empty the whole result rather than skip the bad unit.
    EXPECT_EQ(serial_record_text(std::u16string{u'A', char16_t{0xD83D}}), "");
    EXPECT_EQ(serial_record_text(std::u16string{char16_t{0xD83D}, u'A'}), "");
    EXPECT_EQ(serial_record_text(std::u16string{char16_t{0xDE00}, u'A'}), "");
    EXPECT_EQ(serial_record_text(std::u16string{char16_t{0xDE00}, char16_t{0xD83D}}), "");
}

// The Linux layer's reading of the USB string descriptors a device returns.
std::vector<std::uint8_t> string_descriptor(std::u16string_view text) {
    // Byte 0 is the total length, two header bytes plus two per UTF-16 unit, byte 1 is the string
    // descriptor type 3, and each unit follows low byte first; "AB12CD" gives 14 bytes.
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (const char16_t c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return d;
}

TEST(UsbSerialDescriptor, TakesTheFirstLanguageOfDescriptorZero) {
    // The first language id is read low byte first from bytes 2 and 3, so 0x09, 0x04 gives 0x0409
    // and the second language, 0x0407, is ignored.
    EXPECT_EQ(first_language(std::vector<std::uint8_t>{6, 3, 0x09, 0x04, 0x07, 0x04}), 0x0409);
    EXPECT_FALSE(first_language(std::vector<std::uint8_t>{4, 2, 0x09, 0x04}));  // not a string
    EXPECT_FALSE(first_language(std::vector<std::uint8_t>{4, 3, 0x09}));        // cut short
    EXPECT_FALSE(first_language(std::vector<std::uint8_t>{}));
}

TEST(UsbSerialDescriptor, NoLanguageFromBeyondTheStatedLength) {
    // A descriptor 0 that lists no language, followed by bytes that are not its own: the
    // kernel refuses such a device's strings, and so does kestd.
    EXPECT_FALSE(first_language(std::vector<std::uint8_t>{2, 3, 0x09, 0x04}));
    // A stated length of 0 lists no language either, whatever bytes follow.
    EXPECT_FALSE(first_language(std::vector<std::uint8_t>{0, 3, 0x00, 0xE5}));
    // A stated length of 4 covers exactly one language; the fifth byte lies beyond it and is not
    // looked at.
    EXPECT_EQ(first_language(std::vector<std::uint8_t>{4, 3, 0x09, 0x04, 0x07}), 0x0409);
}

TEST(UsbSerialDescriptor, SerialIsTheTextWithinTheStatedLength) {
    EXPECT_EQ(serial_from_descriptor(string_descriptor(u"AB12CD")), "AB12CD");
    auto d = string_descriptor(u"AB12CD");
    d[0] = 13;  // an odd length leaves the last half unit out
    // (13 − 2) / 2 is 5 whole units, so "D" is dropped.
    EXPECT_EQ(serial_from_descriptor(d), "AB12C");
    d[0] = 40;  // a length beyond what was read reads what was read
    // Only the six units actually present are decoded, though 40 claims nineteen.
    EXPECT_EQ(serial_from_descriptor(d), "AB12CD");
    d[0] = 1;
    // A length of 1 does not even cover the header, so no text is read.
    EXPECT_EQ(serial_from_descriptor(d), "");
    // The UTF-16 é comes out as its two UTF-8 bytes.
    EXPECT_EQ(serial_from_descriptor(string_descriptor(u"AB\u00e9")), "AB\xc3\xa9");
}

TEST(UsbSerialDescriptor, AnythingElseGivesNoSerial) {
    auto d = string_descriptor(u"AB12CD");
    d[1] = 1;  // a device descriptor's type
    EXPECT_EQ(serial_from_descriptor(d), "");
    // A single byte has no type byte at all.
    EXPECT_EQ(serial_from_descriptor(std::vector<std::uint8_t>{2}), "");
    EXPECT_EQ(serial_from_descriptor(string_descriptor(u"0123456789ABCDEF")),
              "\x01" "0123456789ABCD");  // too long: marked as cut
    const std::u16string unpaired{u'A', char16_t{0xD800}};
    // As with serial_record_text, an unpaired surrogate gives an empty serial.
    EXPECT_EQ(serial_from_descriptor(string_descriptor(unpaired)), "");
}

}  // namespace
}  // namespace kestd::driver::dxx
