// The runtime: one event loop per worker thread for the sessions, and the
// control loop of the thread that sequences the run (probe, statistics ticks,
// shutdown), which runs inside that thread's waits.
//
// A task placed on a worker loop runs on that thread alone and needs no lock;
// sessions are spread over the workers round-robin.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/event_loop.h"

namespace qb {

// Processors this process may run on (its affinity mask), at least 1.
std::size_t available_processors();

class Runtime {
public:
    // Throws std::system_error when a loop's descriptors, the signal
    // descriptor or a worker thread cannot be had.
    explicit Runtime(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The loop of the thread that built the runtime.
    EventLoop& control() { return control_; }
    // The next worker loop in round-robin order, for spreading sessions.
    EventLoop& next_worker();
    std::size_t size() const { return workers_.size(); }
    // Spreads sessions over the first `n` workers only (at least 1, at most
    // all); the others sleep without a timer and cost nothing.
    void spread_over(std::size_t n);

private:
    EventLoop control_;
    std::vector<std::unique_ptr<EventLoop>> workers_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> spread_{1};
};

}  // namespace qb
