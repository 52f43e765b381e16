// The statistics task shared by both modes: one record per interval on a
// skip-policy grid from the task's start, printed and offered to the
// collector's queue; the run's final record forwarded to that queue; the end
// when the final-record channel closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
// Offers a record to the collector's queue; false when the queue refuses it.
// Dropped when the task ends, which closes the queue when it held its last
// sender. Empty when no collector is configured.
using RecordOffer = std::function<bool(std::string)>;

std::shared_ptr<Task> spawn_stats_task(EventLoop& loop, std::uint64_t interval_secs, StatsTick tick,
                                       std::shared_ptr<FinalRecordChannel> final_records, RecordOffer offer);

}  // namespace qb
