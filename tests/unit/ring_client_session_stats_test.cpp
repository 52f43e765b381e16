#include "roundtrip/client_session_stats.h"

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RingSessionStats, FreshRecordIsZeroedWithMinimaAtTheLargestValue) {
    auto s = make_client_session_stats();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.get()) % 64, 0u);
    EXPECT_EQ(s->rtt_min_ns.load(), kMax);
    EXPECT_EQ(s->rtt_min_total_ns.load(), kMax);
    const std::atomic<std::uint64_t>* zeroed[] = {
        &s->sent,       &s->received,    &s->lost,         &s->duplicated,           &s->reordered,
        &s->rtt_count,  &s->rtt_sum_ns,  &s->rtt_max_ns,   &s->rtt_max_total_ns,     &s->too_low,
        &s->too_high,   &s->icmp_port_unreachable,         &s->icmp_host_unreachable,
        &s->icmp_network_unreachable,    &s->send_error,   &s->recv_error};
    for (const auto* field : zeroed) EXPECT_EQ(field->load(), 0u);
}

TEST(RingSessionStats, LowerAndRaiseOnlyMoveTowardsTheExtreme) {
    std::atomic<std::uint64_t> min{kMax};
    std::atomic<std::uint64_t> max{0};
    for (std::uint64_t v : {500u, 700u, 300u, 300u, 900u}) {
        atomic_lower(min, v);
        atomic_raise(max, v);
    }
    EXPECT_EQ(min.load(), 300u);
    EXPECT_EQ(max.load(), 900u);
}

TEST(RingSessionStats, ConcurrentLowerAndRaiseLoseNoExtreme) {
    std::atomic<std::uint64_t> min{kMax};
    std::atomic<std::uint64_t> max{0};
    constexpr std::uint64_t kPerThread = 20'000;
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t offers t+1, t+5, ...: the global extremes come from different threads.
            for (std::uint64_t i = 0; i < kPerThread; ++i) {
                const std::uint64_t v = 1 + t + 4 * i;
                atomic_lower(min, kPerThread * 4 + 10 - v);
                atomic_raise(max, v);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(max.load(), 4 * kPerThread);
    EXPECT_EQ(min.load(), 10u);
}

}  // namespace
}  // namespace qb
