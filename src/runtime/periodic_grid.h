// The tick grid of a periodic timer whose missed ticks are skipped: ticks
// fall on origin + k × period, and after a late tick the next one is the
// next grid point after the moment of serving, never a burst of catch-ups.
#pragma once

#include <chrono>

namespace qb {

class PeriodicGrid {
public:
    using Clock = std::chrono::steady_clock;
    PeriodicGrid() = default;
    PeriodicGrid(Clock::time_point origin, Clock::duration period) : origin_(origin), period_(period) {}

    // The first grid point strictly after `now` (the origin itself when now is before it).
    Clock::time_point next_after(Clock::time_point now) const {
        if (now < origin_) return origin_;
        auto k = (now - origin_) / period_;
        return origin_ + (k + 1) * period_;
    }

    Clock::time_point origin() const { return origin_; }
    Clock::duration period() const { return period_; }

private:
    Clock::time_point origin_{};
    Clock::duration period_{1};
};

}  // namespace qb
