#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/logger.hpp"

namespace kestd {

// Keeps storms (a failing accept, a flood of requests or of forged frames) from filling the
// log, without losing their first records or hiding that they happened. Two limits, each
// counted per period (a second):
//
// - Repeats: a message is its channel, severity and text. The first `burst` records of a
//   message pass; later ones are counted, and once the period is over the count comes out as
//   one summary. While a message keeps repeating it stays summarised, one summary a period,
//   and it passes again after a period without it.
// - Volume: of the records that pass, at most `volume` per channel and severity are written,
//   so a flood whose every record differs (a request token, a sequence number) is bounded
//   too; the rest are counted and summarised per channel and severity.
//
// The repeat rule comes first whatever else storms: when the messages followed run out of
// room, those that hold nothing to summarise make way. A report of lost data is never left
// out silently: up to `burst` a period pass whatever the volume, the rest are summarised per
// channel, severity and unit with the total they reported lost.
//
// Summaries are handed out when the next record of the same message or channel arrives, or
// by expire(), which the owner calls about once a period, so none stays unwritten for much
// longer than a period; drain() hands out the rest at shutdown. Safe from any thread.
class log_limiter {
public:
    using clock = std::chrono::steady_clock;

    enum class limit { repeats, volume, loss };

    struct summary {
        limit kind;
        std::string channel;
        severity level;
        std::string message;     // the repeated message (repeats); the unit lost (loss)
        std::uint64_t dropped;   // records left out
        std::uint64_t lost = 0;  // what the reports left out said was lost (loss)
    };

    // What a record that reports lost data says was lost.
    struct loss {
        std::string_view unit;  // "bytes", "frames"
        std::uint64_t amount;
    };

    static constexpr std::size_t default_burst = 10;
    static constexpr std::size_t default_volume = 200;
    static constexpr std::chrono::seconds default_period{1};
    // Messages followed at once (a few MiB at most, with the longest request texts). Beyond
    // it a message passes without a repeat limit rather than grow this without bound, the
    // volume limit still holding; expire() frees the entries of messages gone quiet.
    static constexpr std::size_t default_tracked = 1024;

    explicit log_limiter(std::size_t burst = default_burst, std::size_t volume = default_volume,
                         clock::duration period = default_period,
                         std::size_t tracked = default_tracked);

    // Whether this record is written. Summaries due for the same message, or for its channel
    // and severity, come first, into `due`, so they read before it.
    bool admit(std::string_view channel, severity level, std::string_view message,
               clock::time_point now, std::vector<summary>& due, const loss* lost = nullptr);

    // The summaries of every period over by `now`; messages quiet for a whole period are
    // forgotten.
    std::vector<summary> expire(clock::time_point now);

    // Every summary still held, whatever its period, and nothing remembered after.
    std::vector<summary> drain();

    // Whether nothing is followed.
    bool idle() const;

    // The text a summary is written with, after its channel and severity.
    static std::string summary_text(const summary& s);

private:
    struct key {
        std::string channel;
        severity level;
        std::string message;
        bool operator==(const key&) const = default;
    };
    struct key_hash {
        std::size_t operator()(const key& k) const;
    };
    struct window {
        clock::time_point start;
        std::uint64_t passed = 0;
        std::uint64_t dropped = 0;
        std::uint64_t lost = 0;
        // Repeats were left out in the last period: no burst until a quiet period.
        bool storming = false;
    };
    using window_map = std::unordered_map<key, window, key_hash>;

    // Ends a repeat window whose period is over: its summary, if anything was left out, into
    // `due`. Returns whether the message is still storming.
    static bool close_repeats(const key& k, window& w, std::vector<summary>& due);
    static void close_volume(const key& k, window& w, std::vector<summary>& due);
    static void close_loss(const key& k, window& w, std::vector<summary>& due);
    bool pass_volume(const std::string& channel, severity level, clock::time_point now,
                     std::vector<summary>& due);
    bool pass_loss(std::string_view channel, severity level, const loss& lost,
                   clock::time_point now, std::vector<summary>& due);
    // Forgets the messages followed that hold nothing to summarise; false when none does.
    bool make_room(clock::time_point now);

    const std::size_t burst;
    const std::size_t volume;
    const clock::duration period;
    const std::size_t tracked;
    mutable std::mutex mutex;
    window_map repeats;
    // Keyed by channel and severity alone (an empty message): a handful of entries.
    window_map volumes;
    // Keyed by channel, severity and the unit lost: a handful of entries.
    window_map losses;
    clock::time_point no_room_until{};
};

}  // namespace kestd
