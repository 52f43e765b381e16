/*
 * Maps round trips to log-linear buckets and back, and reads several session histograms as one
 * distribution. RttWindow sums the histograms' counts up to the highest bucket any has used. It
 * turns those counts into nearest-rank percentiles, and jitter sums into a mean. next_interval
 * subtracts the totals it kept from its previous call, so only one reader may drive it.
 * since_start reads totals without touching that kept state, so it can be called between intervals
 * without shifting them.
 */
#include "roundtrip/rtt_histogram.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>

namespace qb {
namespace {

constexpr std::size_t kBytes = RttHistogram::kBuckets * sizeof(std::atomic<std::uint64_t>);
// Values are scaled by 2^kBelowAnchor so that every octave starts at an
// integer (kAnchorNs << k) and the arithmetic below stays exact.
constexpr std::uint64_t kBase = RttHistogram::kAnchorNs;

}  // namespace

std::size_t RttHistogram::index_of(std::uint64_t ns) {
    if (ns == 0) return 0;
    // Above this bound, shifting by kBelowAnchor would overflow, so such values go straight to the
    // last bucket.
    if (ns > (~std::uint64_t{0} >> kBelowAnchor)) return kBuckets - 1;
    // One below the scaled value: a value exactly on a bound lands in the
    // bucket it closes, as a cumulative "at or below" count wants.
    const std::uint64_t u = (ns << kBelowAnchor) - 1;
    // Values up to 781 ns (scaled below 25000) all fall in bucket 0, the clamp at the low end.
    if (u < kBase) return 0;
    const int octave = std::bit_width(u / kBase) - 1;
    if (octave >= kOctaves) return kBuckets - 1;
    const std::uint64_t start = kBase << octave;
    // Example, ns = 25000: u = 799999, u / kBase = 31, octave 4, start 400000, sub = 399999 × 128
    // / 400000 = 127, index 639, the last bucket below octave_end(0) = 640; ns = 25001 lands in
    // 640.
    const std::uint64_t sub = ((u - start) * kSubBuckets) / start;
    return static_cast<std::size_t>(octave) * kSubBuckets + static_cast<std::size_t>(sub);
}

std::uint64_t RttHistogram::upper_bound_ns(std::size_t index) {
    const std::size_t octave = index / kSubBuckets;
    const std::uint64_t sub = index % kSubBuckets;
    const std::uint64_t start = kBase << octave;
    // Scaled upper bound start × (1 + (sub + 1)/128), back in nanoseconds, rounded up.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(start) * (kSubBuckets + sub + 1);
    // The divisor undoes both the 128 sub-buckets and the 2^5 scaling: bucket 639 gives 400000 ×
    // 256 / 4096 = 25000 exactly.
    const unsigned __int128 divisor = static_cast<unsigned __int128>(kSubBuckets) << kBelowAnchor;
    return static_cast<std::uint64_t>((scaled + divisor - 1) / divisor);
}

namespace {

// The jitter mean is an integer division; a bucket's upper bound is reported, never a value inside
// it.
RttDistribution distribution_of(const std::vector<std::uint64_t>& counts, std::uint64_t jitter_sum,
                                std::uint64_t jitter_count) {
    RttDistribution d;
    d.jitter_ns = jitter_count == 0 ? 0 : jitter_sum / jitter_count;
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    if (total == 0) return d;
    // Nearest rank: the sample at position ceil(p/100 × total), counted from 1.
    const auto rank = [total](unsigned p) { return (static_cast<unsigned __int128>(total) * p + 99) / 100; };
    std::uint64_t* const targets[] = {&d.p50_ns, &d.p90_ns, &d.p99_ns};
    const unsigned percents[] = {50, 90, 99};
    std::size_t next = 0;
    std::uint64_t cumulative = 0;
    // The inner while lets one bucket satisfy several ranks, and the scan stops once all three are
    // set. Example, total 10: ranks 5, 9 and 10.
    for (std::size_t i = 0; i < counts.size() && next < 3; ++i) {
        cumulative += counts[i];
        while (next < 3 && cumulative >= rank(percents[next])) *targets[next++] = RttHistogram::upper_bound_ns(i);
    }
    return d;
}

}  // namespace

RttWindow::RttWindow(std::vector<std::shared_ptr<RttHistogram>> histograms) : histograms_(std::move(histograms)) {}

// Buckets at or past every histogram's end() were never counted, so they are not read.
void RttWindow::sum_counts(std::vector<std::uint64_t>& out) const {
    std::size_t end = 0;
    for (const auto& h : histograms_) end = std::max(end, h->end());
    out.assign(end, 0);
    for (const auto& h : histograms_)
        for (std::size_t i = 0; i < end; ++i) out[i] += h->count(i);
}

RttDistribution RttWindow::next_interval() {
    sum_counts(scratch_);
    std::uint64_t jitter_sum = 0, jitter_count = 0;
    for (const auto& h : histograms_) {
        jitter_sum += h->jitter_sum_ns.load(std::memory_order_relaxed);
        jitter_count += h->jitter_count.load(std::memory_order_relaxed);
    }
    // Turned into the interval's counts in place; previous_ keeps the totals.
    if (previous_.size() < scratch_.size()) previous_.resize(scratch_.size(), 0);
    for (std::size_t i = 0; i < scratch_.size(); ++i) {
        const std::uint64_t now = scratch_[i];
        // A total below the kept one gives 0 instead of wrapping around.
        scratch_[i] = now > previous_[i] ? now - previous_[i] : 0;
        previous_[i] = now;
    }
    const auto diff = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    // Jitter sums and counts are differenced against the previous call in the same way as the
    // buckets.
    RttDistribution d = distribution_of(scratch_, diff(jitter_sum, previous_jitter_sum_),
                                        diff(jitter_count, previous_jitter_count_));
    previous_jitter_sum_ = jitter_sum;
    previous_jitter_count_ = jitter_count;
    return d;
}

RttDistribution RttWindow::since_start() const {
    std::uint64_t jitter_sum = 0, jitter_count = 0;
    for (const auto& h : histograms_) {
        jitter_sum += h->jitter_sum_ns.load(std::memory_order_relaxed);
        jitter_count += h->jitter_count.load(std::memory_order_relaxed);
    }
    std::vector<std::uint64_t> counts;
    sum_counts(counts);
    return distribution_of(counts, jitter_sum, jitter_count);
}

RttHistogram::RttHistogram() {
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    counts_ = static_cast<std::atomic<std::uint64_t>*>(p);  // zero pages are zero counts
}

// Copying is deleted, so each mapping has a single owner to unmap it.
RttHistogram::~RttHistogram() { ::munmap(counts_, kBytes); }

}  // namespace qb
