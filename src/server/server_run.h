// Server mode: bind the port range, serve it until SIGINT, report the totals.
#pragma once

#include "common/result.h"
#include "run/run_plan.h"

namespace qb {

class Runtime;

// The server needs nothing beyond the shared plan; its own type keeps a
// client's plan from being handed to it.
struct ServerPlan : RunPlan {};

// Runs on the runtime's control loop, on the thread that built the runtime,
// until the interrupt. A failure before the sessions run is returned for the
// entry to report; nothing here ends the process.
Result<void> run_server(Runtime& runtime, const ServerPlan& config);

}  // namespace qb
