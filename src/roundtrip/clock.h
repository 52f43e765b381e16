// The client's clock: raw 64-bit readings and their differences in nanoseconds.
//
// Where the processor has a counter that ticks at a constant rate (an
// invariant time-stamp counter with RDTSCP on x86-64, the generic timer on
// aarch64: roundtrip/cpu_counter.h), readings are counter ticks, converted by a
// multiply and shift calibrated once per process against CLOCK_MONOTONIC;
// otherwise readings are CLOCK_MONOTONIC nanoseconds. A copy is a few words
// and is shared read-only by every session.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "roundtrip/cpu_counter.h"

namespace qb {

// A clock reading and the wall clock (CLOCK_REALTIME, nanoseconds) at one
// moment, with the wall clock's distance from CLOCK_MONOTONIC then. Both are
// slewed alike, so the distance changes only when the wall clock is stepped
// (set, or a leap second).
struct ClockPair {
    std::uint64_t clock;
    std::int64_t realtime;
    // CLOCK_REALTIME minus CLOCK_MONOTONIC lies in [wall_offset, wall_offset + spread].
    std::int64_t wall_offset = 0;
    std::int64_t spread = 0;
};

class Clock {
public:
    // Chooses the source and calibrates (once per process; later calls copy).
    static Clock create();
    // A clock reading CLOCK_MONOTONIC, whatever the processor offers.
    static Clock monotonic() { return Clock{false, 1, 0}; }

    std::uint64_t now() const {
        if (counter_) return cpu_counter::read();
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
               static_cast<std::uint64_t>(ts.tv_nsec);
    }

    // Nanoseconds from earlier to later; 0 when later is not greater.
    std::uint64_t delta_ns(std::uint64_t earlier, std::uint64_t later) const {
        if (later <= earlier) return 0;
        std::uint64_t d = later - earlier;
        if (!counter_) return d;
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(d) * mult_) >> shift_);
    }

    // The reading `ns` nanoseconds before `reading`; 0 at the least.
    std::uint64_t earlier_by_ns(std::uint64_t reading, std::uint64_t ns) const {
        std::uint64_t d = ns;
        if (counter_) d = static_cast<std::uint64_t>((static_cast<unsigned __int128>(ns) * inverse_) >> 32);
        return d >= reading ? 0 : reading - d;
    }

    // The clock and the wall clock read together. Of a few tries, the pair
    // whose two clock readings bracket the wall-clock read most tightly, with
    // the later of the two: a pair read across a preemption would otherwise
    // make every wall-clock time it converts look older than it is.
    ClockPair now_with_wall_clock() const;

    // The clock's reading at a wall-clock time before `now` (a kernel receive
    // stamp), however long before, provided the wall clock was not stepped in
    // between (WallClockSteps tells). Nothing when the time is missing
    // (negative) or after `now`: it cannot be placed on this clock.
    std::optional<std::uint64_t> reading_at_wall_time(ClockPair now, std::int64_t wall_ns) const {
        const std::int64_t age = now.realtime - wall_ns;
        if (wall_ns < 0 || age < 0) return std::nullopt;
        return earlier_by_ns(now.clock, static_cast<std::uint64_t>(age));
    }

    bool uses_counter() const { return counter_; }
    std::uint64_t mult() const { return mult_; }
    unsigned shift() const { return shift_; }

    // Builds a counter clock from a known calibration (tests).
    static Clock from_calibration(std::uint64_t mult, unsigned shift) { return Clock{true, mult, shift}; }

private:
    Clock(bool counter, std::uint64_t mult, unsigned shift)
        : counter_(counter), mult_(mult), shift_(shift),
          inverse_(mult == 0 ? 0 : (static_cast<unsigned __int128>(1) << (shift + 32)) / mult) {}
    bool counter_;
    std::uint64_t mult_;
    unsigned shift_;
    // Counter ticks per nanosecond, scaled by 2^32 (a multiply instead of a
    // division when converting back).
    unsigned __int128 inverse_;
};

// Whether the kernel receive stamps of a batch can be placed on the clock:
// those taken since the wall clock's last step can, however old (echoes that
// waited in the socket while the client was stopped or starved), those taken
// before it cannot. A step shows as a change of the wall clock's distance
// from CLOCK_MONOTONIC between two pairs; it costs no system call.
class WallClockSteps {
public:
    // `start`: a pair read before the first datagram could arrive.
    explicit WallClockSteps(const ClockPair& start) : last_(start) {}

    // `now`: the pair read right after the read that took the batch;
    // `drained`: that read took fewer datagrams than asked, so the socket was
    // empty then. Every stamp of a batch was taken before its pair, so when
    // the wall clock was stepped since the previous pair, none of the batch
    // can be placed; nor can any datagram still queued, which arrived before
    // the next read that empties the socket. That next read's batch is
    // refused too, and every batch after it is taken.
    bool batch_usable(const ClockPair& now, bool drained) {
        const std::int64_t moved = now.wall_offset - last_.wall_offset;
        const bool stepped = (moved < 0 ? -moved : moved) > now.spread + last_.spread + kSlackNs;
        last_ = now;
        if (stepped) {
            ++steps_;
            settled_ = false;
            return false;
        }
        if (!settled_) {
            settled_ = drained;
            return false;
        }
        return true;
    }

    // Steps seen so far.
    std::uint64_t steps() const { return steps_; }

private:
    // The two clocks' nanosecond readings round separately.
    static constexpr std::int64_t kSlackNs = 100;
    ClockPair last_;
    bool settled_ = true;
    std::uint64_t steps_ = 0;
};

}  // namespace qb
