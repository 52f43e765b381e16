/*
 * Keeps timers in a min-heap of pointers where each Timer records its owning heap and its own
 * index; swap_at rewrites both indices on every move, so cancel and reschedule find a timer
 * directly. Timer and heap clear each other's link when destroyed, so neither is left pointing at
 * the other.
 */
#include "runtime/timer_heap.h"

#include <utility>

namespace qb {

Timer::~Timer() {
    if (heap_ != nullptr) heap_->cancel(*this);
}

TimerHeap::TimerHeap() { heap_.reserve(64); }

TimerHeap::~TimerHeap() {
    for (Timer* t : heap_) t->heap_ = nullptr;
}

void TimerHeap::schedule(Timer& timer, SteadyTime due) {
    if (timer.heap_ != nullptr && timer.heap_ != this) timer.heap_->cancel(timer);
    timer.due_ = due;
    // Already here: the new due may be earlier or later, so both sifts run and at most one of them
    // moves the timer.
    if (timer.heap_ == this) {
        sift_up(timer.index_);
        sift_down(timer.index_);
        return;
    }
    timer.heap_ = this;
    timer.index_ = heap_.size();
    heap_.push_back(&timer);
    sift_up(timer.index_);
}

void TimerHeap::cancel(Timer& timer) {
    if (timer.heap_ != this) return;
    const std::size_t i = timer.index_;
    const std::size_t last = heap_.size() - 1;
    // The last entry fills the hole, then sifts either way. E.g. dues [1,5,3], cancelling index 1:
    // 3 moves there, giving [1,3], and neither sift moves it.
    if (i != last) swap_at(i, last);
    heap_.pop_back();
    timer.heap_ = nullptr;
    if (i < heap_.size()) {
        sift_up(i);
        sift_down(i);
    }
}

Timer* TimerHeap::pop_due(SteadyTime now) {
    if (heap_.empty() || heap_.front()->due_ > now) return nullptr;
    Timer* t = heap_.front();
    // Reuses cancel, which also clears the timer's heap link, so the caller gets it back
    // unscheduled.
    cancel(*t);
    return t;
}

std::optional<SteadyTime> TimerHeap::next_due() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front()->due_;
}

void TimerHeap::swap_at(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->index_ = a;
    heap_[b]->index_ = b;
}

void TimerHeap::sift_up(std::size_t i) {
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (heap_[parent]->due_ <= heap_[i]->due_) return;
        swap_at(i, parent);
        i = parent;
    }
}

void TimerHeap::sift_down(std::size_t i) {
    while (true) {
        const std::size_t l = 2 * i + 1, r = l + 1;
        std::size_t least = i;
        if (l < heap_.size() && heap_[l]->due_ < heap_[least]->due_) least = l;
        if (r < heap_.size() && heap_[r]->due_ < heap_[least]->due_) least = r;
        if (least == i) return;
        swap_at(i, least);
        i = least;
    }
}

}  // namespace qb
