#include "run/run_end.h"

#include <chrono>
#include <exception>

#include "common/output.h"
#include "run/final_record_channel.h"
#include "runtime/event_loop.h"
#include "runtime/interrupt.h"
#include "runtime/task.h"

namespace qb {

namespace {

void drain_collector(EventLoop& control, log::Target target, const CollectorDrain& collector) {
    const auto deadline = SteadyClock::now() + collector.grace;
    while (!collector.ended()) {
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
        // A few polls during shutdown only; nothing else runs here then.
        control.run_until([] { return false; }, SteadyClock::now() + std::chrono::milliseconds(10));
    }
    QB_LOG_TO(Debug, target, "post actor delivered every record");
}

}  // namespace

void stop_sessions(EventLoop& control, const std::vector<std::shared_ptr<Task>>& sessions,
                   const std::function<void(const TaskOutcome&)>& report) {
    for (const auto& s : sessions) s->cancel();
    for (const auto& s : sessions) {
        if (auto outcome = s->join(control)) report(*outcome);
    }
}

void finish_run(EventLoop& control, log::Target target, const FinalRecordMakers& make,
                const std::optional<CollectorDrain>& collector, FinalRecordChannel& final_records,
                Task& stats_task) {
    try {
        write_stdout(make.printed());
    } catch (const std::exception& e) {
        QB_LOG_TO(Error, target, fmt::format("final record not built: {}", e.what()));
    }
    if (collector) {
        try {
            final_records.try_send(make.json());
        } catch (const std::exception& e) {
            QB_LOG_TO(Error, target, fmt::format("final record for the collector not built: {}", e.what()));
        }
    }
    final_records.close();

    if (stats_task.join(control, std::chrono::seconds(5))) {
        QB_LOG_TO(Debug, target, "Aggregator drained successfully");
    } else {
        QB_LOG_TO(Warn, target, "Aggregator drain timed out after 5s");
    }
    if (collector) drain_collector(control, target, *collector);
}

}  // namespace qb
