/*
 * Drives one target through the stages Resolving, Probing, Answered and Running, or to Failed.
 * Each step runs only in advance() while due_ is set. The name lookup, the probe's answer and the
 * retry timer each set due_ and call wake_, which lets advance() run. The records and histograms
 * are made in the constructor and shared with the metrics, the sessions and both ClientRecords.
 * cancel() is meant to come before join(), and final_record() after it.
 */
#include "client/target_run.h"

#include <fmt/format.h>

#include "client/client_metrics.h"
#include "client/client_session.h"
#include "client/session_start.h"
#include "common/frozen_texts.h"
#include "common/log.h"
#include "common/random.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "socket/host_name.h"
#include "socket/resolve.h"

namespace qb {

TargetRun::TargetRun(TargetEntry entry, const ClientPlan& plan, std::function<void()> wake)
    : entry_(std::move(entry)), plan_(plan), wake_(std::move(wake)), named_{entry_.written, entry_.labels},
      start_(std::chrono::steady_clock::now()), retry_([this] {
          due_ = true;
          wake_();
      }),
      probe_progress_(std::make_shared<ProbeProgress>()) {
    // The records and series exist (at 0) from the start, so a target whose
    // server is down is visible by its probe_up of 0.
    for (std::uint32_t i = 0; i < plan_.num_sessions; ++i) {
        records_.push_back(make_client_session_stats());
        // Histograms exist only when metrics or percentiles need them. Otherwise sessions get none
        // (see start_sessions).
        if (plan_.metrics_listen || plan_.percentiles) histograms_.push_back(std::make_shared<RttHistogram>());
    }
    if (plan_.per_session) metric_ids_ = std::make_shared<SessionIdentities>();
    // Without a probe, the target counts as answered from the start.
    probe_progress_->answered = plan_.no_probe;
    if (plan_.metrics_listen)
        metrics_ = make_client_metrics(records_, histograms_, metric_ids_, probe_progress_, plan_.tag, &named_,
                                       plan_.rtt_bucket_bounds_ns);
}

TargetRun::~TargetRun() { cancel(); }

void TargetRun::advance(Runtime& runtime, const Clock& clock) {
    if (!due_) return;
    due_ = false;
    // These run one after the other: a literal address, or no_probe, reaches Answered inside
    // resolve_and_probe, so the sessions start in the same call. While Probing, nothing happens
    // until the probe's callback fires.
    if (stage_ == Stage::Resolving) resolve_and_probe(runtime.control());
    if (stage_ == Stage::Answered) start_sessions(runtime, clock);
}

std::optional<Result<std::vector<Endpoint>>> TargetRun::addresses(EventLoop& control) {
    if (is_ip_literal(entry_.host)) return resolve_target(entry_.host);
    if (looked_up_) {
        // The answer is used once; the next call (after a retry) starts a fresh lookup.
        auto answer = std::move(looked_up_);
        looked_up_.reset();
        return answer;
    }
    // Only one lookup at a time. Further calls get nullopt until its callback stores the answer
    // and wakes the fleet.
    if (!lookup_) {
        lookup_ = lookup_in_background(control, entry_.host, [this](Result<std::vector<Endpoint>> answer) {
            lookup_.reset();
            looked_up_ = std::move(answer);
            due_ = true;
            wake_();
        });
    }
    return std::nullopt;
}

void TargetRun::resolve_and_probe(EventLoop& control) {
    auto resolved = addresses(control);
    if (!resolved) return;
    if (!*resolved) return retry_later(control, resolved->error().message);
    server_ = (*resolved)->front();
    if (plan_.no_probe) {
        // For example, base port 65530 with 10 sessions gives 65540, which is over the limit.
        // Failed is final, because no retry is scheduled and advance() has no step for that stage.
        if (std::uint32_t{entry_.base_port} + plan_.num_sessions > 65535) {
            QB_LOG(Error, Client, fmt::format("target '{}': {}", entry_.written,
                                              fmt::format(frozen::kPortRangeOverflow, entry_.base_port,
                                                          plan_.num_sessions)));
            stage_ = Stage::Failed;
            return;
        }
        // For example, base port 4000 with 3 sessions gives ports 4000 to 4002.
        ports_ = PortRange{entry_.base_port, static_cast<std::uint16_t>(entry_.base_port + plan_.num_sessions - 1)};
        stage_ = Stage::Answered;
        return;
    }
    auto probe = start_probe(control,
                             {.target = entry_.host,
                              .resolved = *server_,
                              .base_port = entry_.base_port,
                              .key = plan_.key,
                              .dscp = plan_.dscp},
                             *probe_progress_, [this](PortRange ports) {
                                 ports_ = ports;
                                 stage_ = Stage::Answered;
                                 due_ = true;
                                 wake_();
                             });
    // The stage stays Resolving, so the retry resolves the name again.
    if (!probe) return retry_later(control, "probe not started: " + probe.error().message);
    probe_ = std::move(probe).value();
    stage_ = Stage::Probing;
}

void TargetRun::start_sessions(Runtime& runtime, const Clock& clock) {
    // The probe is destroyed here, outside its own callback, as start_probe requires.
    probe_.reset();
    // A server never announces an empty range: such an echo is asked again.
    if (ports_.last < ports_.first) {
        stage_ = Stage::Resolving;
        return retry_later(runtime.control(), fmt::format("server announced an empty port range ({} to {})",
                                                          ports_.first, ports_.last));
    }
    auto made = prepare_sessions(*server_, ports_, plan_);
    // The stage stays Answered, so the retry prepares the sessions again with the same ports,
    // without probing again.
    if (!made) return retry_later(runtime.control(), made.error().message);
    std::vector<PreparedSession> prepared = std::move(made).value();
    const std::vector<SessionIdentity> ids = session_identities(prepared);
    if (metric_ids_) metric_ids_->set(ids);

    // Every session of the fleet starts at its own point of the send period,
    // so the targets' Tracers do not leave in bursts.
    const std::uint64_t period_ns = 1'000'000'000ull / plan_.rate;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        // histograms_ and records_ are indexed by session, since both were filled one entry per
        // session in the constructor.
        auto params = session_params(plan_, prepared[i], histograms_.empty() ? nullptr : histograms_[i]);
        params.start_delay = std::chrono::nanoseconds(random_u64() % period_ns);
        sessions_.push_back(
            spawn_client_session(runtime.next_worker(), std::move(prepared[i].socket), clock, records_[i], params));
    }
    const RecordOptions options{plan_.percentiles, plan_.per_session};
    // Two readers over the same records: one for the interval records, one for the final record.
    periodic_.emplace(records_, histograms_, ids, options, plan_.tag, plan_.output, start_, named_);
    final_.emplace(records_, histograms_, ids, options, plan_.tag, plan_.output, start_, named_);
    stage_ = Stage::Running;
    // Clearing this lets a later failure with the same message be logged again.
    last_failure_.clear();
    QB_LOG(Info, Client, "Target measured", log::text("target", entry_.written),
           log::num("num_sessions", static_cast<std::uint64_t>(sessions_.size())));
}

void TargetRun::retry_later(EventLoop& control, const std::string& failure) {
    // A failure that repeats with the same message is logged only once.
    if (failure != last_failure_) {
        QB_LOG(Error, Client,
               fmt::format("target '{}': {}; retrying every {}s", entry_.written, failure, kRetry.count()));
        last_failure_ = failure;
    }
    // The loop is kept so that cancel() can cancel the pending retry.
    retry_loop_ = &control;
    control.schedule(retry_, SteadyClock::now() + kRetry);
}

std::optional<ClientRecords::Reading> TargetRun::read_periodic() {
    if (!periodic_) return std::nullopt;
    return periodic_->read_periodic();
}

StatsRecord TargetRun::write_periodic(const ClientRecords::Reading& reading) const {
    // Expects periodic_ to be set; a reading from read_periodic() exists only when it is.
    auto p = periodic_->write_periodic(reading);
    return StatsRecord{std::move(p.json), std::move(p.printed)};
}

// Stops everything without waiting: the lookup, the probe, the pending retry, and each session's
// task.
void TargetRun::cancel() {
    lookup_.reset();
    probe_.reset();
    if (retry_loop_) retry_loop_->cancel(retry_);
    for (const auto& s : sessions_) s->cancel();
}

void TargetRun::join(EventLoop& control) {
    for (const auto& s : sessions_) {
        // Only a panicked outcome is logged; other outcomes end quietly.
        auto outcome = s->join(control);
        if (outcome && outcome->kind == TaskOutcome::Kind::Panicked)
            QB_LOG(Error, Client, fmt::format(frozen::kSessionTaskPanicked, outcome->failure));
    }
}

std::optional<StatsRecord> TargetRun::final_record() {
    // There is no final record when the sessions never started.
    if (!final_) return std::nullopt;
    return StatsRecord{final_->final_json(), final_->final_printed()};
}

}  // namespace qb
