// The start-up sequence: parse, check, install logging, report the dispatch
// mode, load the collector configuration, check again, run the chosen mode.
#pragma once

#include <string>
#include <vector>

namespace qb {

class Runtime;

// Returns the process exit status: failures are reported here ("Error: "
// line, or the usage hint) and only the entry ends the process.
// Runs on the thread that built the runtime (its control loop).
int startup(Runtime& runtime, std::vector<std::string> args);

}  // namespace qb
