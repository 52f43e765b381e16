// The statistics task shared by both modes: the records of an interval on a
// skip-policy grid from the task's start, printed and offered to the
// collector's queue. It runs until the run cancels it; the final record is
// the run's own (run/run_end.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qb {

class EventLoop;
class PostSender;
class Task;

struct StatsRecord {
    std::string json;     // compact JSON record, offered to the collector's queue
    std::string printed;  // the line for standard output, newline included
};

// Called on every tick (after the first, immediate one) to build the
// records: one for a run, one per measured target for a fleet.
using StatsTick = std::function<std::vector<StatsRecord>()>;

// `collector` is the run's sending handle, lent for the task's life; null
// when no collector is configured.
std::shared_ptr<Task> spawn_stats_task(EventLoop& loop, std::uint64_t interval_secs, StatsTick tick,
                                       PostSender* collector);

}  // namespace qb
