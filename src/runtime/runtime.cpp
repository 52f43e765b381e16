#include "runtime/runtime.h"

#include <sched.h>

#include <algorithm>
#include <sys/prctl.h>

#include "runtime/interrupt.h"

namespace qb {
namespace {
// The default 50 µs timer slack would make every send tick late by that
// much; the send grid wants the wait to end when asked.
void exact_timers() { prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); }
}  // namespace

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

Runtime::Runtime(std::size_t workers) {
    if (workers == 0) workers = 1;
    // Every descriptor the runtime needs is opened here, so that running out
    // of descriptors fails now and not in the middle of a run.
    for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<EventLoop>());
    prepare_interrupts(control_);
    spread_ = workers;
    exact_timers();
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([loop = workers_[i].get()] {
            exact_timers();
            loop->run();
        });
    }
}

Runtime::~Runtime() {
    for (auto& w : workers_) w->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

EventLoop& Runtime::next_worker() {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % spread_.load(std::memory_order_relaxed);
    return *workers_[i];
}

void Runtime::spread_over(std::size_t n) { spread_ = std::clamp<std::size_t>(n, 1, workers_.size()); }

}  // namespace qb
