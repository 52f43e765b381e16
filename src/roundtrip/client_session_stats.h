// The per-session statistics record shared by a client session, its ring, the
// statistics task and the client run.
//
// Writers and readers only use atomic operations, so nothing on the per-Tracer
// path locks. The three groups sit on separate cache lines: the ring's hot
// counters, the round-trip extremes the statistics task resets every tick, and
// the rarer error counters, so one group's writers do not invalidate another's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace qb {

inline constexpr std::uint64_t kNoRttMin = std::numeric_limits<std::uint64_t>::max();

struct alignas(64) ClientSessionStats {
    // Group 1: per-Tracer verdicts and round-trip sums.
    alignas(64) std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> duplicated{0};
    std::atomic<std::uint64_t> reordered{0};
    std::atomic<std::uint64_t> rtt_count{0};
    std::atomic<std::uint64_t> rtt_sum_ns{0};

    // Group 2: extremes; the interval pair is taken and reset by the statistics task.
    alignas(64) std::atomic<std::uint64_t> rtt_min_ns{kNoRttMin};
    std::atomic<std::uint64_t> rtt_max_ns{0};
    std::atomic<std::uint64_t> rtt_min_total_ns{kNoRttMin};
    std::atomic<std::uint64_t> rtt_max_total_ns{0};

    // Group 3: stray echoes and socket errors.
    alignas(64) std::atomic<std::uint64_t> too_low{0};
    std::atomic<std::uint64_t> too_high{0};
    std::atomic<std::uint64_t> icmp_port_unreachable{0};
    std::atomic<std::uint64_t> icmp_host_unreachable{0};
    std::atomic<std::uint64_t> icmp_network_unreachable{0};
    std::atomic<std::uint64_t> send_error{0};
    std::atomic<std::uint64_t> recv_error{0};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(alignof(ClientSessionStats) == 64);
static_assert(sizeof(ClientSessionStats) == 3 * 64);
static_assert(offsetof(ClientSessionStats, sent) == 0);
static_assert(offsetof(ClientSessionStats, rtt_sum_ns) == 6 * 8);
static_assert(offsetof(ClientSessionStats, rtt_min_ns) == 64);
static_assert(offsetof(ClientSessionStats, rtt_max_total_ns) == 64 + 3 * 8);
static_assert(offsetof(ClientSessionStats, too_low) == 128);
static_assert(offsetof(ClientSessionStats, recv_error) == 128 + 6 * 8);

// A fresh record: counters 0, minima at their largest value.
inline std::shared_ptr<ClientSessionStats> make_client_session_stats() {
    return std::make_shared<ClientSessionStats>();
}

// Lowers `target` to `value` if smaller; retries when another writer (or the
// statistics task's reset) got in between. Counters need no ordering.
inline void atomic_lower(std::atomic<std::uint64_t>& target, std::uint64_t value) {
    std::uint64_t current = target.load(std::memory_order_relaxed);
    while (value < current &&
           !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

// Raises `target` to `value` if larger; same retry rule as atomic_lower.
inline void atomic_raise(std::atomic<std::uint64_t>& target, std::uint64_t value) {
    std::uint64_t current = target.load(std::memory_order_relaxed);
    while (value > current &&
           !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

}  // namespace qb
