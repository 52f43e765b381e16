#include "roundtrip/rtt_histogram.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qb {
namespace {

TEST(RttHistogram, BoundsOfTheExporterBucketsAreExact) {
    // A value exactly on 25 µs × 2^j is at or below it; one nanosecond more is not.
    for (int j = 0; j <= 20; ++j) {
        const std::uint64_t bound = RttHistogram::kAnchorNs << j;
        EXPECT_LT(RttHistogram::index_of(bound), RttHistogram::octave_end(j)) << j;
        EXPECT_EQ(RttHistogram::index_of(bound), RttHistogram::octave_end(j) - 1) << j;
        EXPECT_EQ(RttHistogram::index_of(bound + 1), RttHistogram::octave_end(j)) << j;
        EXPECT_EQ(RttHistogram::upper_bound_ns(RttHistogram::octave_end(j) - 1), bound) << j;
    }
}

TEST(RttHistogram, EveryValueLiesInItsBucketWithinOnePercent) {
    // Values from 1 µs to 60 s (and a walk over many in between): the bucket's
    // upper bound is at or above the value and less than 1 % above it.
    std::size_t previous = 0;
    for (double v = 1000; v <= 60e9; v *= 1.0003) {
        const auto ns = static_cast<std::uint64_t>(v);
        const std::size_t i = RttHistogram::index_of(ns);
        ASSERT_LT(i, RttHistogram::kBuckets);
        ASSERT_GE(i, previous) << ns;  // monotonic
        previous = i;
        const std::uint64_t upper = RttHistogram::upper_bound_ns(i);
        ASSERT_GE(upper, ns);
        ASSERT_LT(static_cast<double>(upper - ns), 0.01 * static_cast<double>(ns) + 1) << ns;
        if (i > 0) {
            ASSERT_LE(RttHistogram::upper_bound_ns(i - 1), ns) << ns;  // not in the bucket below
        }
    }
}

TEST(RttHistogram, EndsClampAndCountsAccumulate) {
    EXPECT_EQ(RttHistogram::index_of(0), 0u);
    EXPECT_EQ(RttHistogram::index_of(1), 0u);
    EXPECT_EQ(RttHistogram::index_of(781), 0u);
    EXPECT_EQ(RttHistogram::index_of(std::uint64_t{200} * 1'000'000'000), RttHistogram::kBuckets - 1);
    EXPECT_EQ(RttHistogram::index_of(~std::uint64_t{0}), RttHistogram::kBuckets - 1);
    EXPECT_GE(RttHistogram::upper_bound_ns(RttHistogram::kBuckets - 1), std::uint64_t{60} * 1'000'000'000);

    RttHistogram h;
    for (int i = 0; i < 3; ++i) h.record(40'000);
    h.record(25'000);
    EXPECT_EQ(h.count(RttHistogram::index_of(40'000)), 3u);
    EXPECT_EQ(h.count(RttHistogram::index_of(25'000)), 1u);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < RttHistogram::kBuckets; ++i) total += h.count(i);
    EXPECT_EQ(total, 4u);
}

}  // namespace
}  // namespace qb
