#include "runtime/runtime.h"

#include <sched.h>
#include <sys/prctl.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qb {
namespace {
Runtime* g_current = nullptr;
}

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

Runtime::Runtime(std::size_t threads) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
        // Each context opens its reactor's descriptors (epoll, eventfd,
        // timerfd) on first use; open them now, so that running out of
        // descriptors fails here and not in the middle of a run.
        boost::asio::steady_timer reserve(*contexts_.back());
    }
    // Likewise the process-wide pipe that carries signals to the interrupt
    // wait, which runs on context 0.
    boost::asio::signal_set reserve_signals(*contexts_[0]);
    g_current = this;
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([ctx = contexts_[i].get()] {
            // The default 50 µs timer slack would make every send tick late by
            // that much; the send grid wants the timer to fire when asked.
            prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
            ctx->run();
        });
    }
}

Runtime::~Runtime() {
    for (auto& g : guards_) g.reset();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    if (g_current == this) g_current = nullptr;
}

boost::asio::any_io_executor Runtime::next_executor() {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
}

Runtime& Runtime::current() { return *g_current; }

}  // namespace qb
