/*
 * Drives a client run from start to shutdown on the control loop. It resolves the target, creates
 * the records, histograms and hop paths that sessions and scrapes share, and starts the metrics
 * exporter before learning the port range by probe or from the plan. It then prepares and spawns
 * one session per port over the workers, an optional hop pacer and the periodic stats task, waits
 * for the interrupt, and stops the pacer, the sessions and finally the run with its final record.
 * workers_for sizes the worker pool from the total rate.
 */
#include "client/client_run.h"

#include <algorithm>
#include <bit>
#include <chrono>

#include <fmt/format.h>

#include "client/client_metrics.h"
#include "client/client_records.h"
#include "client/client_session.h"
#include "client/hop_pacer.h"
#include "client/client_stats.h"
#include "client/probe.h"
#include "client/session_start.h"
#include "common/log.h"
#include "common/frozen_texts.h"
#include "common/random.h"
#include "common/utf8_text.h"
#include "metrics/exporter.h"
#include "roundtrip/clock.h"
#include "run/collector_link.h"
#include "run/run_end.h"
#include "run/stats_task.h"
#include "runtime/interrupt.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "socket/resolve.h"
#include "socket/udp_socket.h"

namespace qb {

namespace {

void sleep_for(EventLoop& loop, std::chrono::nanoseconds pause) {
    // A zero spacing returns at once; otherwise the control loop keeps handling its events until
    // the deadline instead of blocking the thread, as the predicate never ends the run early.
    if (pause == pause.zero()) return;
    loop.run_until([] { return false; }, SteadyClock::now() + pause);
}

}  // namespace

std::size_t workers_for(std::uint64_t total_rate, std::size_t processors) {
    // Ceiling division, then clamped: e.g. 120,000 a second needs 3, cut to 2 on two processors; a
    // rate of 0 still gets 1.
    const std::uint64_t wanted = (total_rate + kTracersPerWorker - 1) / kTracersPerWorker;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, processors));
}

Result<void> run_client(Runtime& runtime, const ClientPlan& config) {
    const auto start = std::chrono::steady_clock::now();
    auto& control = runtime.control();
    QB_LOG(Info, Client, "Starting client", log::text("target", config.target),
           log::num("base_port", config.base_port), log::num("num_sessions", config.num_sessions),
           log::num("interval", config.interval), log::num("rate", config.rate),
           log::boolean("no_probe", config.no_probe), log::display("tag", optional_quoted(config.tag)));

    // Log readers match this line. It tells whether timeout × rate is a power
    // of two; the ring itself always rounds up to one (and warns when it does).
    QB_LOG(Info, Client, fmt::format("ringbuffer mode: {} (capacity={})",
                                     std::has_single_bit(config.ring_capacity) ? "PoT2" : "modulo",
                                     config.ring_capacity));

    auto resolved = resolve_target(config.target);
    if (!resolved) return resolved.error();
    // Every session uses the first resolved address.
    const Endpoint ip = resolved->front();
    QB_LOG(Info, Client, "Resolved target address", log::display("resolved_ip", ip_text(ip)));

    // The records exist (at 0) and the metrics are served from before the
    // probe, so a client waiting for its server is already visible, and an
    // address that cannot be bound is found at once.
    SessionRecords records;
    std::vector<std::shared_ptr<RttHistogram>> histograms;
    for (std::uint32_t i = 0; i < config.num_sessions; ++i) {
        records.push_back(make_client_session_stats());
        // Histograms exist only when metrics or percentiles read them; otherwise the vector stays
        // empty and each session below is given no histogram.
        if (config.metrics_listen || config.percentiles) histograms.push_back(std::make_shared<RttHistogram>());
    }
    // --hops: each session's path, as its probes find it.
    std::vector<std::shared_ptr<HopPath>> hops;
    if (config.hops) {
        for (std::uint32_t i = 0; i < config.num_sessions; ++i) hops.push_back(std::make_shared<HopPath>());
    }
    // Identities for per-session series only with per_session; without them the metrics keep one
    // series.
    auto metric_ids = config.per_session ? std::make_shared<SessionIdentities>() : nullptr;
    auto probe = std::make_shared<ProbeProgress>();
    // With --no-probe the probe counts as answered from the start, so probe_up reads 1.
    probe->answered = config.no_probe;
    std::unique_ptr<MetricsExporter> exporter;
    if (config.metrics_listen) {
        auto started = start_metrics_exporter(
            *config.metrics_listen, make_client_metrics(records, histograms, metric_ids, probe, config.tag, nullptr,
                                                         config.rtt_bucket_bounds_ns, hops),
            log::Target::Client);
        if (!started) return started.error();
        // The exporter lives until run_client returns, so scrapes keep working through the
        // shutdown below.
        exporter = std::move(started).value();
    }

    PortRange ports{};
    if (!config.no_probe) {
        auto announced = probe_server(control,
                                      {.target = config.target,
                                       .resolved = ip,
                                       .base_port = config.base_port,
                                       .key = config.key,
                                       .dscp = config.dscp},
                                      *probe);
        if (!announced) return announced.error();
        ports = *announced;
        // A server never announces an empty range; such an echo leaves no
        // port to measure, so the run stops instead of guessing one.
        if (ports.last < ports.first)
            return Failure{fmt::format("server announced an empty port range ({} to {})", ports.first, ports.last)};
    } else {
        // Without a probe the range comes from the plan; its absence ends the run with a message
        // built from base_port and num_sessions.
        if (!config.ports) return Failure{fmt::format(frozen::kPortRangeOverflow, config.base_port, config.num_sessions)};
        ports = *config.ports;
    }

    auto made = prepare_sessions(ip, ports, config);
    if (!made) return made.error();
    std::vector<PreparedSession> prepared = std::move(made).value();

    const Clock clock = Clock::create();

    runtime.spread_over(config.workers);

    // Identities exist only now that the sessions' sockets do, and scrapes see them from here on.
    const std::vector<SessionIdentity> ids = session_identities(prepared);
    if (metric_ids) metric_ids->set(ids);

    std::vector<std::shared_ptr<Task>> sessions;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        auto params = session_params(config, prepared[i], histograms.empty() ? nullptr : histograms[i]);
        if (!hops.empty()) params.hops = hops[i];
        sessions.push_back(
            spawn_client_session(runtime.next_worker(), std::move(prepared[i].socket), clock, records[i], params));
        // The spacing spreads the sessions' starts over one period; the control loop stays live
        // while waiting.
        sleep_for(control, config.session_spacing);
    }

    // One pacer for every session's probes: they share the routers' limits.
    std::shared_ptr<Task> pacer;
    if (!hops.empty()) {
        std::vector<PacedSession> paced;
        for (std::size_t i = 0; i < hops.size(); ++i) paced.push_back({hops[i], records[i]});
        pacer = spawn_hop_pacer(control, std::move(paced), config.hop_rate);
    }

    std::optional<CollectorLink> collector = start_collector(config.post_config);
    const RecordOptions options{config.percentiles, config.per_session};
    // Two record builders: this one for the final record on the control thread, and a separate one
    // owned by the tick, since each thread that builds records needs its own.
    ClientRecords final_record(records, histograms, ids, options, config.tag, config.output, start, std::nullopt,
                               hops);
    auto tick = [periodic = ClientRecords(records, histograms, ids, options, config.tag, config.output, start,
                                          std::nullopt, hops)]() mutable {
        auto p = periodic.next_periodic();
        return std::vector{StatsRecord{std::move(p.json), std::move(p.printed)}};
    };
    auto stats_task =
        spawn_stats_task(control, config.interval, std::move(tick), collector ? &collector->sender : nullptr);

    // A failure to listen for the signal is logged and the run goes straight on to shutting down
    // rather than returning an error.
    if (auto waited = wait_for_interrupt(control); !waited) {
        QB_LOG(Error, Client, fmt::format("Failed to listen for shutdown signal: {}", waited.error().message));
    } else {
        QB_LOG(Info, Client, "Shutdown signal received, stopping sessions");
    }

    // The pacer is cancelled and joined before the sessions stop; its outcome is ignored.
    if (pacer) {
        pacer->cancel();
        (void)pacer->join(control);
    }
    stop_sessions(control, sessions, [](const TaskOutcome& outcome) {
        switch (outcome.kind) {
            case TaskOutcome::Kind::Completed: QB_LOG(Info, Client, "Session task completed"); break;
            case TaskOutcome::Kind::Cancelled: QB_LOG(Debug, Client, "Session task was cancelled"); break;
            case TaskOutcome::Kind::Panicked:
                QB_LOG(Error, Client, fmt::format(frozen::kSessionTaskPanicked, outcome.failure));
                break;
        }
    });

    FinalRecordMakers make;
    // Both makers capture final_record by reference; it outlives finish_run, which calls them.
    make.json = [&] { return std::vector{final_record.final_json()}; };
    make.printed = [&] { return final_record.final_printed(); };
    finish_run(control, log::Target::Client, make, *stats_task, collector ? &*collector : nullptr);
    return {};
}

}  // namespace qb
