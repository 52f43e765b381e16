/*
 * Runs the interval statistics on the event loop: on_start lays a grid of the period from the
 * current moment and arms the timer, and each firing re-arms it for the next grid point before
 * building records. Records are offered to a lent collector and their lines printed together.
 * on_stop cancels the timer, so a cancelled task ticks no more.
 */
#include "run/stats_task.h"

#include <algorithm>

#include "collector/post_actor.h"
#include "common/log.h"
#include "common/output.h"
#include "runtime/event_loop.h"
#include "runtime/periodic_grid.h"
#include "runtime/task.h"

namespace qb {
namespace {

class StatsTask final : public Task {
public:
    StatsTask(EventLoop& loop, std::uint64_t interval_secs, StatsTick tick, PostSender* collector)
        : Task(loop), interval_secs_(interval_secs), tick_(std::move(tick)), collector_(collector),
          timer_([this] { guarded([&] { on_tick(); }); }) {}

private:
    void on_start() override {
        // Capped so that the grid arithmetic cannot overflow (about 31 years).
        const auto period = std::chrono::seconds(std::min<std::uint64_t>(interval_secs_, 1'000'000'000));
        grid_ = PeriodicGrid(SteadyClock::now(), period);
        // The first tick is immediate and produces no record.
        arm_timer();
    }

    void on_stop() override { loop().cancel(timer_); }

    void arm_timer() { loop().schedule(timer_, grid_.next_after(SteadyClock::now())); }

    void on_tick() {
        // Armed before building, so a throwing or slow tick still leaves the next one scheduled.
        arm_timer();
        std::vector<StatsRecord> records;
        try {
            records = tick_();
        } catch (const std::exception& e) {
            // One lost record, not a lost task: the next tick prints again
            // and the final record still comes.
            QB_LOG(Error, Main, fmt::format("statistics record not built: {}", e.what()));
            return;
        }
        std::string printed;
        for (auto& record : records) {
            // A full queue drops only the JSON; the line still prints.
            if (collector_ && !collector_->offer(std::move(record.json)))
                write_stderr("post queue full, dropping snapshot\n");
            printed += record.printed;
        }
        // One write per tick for all records; none when nothing printed.
        if (!printed.empty()) write_stdout(printed);
    }

    std::uint64_t interval_secs_;
    StatsTick tick_;
    PostSender* collector_;
    Timer timer_;
    PeriodicGrid grid_;
};

}  // namespace

std::shared_ptr<Task> spawn_stats_task(EventLoop& loop, std::uint64_t interval_secs, StatsTick tick,
                                       PostSender* collector) {
    auto task = std::make_shared<StatsTask>(loop, interval_secs, std::move(tick), collector);
    task->start();
    return task;
}

}  // namespace qb
