// The timer schedule against a plain model: every timer's due time or none.
// Random schedules, reschedules, cancels and pops of the due timers, from a
// fixed list of seeds; after each step the heap must agree with the model on
// which timers are scheduled, when, and which comes next. Timers due at the
// same time leave in no defined order, so a pop is checked by its due time.
#include "runtime/timer_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace qb {
namespace {

using std::chrono::nanoseconds;

constexpr std::size_t kTimers = 24;
// Due times from a small range, so that many timers share one.
constexpr std::uint64_t kTimeRange = 40;

struct Model {
    std::array<std::optional<SteadyTime>, kTimers> due;

    std::optional<SteadyTime> earliest() const {
        std::optional<SteadyTime> e;
        for (const auto& d : due)
            if (d && (!e || *d < *e)) e = d;
        return e;
    }
    std::size_t size() const {
        return static_cast<std::size_t>(std::count_if(due.begin(), due.end(), [](const auto& d) { return d.has_value(); }));
    }
};

void expect_agree(const TimerHeap& heap, const std::vector<std::unique_ptr<Timer>>& timers, const Model& model) {
    ASSERT_EQ(heap.size(), model.size());
    ASSERT_EQ(heap.empty(), model.size() == 0);
    ASSERT_EQ(heap.next_due(), model.earliest());
    for (std::size_t i = 0; i < kTimers; ++i) {
        ASSERT_EQ(timers[i]->scheduled(), model.due[i].has_value()) << "timer " << i;
        if (model.due[i]) {
            ASSERT_EQ(timers[i]->due(), *model.due[i]) << "timer " << i;
        }
    }
}

TEST(TimerHeap, AgreesWithAModelThroughRandomScheduleCancelAndPop) {
    const SteadyTime origin{};
    for (std::uint64_t seed : {1u, 2u, 3u, 7u, 42u, 1234u, 99991u, 31337u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        TimerHeap heap;
        Model model;
        std::vector<std::unique_ptr<Timer>> timers;
        for (std::size_t i = 0; i < kTimers; ++i) timers.push_back(std::make_unique<Timer>([] {}));
        // Time moves forward as timers are popped; new due times lie around it,
        // some already past.
        std::uint64_t now = 0;
        for (int step = 0; step < 4000; ++step) {
            const std::size_t i = rng() % kTimers;
            const std::uint64_t op = rng() % 10;
            if (op < 5) {
                // Insert or reschedule (earlier or later than before).
                const SteadyTime due = origin + nanoseconds(now + rng() % kTimeRange);
                heap.schedule(*timers[i], due);
                model.due[i] = due;
            } else if (op < 7) {
                heap.cancel(*timers[i]);  // also when not scheduled: nothing happens
                model.due[i].reset();
            } else {
                now += rng() % (kTimeRange / 2);
                const SteadyTime at = origin + nanoseconds(now);
                SteadyTime last{};
                while (Timer* t = heap.pop_due(at)) {
                    const auto it = std::find_if(timers.begin(), timers.end(),
                                                 [&](const auto& p) { return p.get() == t; });
                    ASSERT_NE(it, timers.end());
                    const std::size_t k = static_cast<std::size_t>(it - timers.begin());
                    // The earliest of the model's, and not before the one popped before it.
                    ASSERT_TRUE(model.due[k].has_value()) << "popped timer " << k << " was not scheduled";
                    ASSERT_EQ(*model.due[k], *model.earliest());
                    ASSERT_LE(*model.due[k], at);
                    ASSERT_GE(*model.due[k], last);
                    ASSERT_FALSE(t->scheduled());
                    last = *model.due[k];
                    model.due[k].reset();
                }
                // Nothing due is left behind.
                const auto next = model.earliest();
                ASSERT_TRUE(!next || *next > at);
            }
            expect_agree(heap, timers, model);
        }
    }
}

TEST(TimerHeap, ATimerBelongsToOneHeapAtATime) {
    const SteadyTime t0{};
    Timer a([] {}), b([] {});
    TimerHeap first;
    {
        TimerHeap second;
        first.schedule(a, t0 + nanoseconds(5));
        first.schedule(b, t0 + nanoseconds(9));
        // Scheduled in another heap, it leaves the first.
        second.schedule(a, t0 + nanoseconds(1));
        EXPECT_EQ(first.size(), 1u);
        EXPECT_EQ(first.next_due(), t0 + nanoseconds(9));
        EXPECT_EQ(second.next_due(), t0 + nanoseconds(1));
        // Cancelling through the wrong heap changes nothing.
        first.cancel(a);
        EXPECT_EQ(second.size(), 1u);
        EXPECT_TRUE(a.scheduled());
    }
    // A heap that goes leaves its timers unscheduled; one destroyed while
    // scheduled leaves its heap.
    EXPECT_FALSE(a.scheduled());
    {
        Timer gone([] {});
        first.schedule(gone, t0);
        EXPECT_EQ(first.size(), 2u);
    }
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(first.pop_due(t0 + nanoseconds(8)), nullptr);
    EXPECT_EQ(first.pop_due(t0 + nanoseconds(9)), &b);
    EXPECT_TRUE(first.empty());
}

}  // namespace
}  // namespace qb
