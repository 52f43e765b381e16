// The probe: one Tracer exchange with the server's first port before the
// sessions start, to learn the server's port range.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "run/run_plan.h"
#include "socket/endpoint.h"

namespace qb {

class EventLoop;

// How far the probe has got, for the metrics: written by the probe, read by
// scrapes on another thread.
struct ProbeProgress {
    std::atomic<std::uint64_t> sent{0};     // attempts to send a probe, failed sends included
    std::atomic<bool> answered{false};      // the server's answer arrived (or no probe is made)
};

// Returns the server's port range once a valid echo has arrived, running
// `loop` (the control loop) meanwhile; resends once a second until then,
// marked with `dscp` when given, counting each attempt in `progress`. A
// socket that cannot be bound or connected is logged at ERROR ("Probe
// connection error: ...") and fails as already logged.
Result<PortRange> probe_server(EventLoop& loop, const std::string& target, const Endpoint& resolved,
                               std::uint16_t base_port, std::uint64_t key, std::optional<std::uint8_t> dscp,
                               ProbeProgress& progress);

}  // namespace qb
