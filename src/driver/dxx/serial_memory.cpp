/*
 * Keeps serials by plugging in one map, with every call holding the same mutex.
 */
#include "driver/dxx/serial_memory.hpp"

#include <algorithm>

namespace kestd::driver::dxx {

std::optional<std::string> serial_memory::recall(const plugging& key) {
    std::lock_guard guard(lock);
    const auto known = serials.find(key);
    if (known == serials.end()) return std::nullopt;
    return known->second;
}

void serial_memory::keep(const plugging& key, const std::string& serial) {
    std::lock_guard guard(lock);
    serials[key] = serial;
}

void serial_memory::forget_all_but(const std::vector<plugging>& seen) {
    std::lock_guard guard(lock);
    // Drops each remembered plugging absent from `seen`, using a linear search per entry, so the
    // cost grows with both sizes.
    std::erase_if(serials, [&](const auto& entry) {
        return std::find(seen.begin(), seen.end(), entry.first) == seen.end();
    });
}

}  // namespace kestd::driver::dxx
