// The statistics task shared by both modes: one record per interval on a
// skip-policy grid from the task's start, printed and offered to the post
// actor; the run's final record forwarded to the actor; the end when the
// final-record channel closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace qb {

class FinalRecordChannel;
class PostSender;
class Task;

struct StatsRecord {
    std::string json;     // compact JSON record, offered to the post actor
    std::string printed;  // the line for standard output, newline included
};

// Called on every tick (after the first, immediate one) to build the record.
using StatsTick = std::function<StatsRecord()>;

std::shared_ptr<Task> spawn_stats_task(boost::asio::any_io_executor ex, std::uint64_t interval_secs, StatsTick tick,
                                       std::shared_ptr<FinalRecordChannel> final_records,
                                       std::optional<PostSender> post);

}  // namespace qb
