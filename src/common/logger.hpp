#pragma once

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <cstdint>
#include <string>

namespace kestd {

using severity = boost::log::trivial::severity_level;
using logger = boost::log::sources::severity_channel_logger_mt<severity, std::string>;

}  // namespace kestd

// Every record states its severity explicitly.
#define KESTD_LOG(lg, sev) BOOST_LOG_SEV(lg, ::boost::log::trivial::sev)

// A record that reports lost data, `amount` of `unit` ("bytes", "frames"): the log's limits
// on storms never leave it out unsaid (they summarise it with the total lost).
#define KESTD_LOG_LOSS(lg, sev, amount, unit)                                                \
    KESTD_LOG(lg, sev) << ::boost::log::add_value("LostAmount",                              \
                                                  static_cast<std::uint64_t>(amount))        \
                       << ::boost::log::add_value("LostUnit", std::string(unit))
