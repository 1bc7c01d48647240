/*
 * One logger on the "dxx" channel, made on first use and then shared.
 */
#include "driver/dxx/dxx_log.hpp"

namespace kestd::driver::dxx {

logger& dxx_log() {
    static logger log(boost::log::keywords::channel = "dxx");
    return log;
}

}  // namespace kestd::driver::dxx
