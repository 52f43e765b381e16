/*
 * Builds the process clock: tsc_usable asks CPUID for an invariant counter and RDTSCP, and
 * calibrate compares two (counter, monotonic) pairs read 50 ms apart, turning their ratio into a
 * multiplier scaled by 2^32. Any failed check falls back to CLOCK_MONOTONIC readings. create keeps
 * the result in a function-local static, so calibration and its sleep happen once per process.
 */
#include "runtime/clock.h"

#include <cpuid.h>

#include <algorithm>
#include <thread>

namespace qb {
namespace {

bool tsc_usable() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) || eax < 0x80000007) return false;
    eax = ebx = ecx = edx = 0;
    if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx)) return false;
    const bool invariant = (edx >> 8) & 1;
    eax = ebx = ecx = edx = 0;
    if (!__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) return false;
    const bool rdtscp = (edx >> 27) & 1;
    return invariant && rdtscp;
}

struct Pair {
    std::uint64_t tsc;
    std::uint64_t mono_ns;
};

std::uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A (counter, monotonic) pair read as close together as possible: of a few
// tries, the one whose counter readings bracket the clock read most tightly.
Pair read_pair() {
    Pair best{};
    std::uint64_t best_width = ~0ull;
    for (int i = 0; i < 16; ++i) {
        unsigned aux;
        std::uint64_t t0 = __rdtscp(&aux);
        std::uint64_t m = mono_ns();
        std::uint64_t t1 = __rdtscp(&aux);
        if (t1 - t0 < best_width) {
            best_width = t1 - t0;
            // The counter's midpoint stands for the moment of the clock read.
            best = {t0 + (t1 - t0) / 2, m};
        }
    }
    return best;
}

Clock calibrate() {
    if (!tsc_usable()) return Clock::monotonic();
    // 50 ms against CLOCK_MONOTONIC: the pair jitter of tens of nanoseconds
    // then weighs about one part per million.
    Pair a = read_pair();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Pair b = read_pair();
    // Counters that did not advance give no usable ratio.
    if (b.tsc <= a.tsc || b.mono_ns <= a.mono_ns) return Clock::monotonic();
    constexpr unsigned kShift = 32;
    const unsigned __int128 mult =
        (static_cast<unsigned __int128>(b.mono_ns - a.mono_ns) << kShift) / (b.tsc - a.tsc);
    // Zero, or too large for the 64-bit field, falls back to the monotonic clock.
    if (mult == 0 || mult > ~0ull) return Clock::monotonic();
    return Clock::from_calibration(static_cast<std::uint64_t>(mult), kShift);
}

}  // namespace

ClockPair Clock::now_with_wall_clock() const {
    constexpr std::uint64_t kTightNs = 1'000;
    ClockPair best{};
    std::uint64_t best_width = ~0ull;
    // Stops early once a pair is bracketed within one microsecond.
    for (int i = 0; i < 4 && best_width > kTightNs; ++i) {
        const std::uint64_t c0 = now();
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        const std::uint64_t c1 = now();
        const std::uint64_t width = delta_ns(c0, c1);
        if (width < best_width) {
            best_width = width;
            best = {c1, static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec};
        }
    }
    return best;
}

Clock Clock::create() {
    // Initialized once even under concurrent first calls; later calls return copies.
    static const Clock clock = calibrate();
    return clock;
}

}  // namespace qb
