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

    void record(std::uint64_t ns) { counts_[index_of(ns)].fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t count(std::size_t index) const { return counts_[index].load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t>* counts_;
};

}  // namespace qb
