// One target of a fleet (--targets): its resolution, its probe, its sessions,
// its records and its series, beside the other targets on the same loops.
//
// Nothing here waits. Progress that arrives in a handler (the probe's answer,
// a retry coming due) only marks the target due and wakes the fleet, which
// calls advance() outside the control loop's turns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/background_lookup.h"
#include "client/client_records.h"
#include "client/client_run.h"
#include "client/probe.h"
#include "roundtrip/clock.h"
#include "run/stats_task.h"
#include "runtime/event_loop.h"
#include "targets/target_list.h"

namespace prometheus {
class Collectable;
}

namespace qb {

class Runtime;
class SessionIdentities;
class Task;

class TargetRun {
public:
    // `wake` is called (on the control loop) whenever advance() has work.
    TargetRun(TargetEntry entry, const ClientPlan& plan, std::function<void()> wake);
    ~TargetRun();
    TargetRun(const TargetRun&) = delete;
    TargetRun& operator=(const TargetRun&) = delete;

    const TargetEntry& entry() const { return entry_; }
    bool running() const { return !sessions_.empty(); }
    std::shared_ptr<prometheus::Collectable> metrics() const { return metrics_; }

    // Takes the next step when one is due: resolve and probe, start the
    // sessions once the server has answered, or retry a step that failed
    // (logged at ERROR, retried every kRetry).
    void advance(Runtime& runtime, const Clock& clock);

    // This interval's reading, none before the sessions run; then its record.
    std::optional<ClientRecords::Reading> read_periodic();
    StatsRecord write_periodic(const ClientRecords::Reading& reading) const;

    // Cancels everything; then join() waits for the sessions to end, after
    // which the final record can be read (none when they never ran).
    void cancel();
    void join(EventLoop& control);
    std::optional<StatsRecord> final_record();

    static constexpr std::chrono::seconds kRetry{5};

private:
    enum class Stage { Resolving, Probing, Answered, Running, Failed };

    // The server's addresses: a literal's at once, a name's once its lookup
    // (on a thread of its own) has answered; nothing while it has not.
    std::optional<Result<std::vector<Endpoint>>> addresses(EventLoop& control);
    void resolve_and_probe(EventLoop& control);
    void start_sessions(Runtime& runtime, const Clock& clock);
    void retry_later(EventLoop& control, const std::string& failure);

    TargetEntry entry_;
    const ClientPlan& plan_;
    std::function<void()> wake_;
    RecordTarget named_;
    std::chrono::steady_clock::time_point start_;
    Stage stage_ = Stage::Resolving;
    bool due_ = true;
    std::string last_failure_;  // logged once until it changes
    Timer retry_;
    EventLoop* retry_loop_ = nullptr;

    std::unique_ptr<BackgroundLookup> lookup_;
    std::optional<Result<std::vector<Endpoint>>> looked_up_;
    std::optional<Endpoint> server_;
    PortRange ports_{};
    std::shared_ptr<ProbeProgress> probe_progress_;
    std::unique_ptr<Probe> probe_;

    SessionRecords records_;
    std::vector<std::shared_ptr<RttHistogram>> histograms_;
    std::shared_ptr<SessionIdentities> metric_ids_;
    std::shared_ptr<prometheus::Collectable> metrics_;
    std::vector<std::shared_ptr<Task>> sessions_;
    std::optional<ClientRecords> periodic_;
    std::optional<ClientRecords> final_;
};

}  // namespace qb
