/*
 * Implements the task lifecycle: start and cancel are posted to the task's loop, finish publishes
 * the outcome once under the join mutex and wakes any joiners, and join runs the caller's own loop
 * until that outcome appears or the limit passes.
 */
#include "runtime/task.h"

#include <atomic>

#include <fmt/format.h>

#include "common/frozen_texts.h"

namespace qb {

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

Task::Task(EventLoop& loop) : loop_(loop), id_(next_task_id()), join_(std::make_shared<JoinState>()) {}

void Task::start() {
    loop_.post([self = shared_from_this()] { self->guarded([&] { self->on_start(); }); });
}

void Task::cancel() {
    loop_.post([self = shared_from_this()] {
        if (self->ended_) return;
        self->finish(TaskOutcome{TaskOutcome::Kind::Cancelled, {}});
    });
}

void Task::finish(TaskOutcome outcome) {
    // ended_ is only touched on the task's loop, so the first finish wins without a lock; later
    // calls, such as a cancel landing after completion, do nothing.
    if (ended_) return;
    ended_ = true;
    try {
        on_stop();
    } catch (...) {
    }
    std::vector<EventLoop*> joiners;
    {
        std::lock_guard lock(join_->mutex);
        join_->outcome = std::move(outcome);
        joiners.swap(join_->joiners);
    }
    // An empty job wakes a joiner, which then finds the outcome.
    for (EventLoop* j : joiners) j->post([] {});
}

void Task::panic(std::string_view message) {
    finish(TaskOutcome{TaskOutcome::Kind::Panicked, fmt::format(frozen::kTaskFailure, id_, message)});
}

std::optional<TaskOutcome> Task::outcome() const {
    std::lock_guard lock(join_->mutex);
    return join_->outcome;
}

std::optional<TaskOutcome> Task::join(EventLoop& joiner, std::optional<std::chrono::steady_clock::duration> limit) {
    {
        std::lock_guard lock(join_->mutex);
        if (join_->outcome) return join_->outcome;
        // Registering under the same lock that finish takes means either the outcome is seen here
        // or finish finds this joiner and wakes it; no wake-up is lost.
        join_->joiners.push_back(&joiner);
    }
    std::optional<SteadyTime> deadline;
    if (limit) deadline = SteadyClock::now() + *limit;
    joiner.run_until([this] { return outcome().has_value(); }, deadline);
    std::lock_guard lock(join_->mutex);
    // Dropped on time-out too, so a later finish does not post to this loop.
    std::erase(join_->joiners, &joiner);
    return join_->outcome;
}

}  // namespace qb
