// The end both runs share once the interrupt has come: the sessions stopped
// and joined, the final record printed and offered to the collector, the
// collector's queue closed, and a bounded wait for it to deliver.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

namespace qb {

class EventLoop;
class Task;
struct CollectorLink;
struct TaskOutcome;

struct FinalRecordMakers {
    std::function<std::string()> printed;  // the lines for standard output, newlines included
    // Fresh JSON copies for the collector: the run's record, or a fleet's one per target.
    std::function<std::vector<std::string>()> json;
};

class PostSender;

// Offers final records to the collector, each in place of the oldest queued
// records when the queue is full (one WARN line tells how many were dropped).
void offer_final_records(std::vector<std::string> records, PostSender& sender);

// Cancels every session, then waits for each in start order and hands its
// outcome to `report`.
void stop_sessions(EventLoop& control, const std::vector<std::shared_ptr<Task>>& sessions,
                   const std::function<void(const TaskOutcome&)>& report);

// Stops the statistics task, prints the final record, and with a collector
// (null: none) offers it the record in place of the oldest queued ones when
// its queue is full, closes the queue and waits until everything is delivered,
// for at most the collector's grace and not after a second signal. A record
// that cannot be built is logged at ERROR and the run still ends in order:
// nothing here ends the process.
void finish_run(EventLoop& control, log::Target target, const FinalRecordMakers& make, Task& stats_task,
                CollectorLink* collector);

}  // namespace qb
