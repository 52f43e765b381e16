// The statistics task shared by both modes: one record per interval on a
// skip-policy grid from the task's start, printed and offered to the
// collector's queue; the run's final record forwarded to that queue, where it
// takes the place of the oldest record when the queue is full; the end when
// the final-record channel closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qb {

class EventLoop;
class FinalRecordChannel;
class Task;

struct StatsRecord {
    std::string json;     // compact JSON record, offered to the collector's queue
    std::string printed;  // the line for standard output, newline included
};

// Called on every tick (after the first, immediate one) to build the record.
using StatsTick = std::function<StatsRecord()>;
// The collector's queue as the task sees it. Dropped when the task ends, which
// closes the queue when it held its last sender. Both empty when no collector
// is configured.
struct RecordOffer {
    // A periodic record; false when the queue refuses it (full, or the actor gone).
    std::function<bool(std::string)> periodic;
    // The final record, which supersedes every older one: it enters even a
    // full queue in place of the oldest queued records. Gives how many it
    // displaced; nullopt when the actor has gone.
    std::function<std::optional<std::size_t>(std::string)> final_record;
};

std::shared_ptr<Task> spawn_stats_task(EventLoop& loop, std::uint64_t interval_secs, StatsTick tick,
                                       std::shared_ptr<FinalRecordChannel> final_records, RecordOffer offer);

}  // namespace qb
