// The limit on repeated log messages: what passes, what is counted, and what is told.
#include "app/log_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kestd {
namespace {

using namespace std::chrono_literals;
using clock = log_limiter::clock;
using severity_level = boost::log::trivial::severity_level;

class LogLimiter : public ::testing::Test {
protected:
    // Admits `n` records of one message at `at`; returns how many passed.
    std::size_t admit(std::size_t n, std::string_view message = "accept error: Too many open files",
                      clock::time_point at = {}, std::string_view channel = "device",
                      severity_level level = severity_level::error) {
        std::size_t passed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            passed +=
                limiter.admit(channel, level, message, at == clock::time_point{} ? t0 : at, due);
        }
        return passed;
    }

    // As the tests below bear out: three records of one message pass per burst, and a hundred
    // distinct ones per channel and severity per one-second period.
    log_limiter limiter{3, 100, 1s};
    clock::time_point t0 = clock::now();
    std::vector<log_limiter::summary> due;
};

TEST_F(LogLimiter, ABurstPassesAndTheRepeatsAfterItAreToldOnceThePeriodIsOver) {
    EXPECT_EQ(admit(3), 3u) << "the first records are never lost";
    // Within the period the repeats are only counted, and admit hands back no summary.
    EXPECT_EQ(admit(500, "accept error: Too many open files", t0 + 400ms), 0u);
    EXPECT_TRUE(due.empty());
    EXPECT_TRUE(limiter.expire(t0 + 999ms).empty()) << "the period is not over yet";

    // The period runs from t0, so at exactly t0 + 1s it is over and the 500 are told.
    const auto told = limiter.expire(t0 + 1s);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].channel, "device");
    EXPECT_EQ(told[0].level, severity_level::error);
    EXPECT_EQ(told[0].message, "accept error: Too many open files");
    EXPECT_EQ(told[0].kind, log_limiter::limit::repeats);
    EXPECT_EQ(told[0].dropped, 500u);
    EXPECT_EQ(log_limiter::summary_text(told[0]),
              "repeated 500 more times: accept error: Too many open files");
    EXPECT_TRUE(limiter.expire(t0 + 1500ms).empty()) << "told once";
}

TEST_F(LogLimiter, AStormGoingOnIsToldOncePerPeriodAndPassesAgainAfterAQuietPeriod) {
    // Ten records: three pass, seven are counted.
    admit(10);
    ASSERT_EQ(limiter.expire(t0 + 1s).size(), 1u);
    // Still storming: no new burst, the whole period is counted.
    EXPECT_EQ(admit(7, "accept error: Too many open files", t0 + 1500ms), 0u);
    // Only the seven of the second period are told; the first summary already took its own seven.
    auto told = limiter.expire(t0 + 2s);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].dropped, 7u);
    // A period without the message ends the storm, and nothing is told for it.
    EXPECT_TRUE(limiter.expire(t0 + 3s).empty());
    EXPECT_TRUE(limiter.idle());
    // A new burst: three of the four pass.
    EXPECT_EQ(admit(4, "accept error: Too many open files", t0 + 3500ms), 3u);
}

TEST_F(LogLimiter, TheNextRecordOfAMessageBringsItsSummaryBeforeIt) {
    // Five records: three pass, two are counted, nothing is due yet.
    admit(5);
    EXPECT_TRUE(due.empty());
    // No flush came in between: the summary is due with the record, and the storm goes on.
    EXPECT_EQ(admit(1, "accept error: Too many open files", t0 + 1200ms), 0u);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].dropped, 2u);
    due.clear();
    const auto told = limiter.expire(t0 + 2200ms);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].dropped, 1u) << "the record that brought the summary is counted in turn";
}

TEST_F(LogLimiter, MessagesDifferingInChannelSeverityOrTextAreLimitedApart) {
    // Three pass and 97 are counted; each variant below is limited on its own and passes its full
    // burst.
    admit(100);
    EXPECT_EQ(admit(3, "accept error: Connection reset"), 3u);
    EXPECT_EQ(admit(3, "accept error: Too many open files", t0, "landing"), 3u);
    EXPECT_EQ(admit(3, "accept error: Too many open files", t0, "device", severity_level::warning),
              3u);
    const auto told = limiter.expire(t0 + 1s);
    ASSERT_EQ(told.size(), 1u) << "only the storming message is summarised";
    EXPECT_EQ(told[0].dropped, 97u);
}

TEST_F(LogLimiter, DrainTellsEveryHeldRepeatAtOnce) {
    // Four records leave one repeat, five leave two and the single record none, so two summaries;
    // drain's order is not fixed, hence the sort.
    admit(4);
    admit(5, "client read error: asio.misc:2");
    admit(1, "added client, now 1");
    auto told = limiter.drain();
    ASSERT_EQ(told.size(), 2u);
    std::sort(told.begin(), told.end(),
              [](const auto& a, const auto& b) { return a.dropped < b.dropped; });
    EXPECT_EQ(told[0].dropped, 1u);
    EXPECT_EQ(told[1].dropped, 2u);
    EXPECT_TRUE(limiter.idle());
    // Drain empties what it tells, so a second drain has nothing.
    EXPECT_TRUE(limiter.drain().empty());
}

TEST_F(LogLimiter, RecordsThatAllDifferAreHeldToAVolumePerChannelAndSeverity) {
    // Burst 3, volume 5: of eight distinct warnings five pass and three are counted against the
    // volume.
    log_limiter few(3, 5, 1s);
    std::vector<log_limiter::summary> ignored;
    const auto admit_distinct = [&](std::string_view channel, severity_level level, int n,
                                    clock::time_point at) {
        int passed = 0;
        for (int i = 0; i < n; ++i) {
            passed +=
                few.admit(channel, level, "invalid version: " + std::to_string(i), at, ignored);
        }
        return passed;
    };
    EXPECT_EQ(admit_distinct("landing", severity_level::warning, 8, t0), 5);
    EXPECT_EQ(admit_distinct("landing", severity_level::debug, 5, t0), 5) << "a severity apart";
    EXPECT_EQ(admit_distinct("device", severity_level::warning, 5, t0), 5) << "a channel apart";
    // Repeats held back by their own limit do not use up the channel's volume.
    for (int i = 0; i < 50; ++i) few.admit("device", severity_level::error, "same", t0, ignored);
    // "other" is the fourth record to pass on this channel and severity, within the volume of
    // five.
    EXPECT_TRUE(few.admit("device", severity_level::error, "other", t0, ignored));

    auto told = few.expire(t0 + 1s);
    ASSERT_EQ(told.size(), 2u);
    // The sort relies on `repeats` ordering before `volume`, as the expectations below assume.
    std::sort(told.begin(), told.end(),
              [](const auto& a, const auto& b) { return a.kind < b.kind; });
    EXPECT_EQ(told[0].kind, log_limiter::limit::repeats);
    // 50 repeats minus the burst of three.
    EXPECT_EQ(told[0].dropped, 47u);
    EXPECT_EQ(told[1].kind, log_limiter::limit::volume);
    EXPECT_EQ(told[1].channel, "landing");
    EXPECT_EQ(told[1].level, severity_level::warning);
    EXPECT_EQ(told[1].dropped, 3u);
    EXPECT_EQ(log_limiter::summary_text(told[1]), "left out 3 more records within a second");
    EXPECT_EQ(admit_distinct("landing", severity_level::warning, 8, t0 + 1s), 5)
        << "a new period, a new volume";
    EXPECT_EQ(few.drain().size(), 1u) << "the volume's; the storming message had no repeats";
}

TEST_F(LogLimiter, BeyondTheMessagesItFollowsRecordsPassUnlimited) {
    // Burst 1, and the fourth argument lets two messages be followed at once.
    log_limiter small(1, 100, 1s, 2);
    std::vector<log_limiter::summary> ignored;
    for (const char* text : {"a", "b"}) {
        EXPECT_TRUE(small.admit("landing", severity_level::debug, text, t0, ignored));
        EXPECT_FALSE(small.admit("landing", severity_level::debug, text, t0, ignored));
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(small.admit("landing", severity_level::debug, "c", t0, ignored))
            << "not followed, so never held back";
    }
    // Quiet messages make room again.
    EXPECT_EQ(small.expire(t0 + 1s).size(), 2u);
    EXPECT_EQ(small.expire(t0 + 2s).size(), 0u);
    // c is now followed: it passes its burst of one, then is held.
    EXPECT_TRUE(small.admit("landing", severity_level::debug, "c", t0 + 2s, ignored));
    EXPECT_FALSE(small.admit("landing", severity_level::debug, "c", t0 + 2s, ignored));
}

TEST_F(LogLimiter, ARepeatIsToldWhateverStormOfOthersCameFirst) {
    // Two thousand one-off messages use up the volume of 200 and would fill the 1024 followed
    // places; SAME must still get one.
    log_limiter limited(10, 200, 1s, 1024);
    std::vector<log_limiter::summary> told;
    for (int i = 0; i < 2000; ++i) {
        limited.admit("landing", severity_level::warning, "unknown command: " + std::to_string(i),
                      t0, told);
    }
    for (int i = 0; i < 300; ++i) {
        limited.admit("landing", severity_level::warning, "unknown command: SAME", t0, told);
    }
    // `told` gathers the summaries from admit and from expire, so the check finds SAME's wherever
    // it was handed out.
    for (const auto& s : limited.expire(t0 + 1s)) told.push_back(s);
    const auto same = std::find_if(told.begin(), told.end(), [](const auto& s) {
        return s.kind == log_limiter::limit::repeats && s.message == "unknown command: SAME";
    });
    ASSERT_NE(same, told.end()) << "the followed messages filled up with one-offs";
    // 300 records minus a burst of ten.
    EXPECT_EQ(same->dropped, 290u);
}

TEST_F(LogLimiter, ReportsOfLostDataAreNeverLeftOutUnsaid) {
    log_limiter limited(10, 200, 1s);
    std::vector<log_limiter::summary> told;
    for (int i = 0; i < 500; ++i) {
        // Five hundred one-offs use up this channel's volume of 200 first.
        limited.admit("device", severity_level::warning, "junk " + std::to_string(i), t0, told);
    }
    std::size_t passed = 0;
    // Each report of this message stands for 100 lost bytes.
    const log_limiter::loss lost{"bytes", 100};
    for (int i = 0; i < 30; ++i) {
        passed += limited.admit("device", severity_level::warning, "client dropped 100 bytes", t0,
                                told, &lost);
    }
    EXPECT_EQ(passed, 10u) << "a burst, beyond the volume the others used up";
    const auto summaries = limited.expire(t0 + 1s);
    const auto loss = std::find_if(summaries.begin(), summaries.end(), [](const auto& s) {
        return s.kind == log_limiter::limit::loss;
    });
    ASSERT_NE(loss, summaries.end());
    // Twenty left out at 100 bytes each gives 2000; the ten that passed are not in the total.
    EXPECT_EQ(log_limiter::summary_text(*loss),
              "left out 20 more reports of lost bytes within a second, 2000 bytes lost in all");
}

TEST_F(LogLimiter, RecordsFromManyThreadsAreEachPassedOrCountedOnce) {
    // An hour-long period and a huge volume, so only the burst limit acts during the run.
    log_limiter shared(10, 1000000, 1h);
    constexpr int threads = 4;
    constexpr int records = 5000;
    std::atomic<std::size_t> passed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            std::vector<log_limiter::summary> ignored;
            const std::string own = "own message " + std::to_string(t);
            for (int i = 0; i < records; ++i) {
                passed += shared.admit("device", severity_level::error, "the same message",
                                       clock::now(), ignored);
                passed += shared.admit("device", severity_level::error, own, clock::now(), ignored);
                // These expire calls come well inside the hour, so they end no period.
                if (i % 1000 == 0) shared.expire(clock::now());  // a flush thread's round
            }
        });
    }
    for (auto& w : writers) w.join();
    // Ten for the shared message and ten for each thread's own: 50.
    EXPECT_EQ(passed, 10u * (1 + threads)) << "one burst per message, however many threads";
    std::uint64_t counted = 0;
    for (const auto& s : shared.drain()) counted += s.dropped;
    // Four threads, 5000 rounds, two records a round: 40000.
    EXPECT_EQ(passed + counted, 2u * threads * records) << "nothing lost, nothing twice";
}

}  // namespace
}  // namespace kestd
