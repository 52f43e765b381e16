// The sessions of one measured server, made before any starts: one socket per
// session, connected to its server port (the ports a rotation from a random
// one of the announced range), marked with the DSCP when asked.
#pragma once

#include <vector>

#include "client/client_run.h"
#include "client/client_session.h"
#include "client/client_stats.h"
#include "common/result.h"
#include "socket/endpoint.h"
#include "socket/udp_socket.h"

namespace qb {

struct PreparedSession {
    UdpSocket socket;
    Endpoint server;
};

// Fails with the first socket's failure ("session N failed to ..."); the
// sockets made before it are closed.
Result<std::vector<PreparedSession>> prepare_sessions(const Endpoint& server, PortRange ports,
                                                      const ClientPlan& plan);

// A prepared session's parameters from the plan, with its histogram (null:
// none is kept).
ClientSessionParams session_params(const ClientPlan& plan, const PreparedSession& session,
                                   std::shared_ptr<RttHistogram> histogram);

// Sessions are numbered from 1 in start order, as their log lines are.
std::vector<SessionIdentity> session_identities(const std::vector<PreparedSession>& prepared);

}  // namespace qb
