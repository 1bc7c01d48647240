/*
 * Decides record by record whether a log line is written, using three tables of windows behind one
 * mutex: repeats per message, volume per channel and severity, and losses per channel, severity
 * and unit. admit sends a loss report to its own window. Any other record goes through its repeat
 * window first and then its volume window. A window restarts lazily, when a record finds its
 * period over, and emits its summary at that moment. expire and drain close windows from outside,
 * and make_room frees repeat entries when that table is full.
 */
#include "app/log_limiter.hpp"

#include <functional>
#include <unordered_map>

namespace kestd {

log_limiter::log_limiter(std::size_t burst, std::size_t volume, clock::duration period,
                         std::size_t tracked)
    : burst(burst), volume(volume), period(period), tracked(tracked) {}

// The channel hash is multiplied by 31 so that a channel and message with the same text do not
// cancel each other out under XOR.
std::size_t log_limiter::key_hash::operator()(const key& k) const {
    const std::hash<std::string_view> hash;
    return hash(k.message) ^ (hash(k.channel) * 31) ^ static_cast<std::size_t>(k.level);
}

// storming becomes whether anything was dropped this period. With burst 10 and 15 records, 5 are
// summarised, and the next period gives no burst. Only a period in which nothing is dropped clears
// it.
bool log_limiter::close_repeats(const key& k, window& w, std::vector<summary>& due) {
    const bool storming = w.dropped > 0;
    if (storming) due.push_back({limit::repeats, k.channel, k.level, k.message, w.dropped});
    w.passed = 0;
    w.dropped = 0;
    w.storming = storming;
    return storming;
}

void log_limiter::close_volume(const key& k, window& w, std::vector<summary>& due) {
    if (w.dropped > 0) due.push_back({limit::volume, k.channel, k.level, {}, w.dropped});
    w.passed = 0;
    w.dropped = 0;
}

void log_limiter::close_loss(const key& k, window& w, std::vector<summary>& due) {
    if (w.dropped > 0) {
        due.push_back({limit::loss, k.channel, k.level, k.message, w.dropped, w.lost});
    }
    w.passed = 0;
    w.dropped = 0;
    w.lost = 0;
}

// Loss reports skip the volume limit. Only the amounts of dropped reports add to lost, since a
// report that passes tells its own: with burst 10, twelve reports of 100 bytes let 10 through and
// summarise 2 with 200 lost.
bool log_limiter::pass_loss(std::string_view channel, severity level, const loss& lost,
                            clock::time_point now, std::vector<summary>& due) {
    key k{std::string(channel), level, std::string(lost.unit)};
    auto it = losses.find(k);
    if (it == losses.end()) {
        it = losses.emplace(std::move(k), window{now}).first;
    } else if (now - it->second.start >= period) {
        close_loss(it->first, it->second, due);
        it->second.start = now;
    }
    window& w = it->second;
    if (w.passed < burst) {
        ++w.passed;
        return true;
    }
    ++w.dropped;
    w.lost += lost.amount;
    return false;
}

// Only entries with no drops and no storm go, so no pending summary is lost.
bool log_limiter::make_room(clock::time_point now) {
    // A sweep that found nothing is not tried again within the period: every record would
    // walk every message otherwise.
    if (now < no_room_until) return false;
    const auto before = repeats.size();
    std::erase_if(repeats, [](const auto& entry) {
        return entry.second.dropped == 0 && !entry.second.storming;
    });
    if (repeats.size() < before) return true;
    no_room_until = now + period;
    return false;
}

bool log_limiter::pass_volume(const std::string& channel, severity level, clock::time_point now,
                              std::vector<summary>& due) {
    key k{channel, level, {}};
    auto it = volumes.find(k);
    if (it == volumes.end()) {
        it = volumes.emplace(std::move(k), window{now}).first;
    } else if (now - it->second.start >= period) {
        close_volume(it->first, it->second, due);
        it->second.start = now;
    }
    window& w = it->second;
    if (w.passed < volume) {
        ++w.passed;
        return true;
    }
    ++w.dropped;
    return false;
}

bool log_limiter::admit(std::string_view channel, severity level, std::string_view message,
                        clock::time_point now, std::vector<summary>& due, const loss* lost) {
    const std::lock_guard lock(mutex);
    if (lost) return pass_loss(channel, level, *lost, now, due);
    key k{std::string(channel), level, std::string(message)};
    auto it = repeats.find(k);
    if (it == repeats.end()) {
        // With the table full and nothing freed, the message is not tracked and meets only the
        // volume limit.
        if (repeats.size() >= tracked && !make_room(now)) {
            return pass_volume(k.channel, level, now, due);
        }
        it = repeats.emplace(std::move(k), window{now}).first;
    } else if (now - it->second.start >= period) {
        close_repeats(it->first, it->second, due);
        it->second.start = now;
    }
    window& w = it->second;
    // A storming message is dropped even at the start of a new period, before any burst.
    if (w.storming || w.passed >= burst) {
        ++w.dropped;
        return false;
    }
    ++w.passed;
    // A record within the burst still counts as passed for repeats even if the volume limit drops
    // it.
    return pass_volume(it->first.channel, level, now, due);
}

// Repeat entries that still storm are kept with a fresh start; volume and loss entries are always
// erased after closing.
std::vector<log_limiter::summary> log_limiter::expire(clock::time_point now) {
    const std::lock_guard lock(mutex);
    std::vector<summary> due;
    for (auto it = repeats.begin(); it != repeats.end();) {
        if (now - it->second.start < period) {
            ++it;
        } else if (close_repeats(it->first, it->second, due)) {
            it->second.start = now;
            ++it;
        } else {
            it = repeats.erase(it);  // a quiet period: the storm, if any, is over
        }
    }
    for (auto it = volumes.begin(); it != volumes.end();) {
        if (now - it->second.start < period) {
            ++it;
        } else {
            close_volume(it->first, it->second, due);
            it = volumes.erase(it);  // the next record starts a period of its own
        }
    }
    for (auto it = losses.begin(); it != losses.end();) {
        if (now - it->second.start < period) {
            ++it;
        } else {
            close_loss(it->first, it->second, due);
            it = losses.erase(it);
        }
    }
    return due;
}

// Closes every window whatever its period, then forgets all entries.
std::vector<log_limiter::summary> log_limiter::drain() {
    const std::lock_guard lock(mutex);
    std::vector<summary> due;
    for (auto& [k, w] : repeats) close_repeats(k, w, due);
    for (auto& [k, w] : volumes) close_volume(k, w, due);
    for (auto& [k, w] : losses) close_loss(k, w, due);
    repeats.clear();
    volumes.clear();
    losses.clear();
    return due;
}

bool log_limiter::idle() const {
    const std::lock_guard lock(mutex);
    return repeats.empty() && volumes.empty() && losses.empty();
}

// For example, "repeated 5 more times: accept failed", or "left out 2 more reports of lost bytes
// within a second, 200 bytes lost in all".
std::string log_limiter::summary_text(const summary& s) {
    if (s.kind == limit::volume) {
        return "left out " + std::to_string(s.dropped) + " more records within a second";
    }
    if (s.kind == limit::loss) {
        return "left out " + std::to_string(s.dropped) + " more reports of lost " + s.message +
               " within a second, " + std::to_string(s.lost) + " " + s.message + " lost in all";
    }
    return "repeated " + std::to_string(s.dropped) + " more times: " + s.message;
}

}  // namespace kestd
