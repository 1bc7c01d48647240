/*
 * Checks that enabled_transports makes each transport present exactly when its setting is on, with
 * cab also tied to the capture library.
 */
#include "app/enabled_transports.hpp"

#include <gtest/gtest.h>

#include "driver/cab/capture_library.hpp"

namespace kestd {
namespace {

TEST(EnabledTransports, FollowTheSettings) {
    config cfg;
    cfg.tcp = cfg.cab = cfg.dxx = cfg.serial_port = false;
    const auto none = enabled_transports(cfg);
    EXPECT_FALSE(none.serial_port || none.dxx || none.tcp || none.cab);
    cfg.serial_port = true;
    cfg.tcp = true;
    const auto some = enabled_transports(cfg);
    EXPECT_TRUE(some.serial_port && some.tcp);
    EXPECT_FALSE(some.dxx || some.cab);
    cfg.cab = true;
    // Only with a capture library that has every function (Wine's lacks some).
    std::string why;
    // Compared with the library check itself, so the test holds on machines with and without one;
    // `why` is printed on a mismatch.
    EXPECT_EQ(static_cast<bool>(enabled_transports(cfg).cab),
              driver::cab::capture_library_usable(why))
        << why;
    cfg.dxx = true;
    EXPECT_TRUE(enabled_transports(cfg).dxx);
}

}  // namespace
}  // namespace kestd
