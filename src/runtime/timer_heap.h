// The schedule of one event loop's timers: an indexed binary min-heap on the
// due time. Each Timer keeps its own position, so rescheduling and cancelling
// are O(log n) without a search, and arming and firing never allocate (the
// heap's array is reserved up front and grows only past that).
//
// Timers due at the same time leave in no defined order among themselves;
// only their due times are ordered.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace qb {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

class EventLoop;
class TimerHeap;

// A due time in one loop's schedule. The callback is set once, so arming and
// firing never allocate.
class Timer {
public:
    explicit Timer(std::function<void()> fire) : fire_(std::move(fire)) {}
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    bool scheduled() const { return heap_ != nullptr; }
    SteadyTime due() const { return due_; }

private:
    friend class EventLoop;
    friend class TimerHeap;
    std::function<void()> fire_;
    SteadyTime due_{};
    TimerHeap* heap_ = nullptr;
    std::size_t index_ = 0;  // position in the heap while scheduled
};

class TimerHeap {
public:
    TimerHeap();
    // Timers still scheduled are left unscheduled.
    ~TimerHeap();
    TimerHeap(const TimerHeap&) = delete;
    TimerHeap& operator=(const TimerHeap&) = delete;

    // Inserts the timer, or moves it to `due` when already here; a timer
    // scheduled in another heap leaves that one first.
    void schedule(Timer& timer, SteadyTime due);
    // Takes the timer out; nothing when it is not in this heap.
    void cancel(Timer& timer);
    // The earliest timer due at or before `now`, taken out of the heap; null
    // when none is.
    Timer* pop_due(SteadyTime now);

    std::optional<SteadyTime> next_due() const;
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }

private:
    void sift_up(std::size_t i);
    void sift_down(std::size_t i);
    void swap_at(std::size_t a, std::size_t b);

    std::vector<Timer*> heap_;
};

}  // namespace qb
