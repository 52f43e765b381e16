// One measured path: Tracers sent at a fixed rate over a connected socket,
// echoes matched in the session's sequence ring.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "runtime/clock.h"
#include "ringbuffer/client_session_stats.h"
#include "ringbuffer/rtt_histogram.h"

namespace qb {

class Task;

struct ClientSessionParams {
    boost::asio::ip::udp::endpoint target_addr;
    std::uint64_t key = 0;
    std::uint64_t rate = 0;
    std::uint64_t timeout = 0;
    std::shared_ptr<RttHistogram> histogram;  // when the round trips are kept in one
};

// Spawns the session on the socket's executor; it runs until cancelled (or
// ends at once when timeout or rate is zero).
std::shared_ptr<Task> spawn_client_session(boost::asio::ip::udp::socket socket, Clock clock,
                                           std::shared_ptr<ClientSessionStats> stats, ClientSessionParams params);

}  // namespace qb
