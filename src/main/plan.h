// The plan of one run: the command line checked once and turned into every
// value the chosen mode's run takes as given (ring capacity, workers, session
// spacing, port range...). Nothing below main checks or derives them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "client/client_run.h"
#include "client/fleet_run.h"
#include "collector/post_config.h"
#include "common/result.h"
#include "main/cli.h"
#include "server/server_run.h"

namespace qb {

struct Plan {
    std::variant<ClientPlan, FleetPlan, ServerPlan> mode;
    std::optional<std::string> warning;  // without "Warning: "; printed before the run starts
};

// Runs the late checks on `cli` (which has passed early_checks: its key and
// target are set) and builds the plan of its mode. `processors` caps the
// client's workers (the runtime's worker count). A failure is the late
// check's message, an "Error: " line with status 1; a targets file that
// cannot be used is a usage failure naming the file and the place.
Result<Plan> make_plan(Cli cli, std::optional<PostConfig> post_config, std::size_t processors);

}  // namespace qb
