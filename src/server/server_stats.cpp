/*
 * Formats the server's statistics and runs the periodic task that produces them. A JSON snapshot
 * carries cumulative totals, the event name, an optional tag, a UTC timestamp and the uptime.
 * There are two text forms: a periodic line with the interval's figures and a final line with all
 * six totals. The task keeps the previous load of each session's counters. On each tick it sums
 * the per-session differences for the text line and the current values for the JSON record.
 */
#include "server/server_stats.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/timefmt.h"
#include "run/stats_task.h"

namespace qb {

std::string server_snapshot_json(const ServerCounts& t, std::string_view event,
                                 const std::optional<std::string>& tag, const std::string& timestamp,
                                 std::uint64_t uptime_ms) {
    // nlohmann's default object keeps its keys sorted, and dump() without an indent yields a
    // single line.
    nlohmann::json j = {
        {"decode_error", t.decode_error},   {"event", event},           {"invalid_key", t.invalid_key},
        {"packets_received", t.packets_received}, {"packets_sent", t.packets_sent},
        {"recv_error", t.recv_error},       {"send_error", t.send_error}, {"timestamp", timestamp},
        {"uptime_ms", uptime_ms},
    };
    // The tag key is left out, not written as null, when no tag is set.
    if (tag) j["tag"] = *tag;
    return j.dump();
}

std::string server_snapshot_json_now(const ServerCounts& totals, std::string_view event,
                                     const std::optional<std::string>& tag,
                                     std::chrono::steady_clock::time_point start) {
    return server_snapshot_json(totals, event, tag, timefmt::utc_nanos(std::chrono::system_clock::now()),
                                timefmt::uptime_ms(start));
}

std::string server_periodic_pretty(std::string_view local_time, const std::optional<std::string>& tag,
                                   const ServerCounts& d) {
    std::string line(local_time);
    line += ' ';
    if (tag) line += fmt::format("[{}] ", *tag);
    line += fmt::format("packets_received={} packets_sent={}", d.packets_received, d.packets_sent);
    if (d.invalid_key) line += fmt::format(" invalid_key={}", d.invalid_key);
    if (d.decode_error) line += fmt::format(" decode_error={}", d.decode_error);
    if (d.recv_error) line += fmt::format(" recv_error={}", d.recv_error);
    if (d.send_error) line += fmt::format(" send_error={}", d.send_error);
    line += '\n';
    return line;
}

// Unlike the periodic line, all six totals are printed even when zero.
std::string server_final_pretty(std::string_view local_datetime, const std::optional<std::string>& tag,
                                const ServerCounts& t) {
    std::string line(local_datetime);
    line += tag ? fmt::format(" final [{}]:", *tag) : std::string(" final:");
    line += fmt::format(
        " packets_received={} packets_sent={} invalid_key={} decode_error={} recv_error={} send_error={}\n",
        t.packets_received, t.packets_sent, t.invalid_key, t.decode_error, t.recv_error, t.send_error);
    return line;
}

std::shared_ptr<Task> spawn_server_stats_task(EventLoop& loop, ServerStatsState state, PostSender* collector) {
    // Read before state is moved into the tick lambda below.
    const std::uint64_t interval = state.interval;
    auto tick = [state = std::move(state)]() mutable {
        ServerCounts interval_sum, totals;
        // A counter lower than its previous value yields 0 rather than wrapping: a = 5, b = 7
        // gives 0, not 2^64 - 2.
        auto diff = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
        // Assumes previous is parallel to sessions, same length and order, as run_server seeds it.
        for (std::size_t i = 0; i < state.sessions.size(); ++i) {
            ServerCounts now = ServerCounts::load(*state.sessions[i].second);
            ServerCounts& prev = state.previous[i];
            interval_sum += ServerCounts{diff(now.packets_received, prev.packets_received),
                                         diff(now.packets_sent, prev.packets_sent),
                                         diff(now.invalid_key, prev.invalid_key),
                                         diff(now.decode_error, prev.decode_error),
                                         diff(now.recv_error, prev.recv_error),
                                         diff(now.send_error, prev.send_error)};
            totals += now;
            // Storing the current values makes the next tick's differences cover only its own
            // interval.
            prev = now;
        }
        StatsRecord record;
        // The JSON record always carries cumulative totals, even when the printed line shows
        // interval figures.
        record.json = server_snapshot_json_now(totals, "stats", state.tag, state.start);
        if (state.output == OutputFormat::Json) {
            record.printed = record.json + "\n";
        } else {
            record.printed = server_periodic_pretty(timefmt::local_time_millis(std::chrono::system_clock::now()),
                                                    state.tag, interval_sum);
        }
        return std::vector{std::move(record)};
    };
    return spawn_stats_task(loop, interval, std::move(tick), collector);
}

}  // namespace qb
