// The probe: one Tracer exchange with the server's first port before the
// sessions start, to learn the server's port range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "runtime/endpoint.h"

namespace qb {

class EventLoop;

// Returns (first port, last port) once a valid echo has arrived, running
// `loop` (the control loop) meanwhile; resends once a second until then,
// marked with `dscp` when given. A socket that cannot be bound or connected
// ends the process (status 1).
std::pair<std::uint16_t, std::uint16_t> probe_server(EventLoop& loop, const std::string& target,
                                                     const Endpoint& resolved, std::uint16_t base_port,
                                                     std::uint64_t key, std::optional<std::uint8_t> dscp);

}  // namespace qb
