// The pace of a client's hop probes (--hops). Routers limit the ICMP they
// send, per router and per destination (Linux: a burst of 6, then about one
// a second), and every session of a client shares those limits: so one
// task, on the control loop, hands out each round's probes, at most one per
// TTL (one router of the path) per round, `rate` rounds a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/hop_path.h"
#include "roundtrip/client_session_stats.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"

namespace qb {

struct PacedSession {
    std::shared_ptr<HopPath> path;
    std::shared_ptr<ClientSessionStats> stats;  // its loss moves it up the queue
};

// Which session probes each TTL this round. A TTL goes to the session with
// the fewest probes there so far, sessions that lost Tracers in the last
// kLossyFor counting a quarter (their paths are the ones to locate); TTLs
// beyond a session's destination are not its. `round` breaks ties in turn.
std::vector<int> assign_round(const std::vector<PacedSession>& sessions, const std::vector<bool>& lossy,
                              std::uint64_t round);

inline constexpr std::chrono::seconds kLossyFor{10};

std::shared_ptr<Task> spawn_hop_pacer(EventLoop& control, std::vector<PacedSession> sessions,
                                      std::uint64_t rounds_per_second);

}  // namespace qb
