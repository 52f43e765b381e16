#include "main/plan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace qb {
namespace {

// As the runs have always drawn the line: base + count may reach 65535, not
// pass it.
std::optional<PortRange> port_range(std::uint16_t base, std::uint16_t count) {
    if (std::uint32_t{base} + count > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return PortRange{.first = base, .last = static_cast<std::uint16_t>(base + count - 1)};
}

RunPlan shared_plan(Cli& cli, std::optional<PostConfig> post_config) {
    return RunPlan{
        .target = cli.target.value_or(std::string()),
        .tag = std::move(cli.tag),
        .post_config = std::move(post_config),
        .key = *cli.key,
        .interval = cli.interval,
        .base_port = cli.base_port,
        .num_sessions = cli.num_sessions,
        .ports = port_range(cli.base_port, cli.num_sessions),
        .output = cli.output,
        .metrics_listen = cli.metrics_listen,
        .recv_buffer = cli.recv_buffer,
        .send_buffer = cli.send_buffer,
    };
}

// Seconds to whole nanoseconds; bounds that meet there are one.
std::vector<std::uint64_t> bucket_bounds_ns(const std::vector<double>& seconds) {
    std::vector<std::uint64_t> out;
    for (double s : seconds) {
        const auto ns = static_cast<std::uint64_t>(std::llround(s * 1e9));
        if (ns > 0 && (out.empty() || ns > out.back())) out.push_back(ns);
    }
    return out;
}

// After the late checks: rate in 1..kMaxRate, timeout × rate in
// 1..kMaxRingCapacity, at least one session (so no product below overflows).
// `targets` measured servers (1 without --targets).
ClientSettings client_settings(const Cli& cli, std::size_t processors, std::size_t targets) {
    const std::uint64_t total_rate = std::uint64_t{cli.num_sessions} * cli.rate;
    return ClientSettings{
        .rate = cli.rate,
        .ring_capacity = cli.timeout * cli.rate,
        .workers = workers_for(total_rate * targets, processors),
        // The sessions' first Tracers spread evenly over one send period.
        .session_spacing = cli.num_sessions >= 2 ? std::chrono::nanoseconds(1'000'000'000 / total_rate)
                                                 : std::chrono::nanoseconds::zero(),
        .no_probe = cli.no_probe,
        .percentiles = cli.percentiles,
        .per_session = cli.per_session || cli.hops,
        .dscp = cli.dscp,
        .kernel_timestamps = !cli.no_kernel_timestamps,
        .rtt_bucket_bounds_ns = bucket_bounds_ns(cli.rtt_buckets),
        .hops = cli.hops,
        .hop_rate = cli.hop_rate,
    };
}

}  // namespace

Result<Plan> make_plan(Cli cli, std::optional<PostConfig> post_config, std::size_t processors) {
    if (!cli.key || !(cli.target || cli.targets)) throw std::logic_error("a plan needs the early checks passed");
    if (processors == 0) throw std::logic_error("a plan needs at least one processor");
    auto warning = late_checks(cli, post_config.has_value());
    if (!warning) return warning.error();
    if (cli.server) return Plan{.mode = ServerPlan{shared_plan(cli, std::move(post_config))}, .warning = *warning};
    if (cli.targets) {
        // The routers' ICMP limits are shared by every path of a process;
        // one target's sessions are paced together, a fleet's are not.
        if (cli.hops) return usage_failure("--hops probes the paths of one TARGET; it cannot be used with --targets");
        auto targets = load_target_list(*cli.targets, cli.base_port);
        if (!targets) return usage_failure(targets.error().message);
        const ClientSettings settings = client_settings(cli, processors, std::max<std::size_t>(targets->size(), 1));
        return Plan{.mode = FleetPlan{.client = ClientPlan{shared_plan(cli, std::move(post_config)), settings},
                                      .targets_path = *cli.targets,
                                      .targets = std::move(targets).value()},
                    .warning = *warning};
    }
    const ClientSettings settings = client_settings(cli, processors, 1);
    return Plan{.mode = ClientPlan{shared_plan(cli, std::move(post_config)), settings}, .warning = *warning};
}

}  // namespace qb
