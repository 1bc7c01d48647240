#pragma once

#include "common/logger.hpp"

namespace kestd::driver::dxx {

// The "dxx" channel.
logger& dxx_log();

}  // namespace kestd::driver::dxx
