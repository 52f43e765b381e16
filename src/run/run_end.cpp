#include "run/run_end.h"

#include <algorithm>
#include <optional>
#include <vector>
#include <chrono>
#include <exception>

#include "common/output.h"
#include "run/collector_link.h"
#include "runtime/event_loop.h"
#include "runtime/interrupt.h"
#include "runtime/task.h"

namespace qb {

namespace {

std::string displaced_for_final_line(std::size_t dropped) {
    return fmt::format("post queue full, dropping {} oldest snapshot{} to queue the final record", dropped,
                       dropped == 1 ? "" : "s");
}

void offer_final_record(log::Target target, const FinalRecordMakers& make, PostSender& sender) {
    std::vector<std::string> records;
    try {
        records = make.json();
    } catch (const std::exception& e) {
        QB_LOG_TO(Error, target, fmt::format("final record for the collector not built: {}", e.what()));
        return;
    }
    offer_final_records(std::move(records), sender);
}

void wait_for_delivery(log::Target target, const CollectorLink& collector) {
    const auto deadline = SteadyClock::now() + collector.grace;
    // The actor's end wakes the wait at once; the slices are only for
    // noticing a second signal, which nothing else could wake it for.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (!collector.sender.wait_ended(std::min(deadline, SteadyClock::now() + kSlice))) {
        if (interrupts_received() >= 2) {
            QB_LOG_TO(Info, target, "second shutdown signal: not waiting for the collector");
            return;
        }
        if (SteadyClock::now() >= deadline) {
            QB_LOG_TO(Warn, target,
                      fmt::format("collector did not take every record within {}s; dropping the rest",
                                  collector.grace.count()));
            return;
        }
    }
    QB_LOG_TO(Debug, target, "post actor delivered every record");
}

}  // namespace

void offer_final_records(std::vector<std::string> records, PostSender& sender) {
    std::size_t dropped = 0;
    for (auto& json : records) {
        // nullopt: the actor has gone and the record is dropped silently.
        const std::optional<std::size_t> displaced = sender.offer_replacing_oldest(std::move(json));
        if (displaced) dropped += *displaced;
    }
    if (dropped > 0) QB_LOG(Warn, Main, displaced_for_final_line(dropped));
}

void stop_sessions(EventLoop& control, const std::vector<std::shared_ptr<Task>>& sessions,
                   const std::function<void(const TaskOutcome&)>& report) {
    for (const auto& s : sessions) s->cancel();
    for (const auto& s : sessions) {
        if (auto outcome = s->join(control)) report(*outcome);
    }
}

void finish_run(EventLoop& control, log::Target target, const FinalRecordMakers& make, Task& stats_task,
                CollectorLink* collector) {
    // On the control loop like this function: the cancellation is taken on
    // the join's first turn, and no periodic record follows the final one.
    stats_task.cancel();
    (void)stats_task.join(control);
    QB_LOG_TO(Debug, target, "Aggregator drained successfully");

    try {
        write_stdout(make.printed());
    } catch (const std::exception& e) {
        QB_LOG_TO(Error, target, fmt::format("final record not built: {}", e.what()));
    }
    if (!collector) return;
    offer_final_record(target, make, collector->sender);
    collector->sender.close();
    wait_for_delivery(target, *collector);
}

}  // namespace qb
