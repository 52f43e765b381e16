#include "roundtrip/clock.h"

#include <algorithm>
#include <thread>

namespace qb {
namespace {

struct Pair {
    std::uint64_t ticks;
    std::uint64_t mono_ns;
};

std::int64_t read_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::uint64_t mono_ns() { return static_cast<std::uint64_t>(read_ns(CLOCK_MONOTONIC)); }

// A (counter, monotonic) pair read as close together as possible: of a few
// tries, the one whose counter readings bracket the clock read most tightly.
Pair read_pair() {
    Pair best{};
    std::uint64_t best_width = ~0ull;
    for (int i = 0; i < 16; ++i) {
        std::uint64_t t0 = cpu_counter::read();
        std::uint64_t m = mono_ns();
        std::uint64_t t1 = cpu_counter::read();
        if (t1 - t0 < best_width) {
            best_width = t1 - t0;
            best = {t0 + (t1 - t0) / 2, m};
        }
    }
    return best;
}

Clock calibrate() {
    if (!cpu_counter::available()) return Clock::monotonic();
    // 50 ms against CLOCK_MONOTONIC: the pair jitter of tens of nanoseconds
    // then weighs about one part per million.
    Pair a = read_pair();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Pair b = read_pair();
    if (b.ticks <= a.ticks || b.mono_ns <= a.mono_ns) return Clock::monotonic();
    constexpr unsigned kShift = 32;
    unsigned __int128 mult = (static_cast<unsigned __int128>(b.mono_ns - a.mono_ns) << kShift) / (b.ticks - a.ticks);
    if (const std::uint64_t hz = cpu_counter::stated_hz()) {
        // A stated rate is exact, once the measurement confirms it to 0.1 %:
        // firmware has been known to state a wrong one, and an emulator's
        // counter (qemu-user's) need not tick at the rate it states.
        const unsigned __int128 stated = (static_cast<unsigned __int128>(1'000'000'000) << kShift) / hz;
        const unsigned __int128 off = stated > mult ? stated - mult : mult - stated;
        if (off * 1000 > stated) return Clock::monotonic();
        mult = stated;
    }
    if (mult == 0 || mult > ~0ull) return Clock::monotonic();
    return Clock::from_calibration(static_cast<std::uint64_t>(mult), kShift);
}

}  // namespace

ClockPair Clock::now_with_wall_clock() const {
    constexpr std::uint64_t kTightNs = 1'000;
    ClockPair best{};
    std::uint64_t best_width = ~0ull;
    for (int i = 0; i < 4 && best_width > kTightNs; ++i) {
        // The monotonic time at the wall-clock read: on the monotonic clock
        // it lies between c0 and c1; with a counter, between the monotonic
        // read and c1.
        const std::uint64_t c0 = now();
        const std::int64_t mono = counter_ ? read_ns(CLOCK_MONOTONIC) : 0;
        const std::int64_t wall = read_ns(CLOCK_REALTIME);
        const std::uint64_t c1 = now();
        const std::uint64_t width = delta_ns(c0, c1);
        if (width < best_width) {
            best_width = width;
            const std::int64_t spread = static_cast<std::int64_t>(width);
            const std::int64_t latest_mono = counter_ ? mono + spread : static_cast<std::int64_t>(c1);
            best = {c1, wall, wall - latest_mono, spread};
        }
    }
    return best;
}

Clock Clock::create() {
    static const Clock clock = calibrate();
    return clock;
}

}  // namespace qb
