/*
 * One function-local static mutex, built on first call and shared process-wide.
 */
#include "driver/device_node_lock.hpp"

namespace kestd::driver {

std::recursive_mutex& device_node_lock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace kestd::driver
