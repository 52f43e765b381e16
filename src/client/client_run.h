// Client mode: probe the server, measure one path per session until SIGINT.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "run/run_plan.h"

namespace qb {

class Runtime;

// What only the client's run takes, derived and checked by start-up.
struct ClientSettings {
    std::uint64_t rate;           // Tracers a second per session, 1..kMaxRate
    std::uint64_t ring_capacity;  // timeout × rate: each session's loss horizon, 1..kMaxRingCapacity
    std::size_t workers;          // worker threads the sessions share, 1..processors
    std::chrono::nanoseconds session_spacing;  // between session starts, spreading them over one period
    bool no_probe;
    bool percentiles;
    bool per_session;
    std::optional<std::uint8_t> dscp;  // marks every Tracer sent
    bool kernel_timestamps;            // echoes timed by the kernel's receive stamp
    // Upper bounds of the metrics' round-trip buckets, ascending; empty: the
    // classic ones.
    std::vector<std::uint64_t> rtt_bucket_bounds_ns;
    bool hops;                 // TTL-limited probes on every session's path (per_session is set with it)
    std::uint64_t hop_rate;    // probe rounds a second
};

// Tracers a second one worker thread paces. More threads than the load needs
// only wake each other's processors, and a late wake-up skips a tick; so the
// client's sessions share as few workers as their total rate asks for.
inline constexpr std::uint64_t kTracersPerWorker = 50'000;

// Workers for a total rate: one per kTracersPerWorker, 1..processors.
std::size_t workers_for(std::uint64_t total_rate, std::size_t processors);

// The client's plan: the shared part and its own, each built with named
// fields, so neither can be mistaken for the other.
struct ClientPlan : RunPlan, ClientSettings {};

// Runs on the runtime's control loop, on the thread that built the runtime,
// until the interrupt. A failure before the sessions run is returned for the
// entry to report; nothing here ends the process.
Result<void> run_client(Runtime& runtime, const ClientPlan& config);

}  // namespace qb
