#include "runtime/task.h"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qb {

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Shared with joiners on other threads, hence the mutex; touched only at the
// start and the end of a task, never per datagram.
struct Task::JoinState {
    std::mutex mutex;
    std::optional<TaskOutcome> outcome;
    std::vector<std::function<void()>> wakers;
};

Task::Task(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)), id_(next_task_id()), join_(std::make_shared<JoinState>()) {}

void Task::start() {
    boost::asio::post(ex_, [self = shared_from_this()] { self->guarded([&] { self->on_start(); }); });
}

void Task::cancel() {
    boost::asio::post(ex_, [self = shared_from_this()] {
        if (self->ended_) return;
        self->finish(TaskOutcome{TaskOutcome::Kind::Cancelled, {}});
    });
}

void Task::finish(TaskOutcome outcome) {
    if (ended_) return;
    ended_ = true;
    try {
        on_stop();
    } catch (...) {
    }
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(join_->mutex);
        join_->outcome = std::move(outcome);
        wakers.swap(join_->wakers);
    }
    for (auto& w : wakers) w();
}

void Task::panic(std::string_view message) {
    finish(TaskOutcome{TaskOutcome::Kind::Panicked,
                       fmt::format("JoinError::Panic(Id({}), \"{}\")", id_, message)});
}

boost::asio::awaitable<std::optional<TaskOutcome>> Task::join(
    std::optional<std::chrono::steady_clock::duration> limit) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex);
    if (limit) timer->expires_after(*limit);
    else timer->expires_at(std::chrono::steady_clock::time_point::max());
    {
        std::lock_guard lock(join_->mutex);
        if (join_->outcome) co_return join_->outcome;
        // The timer belongs to the joiner's executor: cancel it there.
        join_->wakers.push_back([ex, timer] { boost::asio::post(ex, [timer] { timer->cancel(); }); });
    }
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::lock_guard lock(join_->mutex);
    co_return join_->outcome;
}

}  // namespace qb
