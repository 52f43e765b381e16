/*
 * Runs client mode over a targets file. Fleet owns one TargetRun per entry and starts them after
 * checking the open-files limit and, when asked, a combined metrics endpoint. It then drives them
 * from the control loop, which wakes on an interrupt, a SIGHUP, a file change seen by a one-second
 * stat poll, or a target asking for its next step. A reload keeps targets whose identity is
 * unchanged, creates new ones and stops the rest with their final records. run_fleet wires the
 * fleet to the statistics task and the collector, and after the interrupt hands stop_all's
 * final-record makers to finish_run.
 */
#include "client/fleet_run.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "client/fleet_metrics.h"
#include "client/target_run.h"
#include "common/log.h"
#include "common/output.h"
#include "metrics/exporter.h"
#include "roundtrip/clock.h"
#include "run/collector_link.h"
#include "run/run_end.h"
#include "run/stats_task.h"
#include "runtime/interrupt.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "socket/open_files.h"

namespace qb {

// Each target adds one descriptor for its probe, and workers + 1 loops are counted. For example,
// 10 targets of 4 sessions on 3 workers need 10×5 + 64 + 2×4 = 122.
std::uint64_t descriptors_needed(std::size_t targets, std::uint16_t sessions, std::size_t workers) {
    // Each loop holds an epoll and an eventfd descriptor.
    return std::uint64_t{targets} * (std::uint64_t{sessions} + 1) + kBaseDescriptors + 2 * (workers + 1);
}

namespace {

// A target stays (sessions and counters untouched) while its entry is the
// same: the name as written, the server and the labels.
auto identity(const TargetEntry& e) { return std::tie(e.written, e.host, e.base_port, e.labels); }
using Identity = decltype(identity(std::declval<const TargetEntry&>()));

// What tells that the file changed on disk: an editor's rename gives a new
// inode, an in-place write a new modification time or size.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    // Seconds and nanoseconds are joined into one count, so a rewrite within the same second still
    // compares different.
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    // False when stat fails: two failed reads compare equal, so a missing file signals a change
    // only when it vanishes or reappears.
    bool present = false;

    bool operator==(const FileVersion&) const = default;
};

FileVersion file_version(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec, true};
}

class Fleet {
public:
    // The first watch turn compares against the file as it is when the fleet is built.
    Fleet(Runtime& runtime, const FleetPlan& plan)
        : runtime_(runtime), plan_(plan), clock_(Clock::create()),
          watch_([this] { check_file(); }), version_(file_version(plan.targets_path)) {}

    // The timer's callback uses this, so it must not fire after the fleet is gone.
    ~Fleet() { runtime_.control().cancel(watch_); }

    // Returns before any target exists if the open-files limit cannot be met or the endpoint fails
    // to start. On success the exporter goes to the caller, which holds it for the run.
    Result<void> start(std::unique_ptr<MetricsExporter>& exporter) {
        if (auto room = room_for(plan_.targets.size()); !room) return room.error();
        if (plan_.client.metrics_listen) {
            metrics_ = std::make_shared<FleetMetrics>(plan_.client.tag);
            auto started = start_metrics_exporter(*plan_.client.metrics_listen, metrics_, log::Target::Client);
            if (!started) return started.error();
            exporter = std::move(started).value();
        }
        // make_target sets work_pending_, so run's first turn advances every new target.
        for (const auto& entry : plan_.targets) targets_.push_back(make_target(entry));
        publish();
        runtime_.spread_over(workers_for(targets_.size()));
        schedule_watch();
        return {};
    }

    // Every target's record of this interval, in the file's order. All
    // counters are read first, so the records of one tick cover one instant
    // and not the time it takes to write them all.
    std::vector<StatsRecord> tick() {
        // A target whose read_periodic gives nothing writes no record this tick.
        std::vector<std::pair<TargetRun*, ClientRecords::Reading>> readings;
        readings.reserve(targets_.size());
        for (auto& t : targets_) {
            if (auto r = t->read_periodic()) readings.emplace_back(t.get(), std::move(*r));
        }
        std::vector<StatsRecord> out;
        out.reserve(readings.size());
        for (const auto& [target, reading] : readings) out.push_back(target->write_periodic(reading));
        return out;
    }

    // Runs the control loop until the interrupt, doing between its turns
    // what the handlers asked for: a reload, targets' next steps.
    void run(PostSender* collector) {
        // The count of SIGHUPs already handled. A reload follows a difference, so several signals
        // between two turns make one reload.
        unsigned reloads_seen = reloads_received();
        while (true) {
            runtime_.control().run_until([&] {
                return interrupts_received() > 0 || reloads_received() != reloads_seen || file_changed_ ||
                       work_pending_;
            });
            // The interrupt wins over a pending reload or pending work.
            if (interrupts_received() > 0) return;
            if (reloads_received() != reloads_seen || file_changed_) {
                reloads_seen = reloads_received();
                // Cleared before reloading. A watch tick during the reload's joins can set it
                // again, and that change then gets its own reload.
                file_changed_ = false;
                reload(collector);
            }
            if (work_pending_) {
                // Cleared before advancing, so a target asking again from within advance is seen
                // on the next turn, not lost.
                work_pending_ = false;
                for (auto& t : targets_) t->advance(runtime_, clock_);
            }
        }
    }

    // After the interrupt: every target's sessions stopped, then their final
    // records.
    FinalRecordMakers stop_all() {
        // All targets are cancelled before any is joined, so they wind down together instead of
        // one after another.
        for (auto& t : targets_) t->cancel();
        for (auto& t : targets_) t->join(runtime_.control());
        for (auto& t : targets_) {
            if (auto r = t->final_record()) finals_.push_back(std::move(*r));
        }
        FinalRecordMakers make;
        // The makers read finals_ through this, so they hold only while the fleet lives; run_fleet
        // uses them in finish_run, within the fleet's scope.
        make.printed = [this] {
            std::string out;
            for (const auto& r : finals_) out += r.printed;
            return out;
        };
        make.json = [this] {
            std::vector<std::string> out;
            for (const auto& r : finals_) out.push_back(r.json);
            return out;
        };
        return make;
    }

private:
    // Each new target sets work_pending_ at once. Its callback sets it again whenever it wants its
    // next step, which ends run's wait.
    std::unique_ptr<TargetRun> make_target(const TargetEntry& entry) {
        work_pending_ = true;
        return std::make_unique<TargetRun>(entry, plan_.client, [this] { work_pending_ = true; });
    }

    // The fleet's combined rate (targets × sessions × rate) and the runtime's size choose the
    // worker count.
    std::size_t workers_for(std::size_t targets) const {
        return qb::workers_for(std::uint64_t{targets} * plan_.client.num_sessions * plan_.client.rate,
                               runtime_.size());
    }

    // Checked at start and before a reload takes effect, for the whole new list, kept targets
    // included.
    Result<void> room_for(std::size_t targets) const {
        const std::uint64_t needed = descriptors_needed(targets, plan_.client.num_sessions, runtime_.size());
        auto raised = ensure_open_files(needed);
        if (raised) return {};
        return Failure{fmt::format("{} targets × {} sessions need {} open files; {} (raise it: ulimit -n, or "
                                   "LimitNOFILE= of the unit)",
                                   targets, plan_.client.num_sessions, needed, raised.error().message)};
    }

    void publish() {
        // Without a metrics endpoint there is nothing to publish.
        if (!metrics_) return;
        std::vector<std::shared_ptr<prometheus::Collectable>> collectables;
        for (const auto& t : targets_) collectables.push_back(t->metrics());
        metrics_->set(std::move(collectables));
    }

    void schedule_watch() {
        runtime_.control().schedule(watch_, SteadyClock::now() + std::chrono::seconds(1));
    }

    void check_file() {
        // Rescheduled first, so polling goes on whatever the check finds.
        schedule_watch();
        const FileVersion now = file_version(plan_.targets_path);
        if (now == version_) return;
        version_ = now;
        file_changed_ = true;
    }

    void reload(PostSender* collector) {
        // Retaken here so the change that caused this reload, or one coinciding with a SIGHUP,
        // does not start a second reload.
        version_ = file_version(plan_.targets_path);
        auto loaded = load_target_list(plan_.targets_path, plan_.client.base_port);
        // A list that cannot be read, or whose size cannot be met below, leaves the running set
        // untouched.
        if (!loaded) {
            QB_LOG(Error, Client, fmt::format("targets not reloaded: {}; the {} running targets go on",
                                              loaded.error().message, targets_.size()));
            return;
        }
        if (auto room = room_for(loaded->size()); !room) {
            QB_LOG(Error, Client, fmt::format("targets not reloaded: {}; the {} running targets go on",
                                              room.error().message, targets_.size()));
            return;
        }
        // The running targets by identity: a list of thousands is matched in
        // n log n, not n squared, on the control loop.
        std::map<Identity, std::size_t> running;
        // emplace keeps the first of duplicate identities. Once that target is moved out its slot
        // is null, so a second entry with the same identity gets a new target.
        for (std::size_t i = 0; i < targets_.size(); ++i)
            if (targets_[i]) running.emplace(identity(targets_[i]->entry()), i);
        std::vector<std::unique_ptr<TargetRun>> next;
        std::size_t kept = 0;
        // The new set follows the file's order, whatever order the running set had.
        for (const auto& entry : *loaded) {
            const auto same = running.find(identity(entry));
            if (same != running.end() && targets_[same->second]) {
                next.push_back(std::move(targets_[same->second]));
                ++kept;
            } else {
                next.push_back(make_target(entry));
            }
        }
        // What is left was removed: stopped, and its final record printed and
        // posted. The new set is in place first: joining runs the control
        // loop, whose statistics ticks read the set.
        std::vector<std::unique_ptr<TargetRun>> removed;
        // Only targets whose slots were not moved into the new set remain, so these are exactly
        // the removed ones.
        for (auto& t : targets_) {
            if (t) removed.push_back(std::move(t));
        }
        // Installed before any join, because joining runs the control loop and its statistics
        // ticks read targets_.
        targets_ = std::move(next);
        publish();
        // The workers are re-spread for the new number of targets.
        runtime_.spread_over(workers_for(targets_.size()));
        for (auto& t : removed) t->cancel();
        std::string printed;
        std::vector<std::string> json;
        for (auto& t : removed) {
            t->join(runtime_.control());
            if (auto r = t->final_record()) {
                printed += r->printed;
                json.push_back(std::move(r->json));
            }
        }
        // All removed targets' final lines go out in one write.
        if (!printed.empty()) write_stdout(printed);
        if (collector && !json.empty()) offer_final_records(std::move(json), *collector);
        QB_LOG(Info, Client,
               fmt::format("targets reloaded: {} kept, {} added, {} removed", kept, targets_.size() - kept,
                           removed.size()));
    }

    Runtime& runtime_;
    const FleetPlan& plan_;
    const Clock clock_;
    Timer watch_;
    FileVersion version_;
    bool file_changed_ = false;
    bool work_pending_ = false;
    std::shared_ptr<FleetMetrics> metrics_;
    std::vector<std::unique_ptr<TargetRun>> targets_;
    std::vector<StatsRecord> finals_;
};

}  // namespace

Result<void> run_fleet(Runtime& runtime, const FleetPlan& plan) {
    auto& control = runtime.control();
    QB_LOG(Info, Client, "Starting client", log::text("targets_file", plan.targets_path),
           log::num("num_targets", plan.targets.size()), log::num("base_port", plan.client.base_port),
           log::num("num_sessions", plan.client.num_sessions), log::num("interval", plan.client.interval),
           log::num("rate", plan.client.rate), log::boolean("no_probe", plan.client.no_probe));
    // Before anything runs: a SIGHUP would otherwise end the process.
    if (auto listening = listen_for_reloads(); !listening) return listening.error();

    std::unique_ptr<MetricsExporter> exporter;
    Fleet fleet(runtime, plan);
    if (auto started = fleet.start(exporter); !started) return started.error();

    std::optional<CollectorLink> collector = start_collector(plan.client.post_config);
    PostSender* sender = collector ? &collector->sender : nullptr;
    // On every interval the statistics task takes the fleet's records from tick, posting them when
    // there is a sender.
    auto stats_task = spawn_stats_task(control, plan.client.interval, [&fleet] { return fleet.tick(); }, sender);

    // If interrupts cannot be heard, the control loop is never run and shutdown follows at once,
    // final records included.
    if (auto listening = listen_for_interrupts(); !listening) {
        QB_LOG(Error, Client, fmt::format("Failed to listen for shutdown signal: {}", listening.error().message));
    } else {
        fleet.run(sender);
        QB_LOG(Info, Client, "Shutdown signal received, stopping sessions");
    }
    // Runs after the loop returns: stop_all stops and joins every target before its makers reach
    // finish_run.
    finish_run(control, log::Target::Client, fleet.stop_all(), *stats_task, collector ? &*collector : nullptr);
    return {};
}

}  // namespace qb
