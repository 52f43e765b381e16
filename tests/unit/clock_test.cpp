// The client clock: counter readings converted back from nanoseconds, a
// kernel receive stamp (a wall-clock time) placed on the clock or refused,
// and the wall clock's steps told from stamps that are merely old.
#include "roundtrip/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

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
        {"1.6 s earlier (queued while stopped)", mono, now.realtime - 1'600'000'000, now.clock - 1'600'000'000},
        {"1.6 s earlier, counter clock", tsc, now.realtime - 1'600'000'000, now.clock - 4'000'000'000},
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
    // Within a tick: the counter may be coarser than a nanosecond (aarch64's
    // generic timer ticks at tens of MHz).
    const double tolerance = 2.0 + static_cast<double>(clock.delta_ns(reading, reading + 1));
    for (std::uint64_t ns : {0ull, 1ull, 999ull, 25'000ull, 1'000'000ull, 999'999'999ull, 1'600'000'000ull}) {
        const std::uint64_t earlier = clock.earlier_by_ns(reading, ns);
        EXPECT_NEAR(static_cast<double>(clock.delta_ns(earlier, reading)), static_cast<double>(ns), tolerance) << ns;
    }
    // Never below zero.
    EXPECT_EQ(clock.earlier_by_ns(5, 1'000'000), 0u);
}

// Batches of echoes, each with the pair read after its read: whether its
// stamps are placed, as the wall clock keeps its distance from the
// monotonic clock or is stepped.
TEST(Clock, StampsSinceTheLastStepArePlacedOthersAreNot) {
    constexpr std::int64_t kOffset = 1'700'000'000'000'000'000;
    struct Batch {
        std::int64_t offset_change;  // since the start pair
        std::int64_t spread;
        bool drained;
        bool usable;
    };
    struct Case {
        const char* what;
        std::vector<Batch> batches;
        std::uint64_t steps;
    };
    const Case cases[] = {
        {"no step: every batch", {{0, 300, true, true}, {0, 40, false, true}, {0, 40, true, true}}, 0},
        {"jitter within the pairs' spreads is no step", {{150, 100, true, true}, {-90, 100, true, true}}, 0},
        {"a step forward: that batch and the next, which empties the socket, are refused",
         {{0, 50, true, true}, {3'600'000'000'000, 50, true, false}, {3'600'000'000'000, 50, true, false},
          {3'600'000'000'000, 50, true, true}},
         1},
        {"a step back of 2 ms: refused until a read empties the socket",
         {{-2'000'000, 50, true, false}, {-2'000'000, 50, false, false}, {-2'000'000, 50, false, false},
          {-2'000'000, 50, true, false}, {-2'000'000, 50, true, true}},
         1},
        {"a leap second back, then a second step while still settling",
         {{-1'000'000'000, 50, true, false}, {-500'000'000, 50, true, false}, {-500'000'000, 50, true, false},
          {-500'000'000, 50, true, true}},
         2},
        {"a step of a microsecond is seen", {{0, 100, true, true}, {1'000, 100, true, false}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WallClockSteps steps(ClockPair{1'000, kOffset + 5'000, kOffset, 100});
        std::uint64_t clock = 1'000;
        for (std::size_t i = 0; i < c.batches.size(); ++i) {
            const Batch& b = c.batches[i];
            clock += 50'000'000;
            const std::int64_t offset = kOffset + b.offset_change;
            EXPECT_EQ(steps.batch_usable(ClockPair{clock, offset + static_cast<std::int64_t>(clock), offset, b.spread},
                                         b.drained),
                      b.usable)
                << "batch " << i;
        }
        EXPECT_EQ(steps.steps(), c.steps);
    }
}

// Real pairs a second apart, with the wall clock left alone: the distance
// stays within the spreads, and stamps of any age are placed.
TEST(Clock, RealPairsShowNoStep) {
    const Clock clock = Clock::create();
    WallClockSteps steps(clock.now_with_wall_clock());
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(steps.batch_usable(clock.now_with_wall_clock(), true)) << i;
    }
    EXPECT_EQ(steps.steps(), 0u);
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
    // The wall clock's distance from the monotonic clock, as read around the pair.
    const std::int64_t mono = [] {
        timespec m;
        clock_gettime(CLOCK_MONOTONIC, &m);
        return static_cast<std::int64_t>(m.tv_sec) * 1'000'000'000 + m.tv_nsec;
    }();
    EXPECT_GE(pair.spread, 0);
    EXPECT_NEAR(static_cast<double>(pair.wall_offset), static_cast<double>(wall - mono), 1'000'000.0);
}

}  // namespace
}  // namespace qb
