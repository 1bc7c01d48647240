#include "driver/dxx/scoped_found_devices.hpp"

#include <cstdlib>

namespace kestd::driver::dxx {

scoped_found_devices::~scoped_found_devices() {
    if (count == 0) return;
    // The records lie in one block, which the first pointer points at.
    std::free(records[0]);
    std::free(records);
}

}  // namespace kestd::driver::dxx
