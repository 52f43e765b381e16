// The client clock: counter readings converted back from nanoseconds, and a
// kernel receive stamp (a wall-clock time) placed on the clock or refused.
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <optional>

namespace qb {
namespace {

TEST(Clock, WallTimesBecomeReadingsOrAreRefused) {
    // 2.5 counter ticks per nanosecond: mult/2^32 = 0.4 ns per tick.
    const Clock tsc = Clock::from_calibration((std::uint64_t{4} << 32) / 10, 32);
    const Clock mono = Clock::monotonic();
    const ClockPair now{10'000'000'000, 1'700'000'000'000'000'000};
    struct Case {
        const char* what;
        const Clock& clock;
        std::int64_t wall_ns;
        std::optional<std::uint64_t> reading;
    };
    const Case cases[] = {
        {"same moment", mono, now.realtime, now.clock},
        {"12 µs earlier, nanosecond clock", mono, now.realtime - 12'000, now.clock - 12'000},
        {"12 µs earlier, counter clock", tsc, now.realtime - 12'000, now.clock - 30'000},
        {"a second earlier: still placed", mono, now.realtime - 1'000'000'000, now.clock - 1'000'000'000},
        {"over a second earlier: a step", mono, now.realtime - 1'000'000'001, std::nullopt},
        {"after the wall clock's reading: a step", tsc, now.realtime + 1, std::nullopt},
        {"no stamp", mono, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = c.clock.reading_at_wall_time(now, c.wall_ns);
        ASSERT_EQ(got.has_value(), c.reading.has_value());
        // The counter conversion may be off by one tick from rounding.
        if (got) EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(*c.reading), 1.0);
    }
}

TEST(Clock, ConversionBackIsTheInverseOfDelta) {
    const Clock clock = Clock::create();
    const std::uint64_t reading = clock.now();
    for (std::uint64_t ns : {0ull, 1ull, 999ull, 25'000ull, 1'000'000ull, 999'999'999ull}) {
        const std::uint64_t earlier = clock.earlier_by_ns(reading, ns);
        EXPECT_NEAR(static_cast<double>(clock.delta_ns(earlier, reading)), static_cast<double>(ns), 2.0) << ns;
    }
    // Never below zero.
    EXPECT_EQ(clock.earlier_by_ns(5, 1'000'000), 0u);
}

TEST(Clock, ThePairIsReadTogether) {
    const Clock clock = Clock::create();
    const std::uint64_t before = clock.now();
    const ClockPair pair = clock.now_with_wall_clock();
    const std::uint64_t after = clock.now();
    EXPECT_GE(pair.clock, before);
    EXPECT_LE(pair.clock, after);
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t wall = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    EXPECT_LE(pair.realtime, wall);
    EXPECT_GT(pair.realtime, wall - 1'000'000'000);
}

}  // namespace
}  // namespace qb
