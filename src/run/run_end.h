// The end both runs share once the interrupt has come: the sessions stopped
// and joined, the final record printed, its JSON copy handed to the
// statistics task for the collector, and a bounded wait for that task and
// for the collector.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

namespace qb {

class EventLoop;
class FinalRecordChannel;
class Task;
struct TaskOutcome;

struct FinalRecordMakers {
    std::function<std::string()> printed;  // the line for standard output, newline included
    std::function<std::string()> json;     // a fresh JSON copy for the collector
};

// The post actor, when a collector is configured: after the statistics task
// has handed it the final record, the run waits until the actor has delivered
// everything (`ended`), for at most `grace`, and not after a second signal.
struct CollectorDrain {
    std::function<bool()> ended;
    std::chrono::seconds grace;
};

// Cancels every session, then waits for each in start order and hands its
// outcome to `report`.
void stop_sessions(EventLoop& control, const std::vector<std::shared_ptr<Task>>& sessions,
                   const std::function<void(const TaskOutcome&)>& report);

// A record that cannot be built is logged at ERROR and the run still ends in
// order: nothing here ends the process.
void finish_run(EventLoop& control, log::Target target, const FinalRecordMakers& make,
                const std::optional<CollectorDrain>& collector, FinalRecordChannel& final_records,
                Task& stats_task);

}  // namespace qb
