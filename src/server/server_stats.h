// The server's statistics: its records in both printed forms, and the task
// that prints (and posts) one record per interval.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "run/stats_task.h"
#include "server/session_counters.h"

namespace qb {

class EventLoop;
class PostSender;

// The JSON record: totals, "stats" or "final", tag when set, time and uptime.
std::string server_snapshot_json(const ServerCounts& totals, std::string_view event,
                                 const std::optional<std::string>& tag, const std::string& timestamp,
                                 std::uint64_t uptime_ms);
// The same with the current time and the uptime since start.
std::string server_snapshot_json_now(const ServerCounts& totals, std::string_view event,
                                     const std::optional<std::string>& tag,
                                     std::chrono::steady_clock::time_point start);
// "14:03:27.123 [tag] packets_received=… packets_sent=… [non-zero errors]\n" (interval figures).
std::string server_periodic_pretty(std::string_view local_time, const std::optional<std::string>& tag,
                                   const ServerCounts& interval);
// "2025-01-31 14:05:00.004 final [tag]: … all six totals\n".
std::string server_final_pretty(std::string_view local_datetime, const std::optional<std::string>& tag,
                                const ServerCounts& totals);

struct ServerStatsState {
    std::vector<std::pair<std::uint16_t, std::shared_ptr<SessionCounters>>> sessions;
    std::vector<ServerCounts> previous;
    std::optional<std::string> tag;
    std::uint64_t interval = 1;
    std::chrono::steady_clock::time_point start;
    OutputFormat output = OutputFormat::Pretty;
};

class Task;
// Spawns the statistics task; it ends when the final-record channel closes.
std::shared_ptr<Task> spawn_server_stats_task(EventLoop& loop, ServerStatsState state, PostSender* collector);

}  // namespace qb
