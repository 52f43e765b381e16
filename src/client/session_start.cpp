/*
 * Builds one connected socket per session, with the server ports rotating through the announced
 * range from a random starting offset. The first failure stops the build and is reported with the
 * session's 1-based number. session_params() gives zero start delay and no hop path, and the
 * caller may override both. session_identities() pairs each session's server port with its number
 * and its local port.
 */
#include "client/session_start.h"

#include <fmt/format.h>

#include "common/random.h"

namespace qb {

Result<std::vector<PreparedSession>> prepare_sessions(const Endpoint& server, PortRange ports,
                                                      const ClientPlan& plan) {
    // The count is taken in 32 bits: for the range 0 to 65535 it is 65536, which a 16-bit count
    // would turn into 0. This needs last >= first, which TargetRun checks first.
    const std::uint32_t range = static_cast<std::uint32_t>(ports.last) - ports.first + 1;
    const std::uint32_t start_offset = static_cast<std::uint32_t>(random_u64() % range);
    const Endpoint local = Endpoint::any(server.is_v6());
    std::vector<PreparedSession> prepared;
    prepared.reserve(plan.num_sessions);
    for (std::uint32_t i = 0; i < plan.num_sessions; ++i) {
        // For example, with ports 5000 to 5009 and start_offset 7, sessions 1 to 4 get ports 5007,
        // 5008, 5009 and 5000. With more sessions than ports, ports repeat.
        const auto port = static_cast<std::uint16_t>(ports.first + (start_offset + i) % range);
        auto made = create_udp_socket(local, plan.recv_buffer, plan.send_buffer);
        if (!made) return Failure{fmt::format("session {} failed to bind socket: {}", i + 1, made.error().message)};
        UdpSocket socket = std::move(made).value();
        const Endpoint to = server.with_port(port);
        if (auto connected = socket.connect(to); !connected) {
            return Failure{fmt::format("session {} failed to connect to {}: {}", i + 1, endpoint_text(to),
                                       connected.error().message)};
        }
        if (plan.dscp) {
            if (auto marked = set_dscp(socket, *plan.dscp); !marked) {
                return Failure{
                    fmt::format("session {} failed to set DSCP {}: {}", i + 1, *plan.dscp, marked.error().message)};
            }
        }
        prepared.push_back({std::move(socket), to});
    }
    return prepared;
}

ClientSessionParams session_params(const ClientPlan& plan, const PreparedSession& session,
                                   std::shared_ptr<RttHistogram> histogram) {
    return {.target_addr = session.server,
            .key = plan.key,
            .rate = plan.rate,
            .ring_capacity = plan.ring_capacity,
            .histogram = std::move(histogram),
            .kernel_timestamps = plan.kernel_timestamps,
            .start_delay = std::chrono::nanoseconds::zero(),
            .hops = nullptr};
}

std::vector<SessionIdentity> session_identities(const std::vector<PreparedSession>& prepared) {
    std::vector<SessionIdentity> ids;
    ids.reserve(prepared.size());
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        // The identity is the server port, the session number (counted from 1), and the local port
        // the socket was bound to.
        ids.push_back({prepared[i].server.port(), static_cast<std::uint32_t>(i + 1),
                       prepared[i].socket.local_endpoint().port()});
    }
    return ids;
}

}  // namespace qb
