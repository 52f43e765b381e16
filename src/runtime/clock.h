// The client's clock: raw 64-bit readings and their differences in nanoseconds.
//
// Where the processor has an invariant time-stamp counter and RDTSCP, readings
// are counter ticks, converted by a multiply and shift calibrated once per
// process against CLOCK_MONOTONIC; otherwise readings are CLOCK_MONOTONIC
// nanoseconds. A copy is a few words and is shared read-only by every session.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include <x86intrin.h>

namespace qb {

// A clock reading and the wall clock (CLOCK_REALTIME, nanoseconds) at one moment.
struct ClockPair {
    std::uint64_t clock;
    std::int64_t realtime;
};

class Clock {
public:
    // Chooses the source and calibrates (once per process; later calls copy).
    static Clock create();
    // A clock reading CLOCK_MONOTONIC, whatever the processor offers.
    static Clock monotonic() { return Clock{false, 1, 0}; }

    std::uint64_t now() const {
        if (tsc_) {
            unsigned aux;
            return __rdtscp(&aux);
        }
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
               static_cast<std::uint64_t>(ts.tv_nsec);
    }

    // Nanoseconds from earlier to later; 0 when later is not greater.
    std::uint64_t delta_ns(std::uint64_t earlier, std::uint64_t later) const {
        if (later <= earlier) return 0;
        std::uint64_t d = later - earlier;
        if (!tsc_) return d;
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(d) * mult_) >> shift_);
    }

    // The reading `ns` nanoseconds (at most about a second) before `reading`; 0 at the least.
    std::uint64_t earlier_by_ns(std::uint64_t reading, std::uint64_t ns) const {
        std::uint64_t d = ns;
        if (tsc_) d = static_cast<std::uint64_t>((static_cast<unsigned __int128>(ns) * inverse_) >> 32);
        return d >= reading ? 0 : reading - d;
    }

    // The clock and the wall clock read together. Of a few tries, the pair
    // whose two clock readings bracket the wall-clock read most tightly, with
    // the later of the two: a pair read across a preemption would otherwise
    // make every wall-clock time it converts look older than it is.
    ClockPair now_with_wall_clock() const;

    // The clock's reading at a wall-clock time shortly before `now` (a
    // kernel receive stamp). Nothing when the time is missing (negative),
    // after `now` or more than a second before it: the wall clock was
    // stepped in between, and the time cannot be placed on this clock.
    std::optional<std::uint64_t> reading_at_wall_time(ClockPair now, std::int64_t wall_ns) const {
        constexpr std::int64_t kMaxAgeNs = 1'000'000'000;
        const std::int64_t age = now.realtime - wall_ns;
        if (wall_ns < 0 || age < 0 || age > kMaxAgeNs) return std::nullopt;
        return earlier_by_ns(now.clock, static_cast<std::uint64_t>(age));
    }

    bool uses_tsc() const { return tsc_; }
    std::uint64_t mult() const { return mult_; }
    unsigned shift() const { return shift_; }

    // Builds a counter clock from a known calibration (tests).
    static Clock from_calibration(std::uint64_t mult, unsigned shift) { return Clock{true, mult, shift}; }

private:
    Clock(bool tsc, std::uint64_t mult, unsigned shift)
        : tsc_(tsc), mult_(mult), shift_(shift),
          inverse_(mult == 0 ? 0 : (static_cast<unsigned __int128>(1) << (shift + 32)) / mult) {}
    bool tsc_;
    std::uint64_t mult_;
    unsigned shift_;
    // Counter ticks per nanosecond, scaled by 2^32 (a multiply instead of a
    // division when converting back).
    unsigned __int128 inverse_;
};

}  // namespace qb
