// The six counters of one server session, shared with the statistics task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qb {

// Written on every datagram: packets_received and packets_sent, on a cache
// line of their own so the rarely written error counters never share it.
struct SessionCounters {
    alignas(64) std::atomic<std::uint64_t> packets_received{0};
    std::atomic<std::uint64_t> packets_sent{0};
    alignas(64) std::atomic<std::uint64_t> invalid_key{0};
    std::atomic<std::uint64_t> decode_error{0};
    std::atomic<std::uint64_t> recv_error{0};
    std::atomic<std::uint64_t> send_error{0};
};
static_assert(sizeof(SessionCounters) == 128);
static_assert(alignof(SessionCounters) == 64);

// A plain copy of the six values.
struct ServerCounts {
    std::uint64_t packets_received = 0, packets_sent = 0, invalid_key = 0, decode_error = 0, recv_error = 0,
                  send_error = 0;

    static ServerCounts load(const SessionCounters& c) {
        constexpr auto r = std::memory_order_relaxed;
        return {c.packets_received.load(r), c.packets_sent.load(r), c.invalid_key.load(r),
                c.decode_error.load(r),     c.recv_error.load(r),   c.send_error.load(r)};
    }
    ServerCounts& operator+=(const ServerCounts& o) {
        packets_received += o.packets_received;
        packets_sent += o.packets_sent;
        invalid_key += o.invalid_key;
        decode_error += o.decode_error;
        recv_error += o.recv_error;
        send_error += o.send_error;
        return *this;
    }
};

// The sums over all sessions, as the records and the metrics show them.
inline ServerCounts total_counts(const std::vector<std::shared_ptr<SessionCounters>>& sessions) {
    ServerCounts totals;
    for (const auto& s : sessions) totals += ServerCounts::load(*s);
    return totals;
}

inline void increment(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace qb
