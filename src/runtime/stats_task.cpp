#include "runtime/stats_task.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.h"
#include "common/output.h"
#include "post_actor/post_actor.h"
#include "runtime/final_record_channel.h"
#include "runtime/periodic_grid.h"
#include "runtime/task.h"

namespace qb {
namespace {

class StatsTask final : public Task {
public:
    StatsTask(boost::asio::any_io_executor ex, std::uint64_t interval_secs, StatsTick tick,
              std::shared_ptr<FinalRecordChannel> final_records, std::optional<PostSender> post)
        : Task(ex), interval_secs_(interval_secs), tick_(std::move(tick)), final_records_(std::move(final_records)),
          post_(std::move(post)), timer_(ex) {}

private:
    void on_start() override {
        // Capped so that the grid arithmetic cannot overflow (about 31 years).
        const auto period = std::chrono::seconds(std::min<std::uint64_t>(interval_secs_, 1'000'000'000));
        grid_ = PeriodicGrid(std::chrono::steady_clock::now(), period);
        std::weak_ptr<Task> weak = weak_from_this();
        final_records_->set_waker([weak, ex = executor()] {
            boost::asio::post(ex, [weak] {
                if (auto self = weak.lock()) static_cast<StatsTask*>(self.get())->on_channel();
            });
        });
        // The first tick is immediate and produces no record.
        arm_timer();
        on_channel();
    }

    void on_stop() override {
        timer_.cancel();
        post_.reset();  // closes the actor's queue when this was the last sender
    }

    void arm_timer() {
        timer_.expires_at(grid_.next_after(std::chrono::steady_clock::now()));
        timer_.async_wait([self = shared_from_this(), this](const boost::system::error_code& ec) {
            if (ec) return;
            guarded([&] { on_tick(); });
        });
    }

    void on_channel() {
        guarded([&] {
            while (auto text = final_records_->try_receive()) {
                if (post_) post_->offer(std::move(*text));  // a refused final record is dropped silently
            }
            if (final_records_->closed()) finish(TaskOutcome{TaskOutcome::Kind::Completed, {}});
        });
    }

    void on_tick() {
        on_channel();  // the final-record channel is served before the timer
        if (ended()) return;
        arm_timer();
        StatsRecord record;
        try {
            record = tick_();
        } catch (const std::exception& e) {
            // One lost record, not a lost task: the next tick prints again
            // and the final record still comes.
            QB_LOG(Error, Main, fmt::format("statistics record not built: {}", e.what()));
            return;
        }
        if (post_ && !post_->offer(std::move(record.json))) write_stderr("post queue full, dropping snapshot\n");
        write_stdout(record.printed);
    }

    std::uint64_t interval_secs_;
    StatsTick tick_;
    std::shared_ptr<FinalRecordChannel> final_records_;
    std::optional<PostSender> post_;
    boost::asio::steady_timer timer_;
    PeriodicGrid grid_;
};

}  // namespace

std::shared_ptr<Task> spawn_stats_task(boost::asio::any_io_executor ex, std::uint64_t interval_secs, StatsTick tick,
                                       std::shared_ptr<FinalRecordChannel> final_records,
                                       std::optional<PostSender> post) {
    auto task = std::make_shared<StatsTask>(ex, interval_secs, std::move(tick), std::move(final_records),
                                            std::move(post));
    task->start();
    return task;
}

}  // namespace qb
