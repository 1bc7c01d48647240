/*
 * Keeps, per adapter name, the steady-clock time of its last search in one process-wide map behind
 * a mutex, and compares that time's age with answers_expected_for.
 */
#include "driver/cab/search_log.hpp"

#include <mutex>
#include <unordered_map>

namespace kestd::driver::cab {

namespace {

using clock = std::chrono::steady_clock;

struct searches {
    std::mutex lock;
    std::unordered_map<std::string, clock::time_point> last;  // one entry per adapter
};

searches& log() {
    static searches s;
    return s;
}

}  // namespace

void note_search(const std::string& adapter) {
    std::lock_guard guard(log().lock);
    log().last[adapter] = clock::now();
}

bool searched_lately(const std::string& adapter) {
    std::lock_guard guard(log().lock);
    const auto it = log().last.find(adapter);
    // An adapter that was never noted does not count as searched lately.
    return it != log().last.end() && clock::now() - it->second < answers_expected_for;
}

}  // namespace kestd::driver::cab
