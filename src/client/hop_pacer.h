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

// How much a session's path wants probes. A session that lost Tracers in the
// last kLossyFor is the one to locate; once its loss is narrowed to one hop
// it needs fewer, so the sessions still unlocated finish sooner (the routers'
// budget is shared: the last verdict comes after the sum of the sessions'
// needs, not after the slowest one's share of an even spread).
enum class ProbeNeed { clean, located, unlocated };

// Which session probes each TTL this round. A TTL goes to the session with
// the fewest probes there so far, a located one's counting a quarter, an
// unlocated one's a sixteenth; TTLs beyond a session's destination are not
// its. `round` breaks ties in turn.
std::vector<int> assign_round(const std::vector<PacedSession>& sessions, const std::vector<ProbeNeed>& need,
                              std::uint64_t round);

inline constexpr std::chrono::seconds kLossyFor{10};

std::shared_ptr<Task> spawn_hop_pacer(EventLoop& control, std::vector<PacedSession> sessions,
                                      std::uint64_t rounds_per_second);

}  // namespace qb
