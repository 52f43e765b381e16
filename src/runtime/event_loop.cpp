#include "runtime/event_loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace qb {
namespace {

// Events taken per wait.
constexpr int kEvents = 64;

// A timer due sooner than this is not slept for: a wake-up through the
// kernel costs a system call and arrives microseconds late, as long as such
// a wait. The loop polls its descriptors once (timeout 0), then watches the
// clock, yielding the processor, until the timer is due. Only periods of
// about this length spin all the time (one session at 100,000/s); longer
// waits sleep.
constexpr SteadyClock::duration kSpinBelow = std::chrono::microseconds(10);

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// epoll_pwait2 (Linux 5.11) takes the nanosecond timeout. Where it is missing
// (an older kernel, or an emulator such as qemu-user that does not know the
// call), epoll_pwait waits instead, its timeout rounded up to whole
// milliseconds: a tick may then be up to a millisecond late, never early.
int wait_events(int epoll_fd, epoll_event* events, int max, const timespec* timeout) {
    static std::atomic<bool> pwait2_missing{false};
    if (!pwait2_missing.load(std::memory_order_relaxed)) {
        const int n = ::epoll_pwait2(epoll_fd, events, max, timeout, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        pwait2_missing.store(true, std::memory_order_relaxed);
    }
    int ms = -1;
    if (timeout != nullptr) {
        const std::int64_t ns = static_cast<std::int64_t>(timeout->tv_sec) * 1'000'000'000 + timeout->tv_nsec;
        ms = static_cast<int>(std::min<std::int64_t>((ns + 999'999) / 1'000'000, std::numeric_limits<int>::max()));
    }
    return ::epoll_pwait(epoll_fd, events, max, ms, nullptr);
}

}  // namespace

EventLoop::EventLoop() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw_errno("epoll_create1");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        const int err = errno;
        ::close(epoll_fd_);
        throw std::system_error(err, std::generic_category(), "eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = nullptr;  // the wake-up descriptor
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
        const int err = errno;
        ::close(wake_fd_);
        ::close(epoll_fd_);
        throw std::system_error(err, std::generic_category(), "epoll_ctl");
    }
    again_.reserve(64);
    again_now_.reserve(64);
}

EventLoop::~EventLoop() {
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

class EventLoop::Running {
public:
    explicit Running(EventLoop& loop) : loop_(loop) {
        if (loop_.running_) throw std::logic_error("event loop run from inside its own turn");
        loop_.running_ = true;
    }
    ~Running() { loop_.running_ = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    EventLoop& loop_;
};

void EventLoop::run() {
    Running running(*this);
    while (!stopped_) turn(std::nullopt);
}

bool EventLoop::run_until(const std::function<bool()>& done, std::optional<SteadyTime> deadline) {
    Running running(*this);
    while (true) {
        if (done()) return true;
        if (stopped_ || (deadline && SteadyClock::now() >= *deadline)) return false;
        turn(deadline);
    }
}

void EventLoop::stop() {
    {
        std::lock_guard lock(posted_mutex_);
        stop_requested_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void EventLoop::post(std::function<void()> work) {
    bool was_empty;
    {
        std::lock_guard lock(posted_mutex_);
        was_empty = posted_.empty();
        posted_.push_back(std::move(work));
    }
    // One wake-up per batch of posted work is enough.
    if (was_empty) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
}

void EventLoop::add(int fd, IoHandler& handler) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = &handler;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) throw_errno("epoll_ctl");
}

void EventLoop::want_writable(int fd, IoHandler& handler, bool on) {
    // Writability is watched only while a send waits: a socket that can send
    // would otherwise report it after every datagram the kernel frees.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET | (on ? EPOLLOUT : 0u);
    ev.data.ptr = &handler;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) throw_errno("epoll_ctl");
}

void EventLoop::remove(int fd, IoHandler& handler) {
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    std::erase(again_, &handler);
    std::replace(again_now_.begin(), again_now_.end(), &handler, static_cast<IoHandler*>(nullptr));
    if (current_events_ != nullptr) {
        for (int i = 0; i < current_count_; ++i)
            if (current_events_[i].data.ptr == &handler) current_events_[i].events = 0;
    }
}

void EventLoop::again(IoHandler& handler) {
    if (std::find(again_.begin(), again_.end(), &handler) == again_.end()) again_.push_back(&handler);
}

void EventLoop::schedule(Timer& timer, SteadyTime due) { timers_.schedule(timer, due); }

void EventLoop::cancel(Timer& timer) { timers_.cancel(timer); }

void EventLoop::fire_due_timers() {
    const SteadyTime now = SteadyClock::now();
    // Only timers due at this moment: one re-armed for "now" by its own
    // callback waits for the next turn, so descriptors are polled in between.
    while (Timer* t = timers_.pop_due(now)) t->fire_();
}

void EventLoop::run_posted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(posted_mutex_);
        work.swap(posted_);
        if (stop_requested_) stopped_ = true;
    }
    for (auto& w : work) w();
}

void EventLoop::turn(std::optional<SteadyTime> deadline) {
    std::optional<SteadyTime> wake_at = deadline;
    const std::optional<SteadyTime> next_timer = timers_.next_due();
    if (next_timer && (!wake_at || *next_timer < *wake_at)) wake_at = next_timer;

    const SteadyTime now = SteadyClock::now();
    SteadyClock::duration timeout = SteadyClock::duration::max();
    if (!again_.empty()) timeout = SteadyClock::duration::zero();
    else if (wake_at) timeout = std::max(*wake_at - now, SteadyClock::duration::zero());

    if (timeout > SteadyClock::duration::zero() && timeout < kSpinBelow && polled_last_turn_) {
        // Close enough to watch the clock; the next turn polls the descriptors.
        // Yielding lets a thread that shares this processor (the far end
        // of a loopback path, say) run meanwhile.
        while (SteadyClock::now() < *wake_at) sched_yield();
        polled_last_turn_ = false;
    } else {
        if (timeout < kSpinBelow) timeout = SteadyClock::duration::zero();
        epoll_event events[kEvents];
        timespec ts{};
        const timespec* tsp = nullptr;
        if (timeout != SteadyClock::duration::max()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            tsp = &ts;
        }
        const int n = wait_events(epoll_fd_, events, kEvents, tsp);
        if (n < 0 && errno != EINTR) throw_errno("epoll_pwait2");
        polled_last_turn_ = true;
        bool woken = false;
        current_events_ = events;
        current_count_ = n > 0 ? n : 0;
        for (int i = 0; i < current_count_; ++i) {
            if (events[i].data.ptr == nullptr) {
                woken = true;
                continue;
            }
            if (events[i].events == 0) continue;  // removed by an earlier handler of this batch
            static_cast<IoHandler*>(events[i].data.ptr)->on_io(events[i].events);
        }
        current_events_ = nullptr;
        current_count_ = 0;
        if (woken) {
            std::uint64_t count;
            (void)!::read(wake_fd_, &count, sizeof count);
            run_posted();
        }
    }

    fire_due_timers();

    if (!again_.empty()) {
        again_now_.swap(again_);
        for (IoHandler* h : again_now_)
            if (h != nullptr) h->on_io(EPOLLIN);
        again_now_.clear();
    }
}

}  // namespace qb
