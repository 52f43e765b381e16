// Long-lived activities as tasks: an identifier, cancellation and a join
// outcome (completed, cancelled, or panicked with a message).
//
// A task is an object bound to one event loop (one thread). All of its
// handlers run there, so its state needs no lock. Cancellation is posted to
// that loop; joining runs the joiner's own loop until the task has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/event_loop.h"

namespace qb {

struct TaskOutcome {
    enum class Kind { Completed, Cancelled, Panicked };
    Kind kind = Kind::Completed;
    std::string failure;  // for Panicked: the task's description of the failure
};

// A fresh task identifier (process-wide, starting at 1).
std::uint64_t next_task_id();

class Task : public std::enable_shared_from_this<Task> {
public:
    explicit Task(EventLoop& loop);
    virtual ~Task() = default;

    std::uint64_t id() const { return id_; }
    EventLoop& loop() const { return loop_; }

    // Starts the task on its loop.
    void start();
    // Requests cancellation; returns at once. Thread-safe.
    void cancel();
    // The outcome once the task has ended. Thread-safe.
    std::optional<TaskOutcome> outcome() const;
    // Runs `joiner` (the calling thread's loop) until the task has ended, for
    // at most `limit`; nullopt on time-out.
    std::optional<TaskOutcome> join(EventLoop& joiner,
                                    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

protected:
    // Runs on the loop when the task starts.
    virtual void on_start() = 0;
    // Runs on the loop when the task ends: release the socket and timers.
    virtual void on_stop() = 0;

    bool ended() const { return ended_; }
    // Ends the task with the outcome (first call wins) and stops it.
    void finish(TaskOutcome outcome);
    // Ends the task abnormally with an exception's message.
    void panic(std::string_view message);

    // Wraps a handler body: skipped once the task has ended, exceptions turn
    // into a panic of the task.
    template <typename F>
    void guarded(F&& body) {
        if (ended_) return;
        try {
            body();
        } catch (const std::exception& e) {
            panic(e.what());
        }
    }

private:
    // Shared with joiners on other threads, hence the mutex; touched only at
    // the start and the end of a task, never per datagram.
    struct JoinState {
        mutable std::mutex mutex;
        std::optional<TaskOutcome> outcome;
        std::vector<EventLoop*> joiners;
    };
    EventLoop& loop_;
    std::uint64_t id_;
    bool ended_ = false;  // touched on the task's loop only
    std::shared_ptr<JoinState> join_;
};

}  // namespace qb
