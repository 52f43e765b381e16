// Long-lived activities as tasks: an identifier, cancellation and a join
// outcome (completed, cancelled, or panicked with a message).
//
// A task is an object bound to one executor (one worker thread). All of its
// handlers run there, so its state needs no lock. Cancellation is posted to
// that executor; joining waits from a coroutine on any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qb {

struct TaskOutcome {
    enum class Kind { Completed, Cancelled, Panicked };
    Kind kind = Kind::Completed;
    std::string failure;  // for Panicked: the task's debug description
};

// A fresh task identifier (process-wide, starting at 1).
std::uint64_t next_task_id();

class Task : public std::enable_shared_from_this<Task> {
public:
    explicit Task(boost::asio::any_io_executor ex);
    virtual ~Task() = default;

    std::uint64_t id() const { return id_; }
    const boost::asio::any_io_executor& executor() const { return ex_; }

    // Starts the task on its executor.
    void start();
    // Requests cancellation; returns at once. Thread-safe.
    void cancel();
    // Waits until the task has ended, or for at most `limit`; nullopt on time-out.
    boost::asio::awaitable<std::optional<TaskOutcome>> join(
        std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

protected:
    // Runs on the executor when the task starts.
    virtual void on_start() = 0;
    // Runs on the executor when cancellation is requested: release the
    // socket and timers so pending handlers see the task has ended.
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
    struct JoinState;
    boost::asio::any_io_executor ex_;
    std::uint64_t id_;
    bool ended_ = false;  // touched on the task's executor only
    std::shared_ptr<JoinState> join_;
};

}  // namespace qb
