#include "ringbuffer/rtt_histogram.h"

#include <sys/mman.h>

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
    if (ns > (~std::uint64_t{0} >> kBelowAnchor)) return kBuckets - 1;
    // One below the scaled value: a value exactly on a bound lands in the
    // bucket it closes, as a cumulative "at or below" count wants.
    const std::uint64_t u = (ns << kBelowAnchor) - 1;
    if (u < kBase) return 0;
    const int octave = std::bit_width(u / kBase) - 1;
    if (octave >= kOctaves) return kBuckets - 1;
    const std::uint64_t start = kBase << octave;
    const std::uint64_t sub = ((u - start) * kSubBuckets) / start;
    return static_cast<std::size_t>(octave) * kSubBuckets + static_cast<std::size_t>(sub);
}

std::uint64_t RttHistogram::upper_bound_ns(std::size_t index) {
    const std::size_t octave = index / kSubBuckets;
    const std::uint64_t sub = index % kSubBuckets;
    const std::uint64_t start = kBase << octave;
    // Scaled upper bound start × (1 + (sub + 1)/128), back in nanoseconds, rounded up.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(start) * (kSubBuckets + sub + 1);
    const unsigned __int128 divisor = static_cast<unsigned __int128>(kSubBuckets) << kBelowAnchor;
    return static_cast<std::uint64_t>((scaled + divisor - 1) / divisor);
}

RttHistogram::RttHistogram() {
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    counts_ = static_cast<std::atomic<std::uint64_t>*>(p);  // zero pages are zero counts
}

RttHistogram::~RttHistogram() { ::munmap(counts_, kBytes); }

}  // namespace qb
