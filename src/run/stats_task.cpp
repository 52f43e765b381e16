#include "run/stats_task.h"

#include <algorithm>

#include "common/log.h"
#include "common/output.h"
#include "run/final_record_channel.h"
#include "runtime/event_loop.h"
#include "runtime/periodic_grid.h"
#include "runtime/task.h"

namespace qb {
namespace {

std::string displaced_for_final_line(std::size_t dropped) {
    return fmt::format("post queue full, dropping {} oldest snapshot{} to queue the final record", dropped,
                       dropped == 1 ? "" : "s");
}

class StatsTask final : public Task {
public:
    StatsTask(EventLoop& loop, std::uint64_t interval_secs, StatsTick tick,
              std::shared_ptr<FinalRecordChannel> final_records, RecordOffer offer)
        : Task(loop), interval_secs_(interval_secs), tick_(std::move(tick)), final_records_(std::move(final_records)),
          offer_(std::move(offer)), timer_([this] { guarded([&] { on_tick(); }); }) {}

private:
    void on_start() override {
        // Capped so that the grid arithmetic cannot overflow (about 31 years).
        const auto period = std::chrono::seconds(std::min<std::uint64_t>(interval_secs_, 1'000'000'000));
        grid_ = PeriodicGrid(SteadyClock::now(), period);
        std::weak_ptr<Task> weak = weak_from_this();
        final_records_->set_waker([weak, &loop = loop()] {
            loop.post([weak] {
                if (auto self = weak.lock()) static_cast<StatsTask*>(self.get())->on_channel();
            });
        });
        // The first tick is immediate and produces no record.
        arm_timer();
        on_channel();
    }

    void on_stop() override {
        loop().cancel(timer_);
        offer_ = {};  // closes the collector's queue when this held the last sender
    }

    void arm_timer() { loop().schedule(timer_, grid_.next_after(SteadyClock::now())); }

    void on_channel() {
        guarded([&] {
            while (auto text = final_records_->try_receive()) {
                if (!offer_.final_record) continue;
                // nullopt: the actor has gone and the record is dropped silently.
                const std::optional<std::size_t> displaced = offer_.final_record(std::move(*text));
                if (displaced && *displaced > 0) QB_LOG(Warn, Main, displaced_for_final_line(*displaced));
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
        if (offer_.periodic && !offer_.periodic(std::move(record.json)))
            write_stderr("post queue full, dropping snapshot\n");
        write_stdout(record.printed);
    }

    std::uint64_t interval_secs_;
    StatsTick tick_;
    std::shared_ptr<FinalRecordChannel> final_records_;
    RecordOffer offer_;
    Timer timer_;
    PeriodicGrid grid_;
};

}  // namespace

std::shared_ptr<Task> spawn_stats_task(EventLoop& loop, std::uint64_t interval_secs, StatsTick tick,
                                       std::shared_ptr<FinalRecordChannel> final_records, RecordOffer offer) {
    auto task = std::make_shared<StatsTask>(loop, interval_secs, std::move(tick), std::move(final_records),
                                            std::move(offer));
    task->start();
    return task;
}

}  // namespace qb
