/*
 * Checks that error_text drops the source location Boost adds to a system_error's message while
 * keeping the message, the system's own wording and the category:code tag, and that other
 * exception texts, including a system_error made without a location, come back unchanged.
 */
#include "common/error_text.hpp"

#include <gtest/gtest.h>

#include <boost/assert/source_location.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <stdexcept>

namespace kestd {
namespace {

TEST(ErrorText, LeavesOutWhereInBoostASystemErrorWasSeen) {
    // Static so the location outlives the error_code, which keeps only a pointer to it.
    static constexpr boost::source_location where = BOOST_CURRENT_LOCATION;
    const boost::system::error_code ec(ENOENT, boost::system::system_category(), &where);
    const boost::system::system_error e(ec, "open");
    ASSERT_NE(std::string(e.what()).find(" at "), std::string::npos) << "Boost names the place";
    // The system's own wording: Linux and Windows say it differently.
    EXPECT_EQ(error_text(e), "open: " + ec.message() + " [system:2]");
}

TEST(ErrorText, OtherTextsStayAsTheyAre) {
    const boost::system::system_error plain(
        boost::system::error_code(ECONNREFUSED, boost::system::system_category()), "connect");
    EXPECT_EQ(error_text(plain), plain.what());
    EXPECT_EQ(error_text(std::runtime_error("unable to open DXX device")),
              "unable to open DXX device");
}

}  // namespace
}  // namespace kestd
