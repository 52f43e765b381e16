// One server port: receive a Tracer, check it, echo it with the port range.
#pragma once

#include <cstdint>
#include <memory>

#include "server/session_counters.h"
#include "socket/udp_socket.h"

namespace qb {

class EventLoop;
class Task;

// Starts the session on `loop`; it runs until cancelled.
std::shared_ptr<Task> spawn_server_session(EventLoop& loop, UdpSocket socket,
                                           std::shared_ptr<SessionCounters> counters, std::uint64_t key,
                                           std::uint16_t base_port, std::uint16_t last_port);

}  // namespace qb
