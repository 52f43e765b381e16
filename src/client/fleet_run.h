// Client mode over a list of targets (--targets): every target its own run
// (probe, sessions, records, series), all of them sharing the worker
// threads, the statistics task, the collector's queue and the metrics
// endpoint of one process. The list is read again on SIGHUP and when its
// file changes.
#pragma once

#include <string>
#include <vector>

#include "client/client_run.h"
#include "common/result.h"
#include "targets/target_list.h"

namespace qb {

class Runtime;

struct FleetPlan {
    ClientPlan client;  // every option but the target; workers for the first list
    std::string targets_path;
    std::vector<TargetEntry> targets;  // as read at start
};

// Descriptors a process needs beside its targets' (loops, standard streams,
// the metrics endpoint, the collector's connections).
inline constexpr std::uint64_t kBaseDescriptors = 64;

// Descriptors for `targets` targets: one socket per session, and one for the
// probe while a target probes.
std::uint64_t descriptors_needed(std::size_t targets, std::uint16_t sessions, std::size_t workers);

// Runs until the interrupt; a failure before any target runs (the
// open-files limit, the metrics address) is returned for the entry to report.
Result<void> run_fleet(Runtime& runtime, const FleetPlan& plan);

}  // namespace qb
