/*
 * Runs server mode from start to shutdown. It resolves the target and binds one UDP socket per
 * port in the plan's range, and only then starts the optional metrics exporter and one session
 * task per socket, each on the runtime's next worker. Each session has its own shared counters,
 * which the exporter, the statistics task and the final record all read. The control thread then
 * waits for an interrupt, stops the sessions and hands the final-record makers to finish_run. A
 * failure before the sessions start is returned; a failed interrupt wait and a panicked session
 * are only logged.
 */
#include "server/server_run.h"

#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "common/frozen_texts.h"
#include "common/timefmt.h"
#include "metrics/exporter.h"
#include "run/collector_link.h"
#include "run/run_end.h"
#include "runtime/interrupt.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/server_metrics.h"
#include "server/server_session.h"
#include "server/server_stats.h"
#include "socket/resolve.h"
#include "socket/udp_socket.h"

namespace qb {

Result<void> run_server(Runtime& runtime, const ServerPlan& config) {
    // Taken on the steady clock so the uptime in every stats and final record counts from here.
    const auto start = std::chrono::steady_clock::now();
    QB_LOG(Info, Server, "Starting server", log::text("target", config.target),
           log::num("base_port", config.base_port), log::num("num_sessions", config.num_sessions));

    // An empty port range stops the run before anything is resolved or bound; the message names
    // the base port and the session count.
    if (!config.ports) return Failure{fmt::format(frozen::kPortRangeOverflow, config.base_port, config.num_sessions)};
    const std::uint16_t last_port = config.ports->last;

    auto resolved = resolve_target(config.target);
    if (!resolved) return resolved.error();
    const auto& addresses = *resolved;
    // Only the first resolved address is bound; any others are logged and ignored.
    const Endpoint ip = addresses.front();
    if (addresses.size() > 1) {
        QB_LOG(Warn, Server, fmt::format("target '{}' resolved to multiple addresses; binding only to {}",
                                         config.target, ip_text(ip)));
    }
    QB_LOG(Info, Server, "Resolved target address", log::display("resolved_ip", ip_text(ip)));

    // Every port is bound before any session starts.
    std::vector<UdpSocket> sockets;
    sockets.reserve(config.num_sessions);
    // A 32-bit counter lets a range ending at 65535 finish: a 16-bit one would wrap to 0 after
    // 65535 and never exceed last_port.
    for (std::uint32_t port = config.base_port; port <= last_port; ++port) {
        const Endpoint local = ip.with_port(static_cast<std::uint16_t>(port));
        auto made = create_udp_socket(local, config.recv_buffer, config.send_buffer);
        // Returning here starts nothing; the sockets bound so far go out of scope with the vector.
        if (!made) return Failure{fmt::format("failed to bind {}: {}", endpoint_text(local), made.error().message)};
        sockets.push_back(std::move(made).value());
    }

    std::vector<std::shared_ptr<SessionCounters>> counters;
    // Index i of counters, sockets and sessions always refers to the same port.
    for (std::size_t i = 0; i < sockets.size(); ++i) counters.push_back(std::make_shared<SessionCounters>());
    std::unique_ptr<MetricsExporter> exporter;
    if (config.metrics_listen) {
        auto started = start_metrics_exporter(*config.metrics_listen, make_server_metrics(counters, config.tag),
                                              log::Target::Server);
        if (!started) return started.error();
        exporter = std::move(started).value();
    }

    std::vector<std::shared_ptr<Task>> sessions;
    ServerStatsState stats;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // Session i serves base_port + i (base 5000, i = 3 gives 5003), in the order the sockets
        // were bound.
        stats.sessions.emplace_back(static_cast<std::uint16_t>(config.base_port + i), counters[i]);
        sessions.push_back(
            spawn_server_session(runtime.next_worker(), std::move(sockets[i]), counters[i], config.key,
                                 config.base_port, last_port));
    }
    // The sessions are already running, so the baseline is loaded now; the first interval then
    // counts only what arrives after this point.
    for (const auto& c : counters) stats.previous.push_back(ServerCounts::load(*c));
    stats.tag = config.tag;
    stats.interval = config.interval;
    stats.start = start;
    stats.output = config.output;

    std::optional<CollectorLink> collector = start_collector(config.post_config);
    auto& control = runtime.control();
    auto stats_task = spawn_server_stats_task(control, std::move(stats), collector ? &collector->sender : nullptr);

    if (auto waited = wait_for_interrupt(control); !waited) {
        QB_LOG(Error, Server, fmt::format("Failed to listen for shutdown signal: {}", waited.error().message));
    } else {
        QB_LOG(Info, Server, "Shutdown signal received, stopping server");
    }

    // The sessions stop before the totals are read, so the final record cannot miss datagrams
    // counted later.
    stop_sessions(control, sessions, [](const TaskOutcome& outcome) {
        if (outcome.kind == TaskOutcome::Kind::Panicked)
            QB_LOG(Error, Server, fmt::format(frozen::kServerTaskError, outcome.failure));
    });

    FinalRecordMakers make;
    // The makers capture locals by reference, which holds because finish_run uses them before this
    // function returns.
    const auto final_json = [&] { return server_snapshot_json_now(total_counts(counters), "final", config.tag, start); };
    make.json = [&] { return std::vector{final_json()}; };
    make.printed = [&] {
        // JSON output prints the final JSON record as one line; otherwise it prints the pretty
        // line with the local date and time.
        if (config.output == OutputFormat::Json) return final_json() + "\n";
        return server_final_pretty(timefmt::local_datetime_millis(std::chrono::system_clock::now()), config.tag,
                                   total_counts(counters));
    };
    finish_run(control, log::Target::Server, make, *stats_task, collector ? &*collector : nullptr);
    return {};
}

}  // namespace qb
