// Every round trip of a session, counted in fine log-linear buckets: each
// octave from 781.25 ns up is split into 128 equal buckets (at most 0.8 %
// wide), 27 octaves reaching 104.9 s; values outside clamp to the end
// buckets. The octaves start at 25 µs × 2^j, so the exporter's classic
// buckets (25 µs doubling to 26.2 s) are exact sums of these.
//
// The session is the only writer; readers (statistics, scrapes) load the
// counts with relaxed atomics, no lock. The counts live in their own
// anonymous mapping, so buckets never reached cost no resident memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qb {

class RttHistogram {
public:
    static constexpr int kSubBuckets = 128;
    static constexpr int kOctaves = 27;
    static constexpr std::size_t kBuckets = static_cast<std::size_t>(kSubBuckets) * kOctaves;
    // The first octave starts at kAnchorNs / 2^kBelowAnchor ns.
    static constexpr std::uint64_t kAnchorNs = 25'000;
    static constexpr int kBelowAnchor = 5;

    // The bucket of a round trip in nanoseconds. A bucket holds the values
    // above its lower bound up to and including its upper bound.
    static std::size_t index_of(std::uint64_t ns);
    // The largest value a bucket holds, rounded up to whole nanoseconds.
    static std::uint64_t upper_bound_ns(std::size_t index);
    // One past the bucket that ends exactly at kAnchorNs × 2^j (j = 0 .. 21):
    // the buckets below this index hold the values at or below that bound.
    static constexpr std::size_t octave_end(int j) {
        return static_cast<std::size_t>(j + kBelowAnchor) * kSubBuckets;
    }

    // Throws std::bad_alloc when the mapping cannot be had.
    RttHistogram();
    ~RttHistogram();
    RttHistogram(const RttHistogram&) = delete;
    RttHistogram& operator=(const RttHistogram&) = delete;

    void record(std::uint64_t ns) {
        const std::size_t i = index_of(ns);
        counts_[i].fetch_add(1, std::memory_order_relaxed);
        // The session is the only writer: a plain store raises the end.
        if (i >= end_.load(std::memory_order_relaxed)) end_.store(i + 1, std::memory_order_relaxed);
    }
    std::uint64_t count(std::size_t index) const { return counts_[index].load(std::memory_order_relaxed); }
    // One past the highest bucket ever counted: readers need look no further.
    std::size_t end() const { return end_.load(std::memory_order_relaxed); }

    // |RTT(i) - RTT(i-1)| of consecutive round trips of the session, summed.
    void record_jitter(std::uint64_t difference_ns) {
        jitter_sum_ns.fetch_add(difference_ns, std::memory_order_relaxed);
        jitter_count.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> jitter_sum_ns{0};
    std::atomic<std::uint64_t> jitter_count{0};

private:
    std::atomic<std::uint64_t>* counts_;
    std::atomic<std::size_t> end_{0};
};

// Percentiles of a set of round trips (nearest rank: the upper bound of the
// first bucket at or above p % of the samples) and the mean absolute
// difference between consecutive round trips; 0 without samples.
struct RttDistribution {
    std::uint64_t p50_ns = 0;
    std::uint64_t p90_ns = 0;
    std::uint64_t p99_ns = 0;
    std::uint64_t jitter_ns = 0;

    bool operator==(const RttDistribution&) const = default;
};

// The distribution of the round trips recorded in one or more histograms, read
// the way the statistics task reads counters: since the start, or since its
// previous read. Owned by the reader; no lock.
class RttWindow {
public:
    explicit RttWindow(std::vector<std::shared_ptr<RttHistogram>> histograms);

    // Round trips recorded since the previous call (or the start).
    RttDistribution next_interval();
    // Every round trip recorded so far.
    RttDistribution since_start() const;

private:
    // Sums of the histograms' counts, up to the highest bucket any has used.
    void sum_counts(std::vector<std::uint64_t>& out) const;

    std::vector<std::shared_ptr<RttHistogram>> histograms_;
    std::vector<std::uint64_t> previous_;  // grows with the buckets in use
    std::vector<std::uint64_t> scratch_;
    std::uint64_t previous_jitter_sum_ = 0;
    std::uint64_t previous_jitter_count_ = 0;
};

}  // namespace qb
