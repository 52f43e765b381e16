// One server port: receive a Tracer, check it, echo it with the port range.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "server/session_counters.h"

namespace qb {

class Task;

// Spawns the session on the socket's executor; it runs until cancelled.
std::shared_ptr<Task> spawn_server_session(boost::asio::ip::udp::socket socket,
                                           std::shared_ptr<SessionCounters> counters, std::uint64_t key,
                                           std::uint16_t base_port, std::uint16_t last_port);

}  // namespace qb
