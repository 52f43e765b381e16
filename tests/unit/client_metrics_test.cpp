/*
 * Checks that the client's round-trip histogram is exported with caller-chosen bucket bounds as
 * well as the default doubling ones. Samples go into an RttHistogram in nanoseconds.
 * make_client_metrics wraps it as a Prometheus collectable, and rtt_buckets reads back each
 * (bound, cumulative count) pair from Collect().
 */
#include "client/client_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cmath>

namespace qb {
namespace {

// (upper bound, cumulative count) of the round-trip histogram's one series.
std::vector<std::pair<double, std::uint64_t>> rtt_buckets(prometheus::Collectable& metrics) {
    for (const auto& family : metrics.Collect()) {
        if (family.name != "quillbarrow_client_rtt_seconds") continue;
        std::vector<std::pair<double, std::uint64_t>> out;
        for (const auto& b : family.metric.at(0).histogram.bucket) out.emplace_back(b.upper_bound, b.cumulative_count);
        return out;
    }
    // An absent family yields an empty list, which the size assertions then catch.
    return {};
}

TEST(ClientMetricsBuckets, ChosenBoundsCountTheFineBucketsAtOrBelowThem) {
    auto histogram = std::make_shared<RttHistogram>();
    // Twenty samples: ten at 50 ms, five at 59.9 ms, three at 60.1 ms and two at 70 ms.
    const std::pair<std::uint64_t, int> samples[] = {
        {50'000'000, 10}, {59'900'000, 5}, {60'100'000, 3}, {70'000'000, 2}};
    for (auto [ns, n] : samples)
        for (int i = 0; i < n; ++i) histogram->record(ns);
    const SessionRecords records{make_client_session_stats()};
    auto probe = std::make_shared<ProbeProgress>();

    // Bounds are given in nanoseconds and exported in seconds, so 55,000,000 becomes 0.055.
    auto chosen = make_client_metrics(records, {histogram}, nullptr, probe, std::nullopt, nullptr,
                                      {55'000'000, 60'000'000, 65'000'000});
    const auto buckets = rtt_buckets(*chosen);
    ASSERT_EQ(buckets.size(), 4u);
    EXPECT_EQ(buckets[0], (std::pair<double, std::uint64_t>{0.055, 10}));
    // 59.9 ms lies in the fine bucket ending at 60 ms; 60.1 ms in the next.
    EXPECT_EQ(buckets[1], (std::pair<double, std::uint64_t>{0.06, 15}));
    EXPECT_EQ(buckets[2], (std::pair<double, std::uint64_t>{0.065, 18}));
    // The trailing +Inf bucket holds all twenty samples.
    EXPECT_TRUE(std::isinf(buckets[3].first));
    EXPECT_EQ(buckets[3].second, 20u);

    // Without chosen bounds: the classic 25 µs doubling, 21 bounds and +Inf.
    auto classic = make_client_metrics(records, {histogram}, nullptr, probe, std::nullopt);
    const auto standard = rtt_buckets(*classic);
    ASSERT_EQ(standard.size(), static_cast<std::size_t>(kRttBucketBounds) + 1);
    EXPECT_DOUBLE_EQ(standard[0].first, 25e-6);
    // Index 11 is 25 µs × 2^11 = 51.2 ms; it holds the ten 50 ms samples, and the next bound holds
    // all twenty.
    EXPECT_DOUBLE_EQ(standard[11].first, 0.0512);
    EXPECT_EQ(standard[11].second, 10u);  // 50 ms
    EXPECT_EQ(standard[12].second, 20u);  // 102.4 ms
}

}  // namespace
}  // namespace qb
