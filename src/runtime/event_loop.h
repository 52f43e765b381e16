// One event loop per thread: epoll_pwait2 with the nanosecond timeout of the
// thread's next due timer (epoll_pwait, in milliseconds, where the kernel
// lacks it), descriptors registered once (edge-triggered), an eventfd for
// work posted from other threads.
//
// Everything but post() and stop() is called on the loop's own thread. A
// handler that stops reading before its socket is empty asks for another turn
// with again(): an edge-triggered descriptor reports nothing new until then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/timer_heap.h"

struct epoll_event;

namespace qb {

// A registered descriptor's readiness: EPOLLIN, EPOLLOUT, EPOLLERR bits.
class IoHandler {
public:
    virtual void on_io(std::uint32_t events) = 0;

protected:
    ~IoHandler() = default;
};

class EventLoop {
public:
    // Throws std::system_error when the epoll or eventfd descriptor cannot be had.
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs until stop().
    void run();
    // Runs until `done` holds (checked after every turn) or the deadline has
    // passed; returns `done`'s last value. For the thread that sequences a run,
    // and as its sleep.
    //
    // Neither may be called from a handler, timer or posted work of the same
    // loop: a turn inside a turn would take over the batch being dispatched.
    // Such a call throws std::logic_error, which a task's guard turns into the
    // task's panic.
    bool run_until(const std::function<bool()>& done, std::optional<SteadyTime> deadline = std::nullopt);

    // Thread-safe.
    void stop();
    void post(std::function<void()> work);

    // The loop's thread only. Descriptors are watched for reading, edge-triggered.
    void add(int fd, IoHandler& handler);
    // Adds or drops the interest in writability (rare: a full send buffer).
    void want_writable(int fd, IoHandler& handler, bool on);
    void remove(int fd, IoHandler& handler);
    // Calls handler.on_io(EPOLLIN) again at the next turn, after the other
    // descriptors and timers of that turn.
    void again(IoHandler& handler);

    void schedule(Timer& timer, SteadyTime due);
    void cancel(Timer& timer);

private:
    void turn(std::optional<SteadyTime> deadline);
    void fire_due_timers();
    // Marks the loop running for one run() or run_until(); refuses a nested one.
    class Running;
    void run_posted();

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    bool stopped_ = false;
    bool running_ = false;  // inside run() or run_until()
    bool polled_last_turn_ = true;
    // The batch being dispatched, so that remove() can void a removed handler's event.
    epoll_event* current_events_ = nullptr;
    int current_count_ = 0;
    TimerHeap timers_;
    std::vector<IoHandler*> again_;
    std::vector<IoHandler*> again_now_;

    std::mutex posted_mutex_;
    std::vector<std::function<void()>> posted_;
    bool stop_requested_ = false;  // under posted_mutex_
};

}  // namespace qb
