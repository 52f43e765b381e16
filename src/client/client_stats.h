// The client's statistics records: folding the sessions' shared records into
// one client-wide record, and its JSON and human-readable forms.
//
// Pure functions without the runtime, so that the statistics task, the client
// run's shutdown and the tests share them. Time inputs are parameters of the
// builders; the wrappers without them read the clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/hop_path.h"
#include "common/log.h"
#include "roundtrip/client_session_stats.h"
#include "roundtrip/rtt_histogram.h"
#include "targets/target_list.h"

namespace qb {

using SessionRecords = std::vector<std::shared_ptr<ClientSessionStats>>;
using Tag = std::optional<std::string>;

// Nanoseconds for people: "0", then ns, µs, ms or s with two decimals.
std::string format_rtt(std::uint64_t ns);

// Plain copies of the counters that are summed per interval.
struct ClientCounters {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t too_low = 0;
    std::uint64_t too_high = 0;
    std::uint64_t reordered = 0;
    std::uint64_t icmp_port_unreachable = 0;
    std::uint64_t icmp_host_unreachable = 0;
    std::uint64_t icmp_network_unreachable = 0;
    std::uint64_t send_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t rtt_count = 0;
    std::uint64_t rtt_sum_ns = 0;

    bool operator==(const ClientCounters&) const = default;
};

// Reads the fourteen counters with atomic loads (not one consistent instant).
ClientCounters load(const ClientSessionStats& stats);

// The three round-trip figures of a record; 0 where there was no sample.
struct RttFigures {
    std::uint64_t avg_ns = 0;
    std::uint64_t min_ns = 0;
    std::uint64_t max_ns = 0;

    bool operator==(const RttFigures&) const = default;
};

// One session's part of a fold, from the same reading as the sums.
struct SessionFold {
    ClientCounters interval;  // empty in a final fold
    ClientCounters totals;
    RttFigures rtt;  // as the fold's own: the interval's, or the whole run's
};

// One statistics tick over all sessions.
struct IntervalFold {
    ClientCounters interval;  // sums of (current - previous), never below 0
    ClientCounters totals;    // sums of current values (rtt_count/rtt_sum_ns included, unused)
    RttFigures rtt;           // interval average, minimum and maximum
    std::vector<SessionFold> sessions;  // in the order of the records
};

// Folds one tick: reads every record, updates `previous` in place (resized to
// the number of records; missing entries count as 0) and takes the interval
// minimum and maximum by exchanging them with their reset values.
IntervalFold fold_interval(const SessionRecords& records, std::vector<ClientCounters>& previous);

// The whole run, read after the sessions have ended.
struct FinalFold {
    ClientCounters totals;
    RttFigures rtt;  // average since start, smallest/largest lifetime sample
    std::vector<SessionFold> sessions;  // in the order of the records
};

// What tells one session's flow from the others: the server port it
// measures, its number in start order (1 for the first, the number its log
// lines carry) and its local port. A client with more sessions than the
// server has ports runs several sessions per server port.
struct SessionIdentity {
    std::uint16_t port = 0;
    std::uint32_t session = 0;
    std::uint16_t local_port = 0;
};

// Indexes into `ids` in server-port order, sessions of one port in start order.
std::vector<std::size_t> port_order(const std::vector<SessionIdentity>& ids);

// One target of a fleet (--targets): its name as written in the targets
// file and its group's labels.
struct RecordTarget {
    std::string written;
    TargetLabels labels;
};

// What the record options add; nothing when absent, so default records stay
// as they are.
struct RecordExtras {
    // A fleet's record: "labels" (an object, {} without any) and "target".
    const RecordTarget* target = nullptr;
    // --percentiles: rtt_p50_ns, rtt_p90_ns, rtt_p99_ns, jitter_ns.
    std::optional<RttDistribution> distribution;
    // --per-session: one member of "sessions" each, in server-port order.
    struct Session {
        SessionIdentity id;
        SessionFold fold;
        std::optional<RttDistribution> distribution;
        // --hops: the session's path as its probes found it (totals since start).
        struct Hops {
            std::vector<HopReading> readings;
            HopVerdict verdict;
        };
        std::optional<Hops> hops = std::nullopt;
    };
    std::optional<std::vector<Session>> sessions;
};

FinalFold fold_final(const SessionRecords& records);

// The client's StatsSnapshot as compact JSON with sorted keys; `event` is
// "stats" or "final". The tag member is absent when no tag is set.
std::string snapshot_json(std::string_view event, const ClientCounters& totals, const RttFigures& rtt,
                          const Tag& tag, std::string_view timestamp, std::uint64_t uptime_ms,
                          const RecordExtras& extras = {});

// The periodic JSON record, time and uptime taken now.
std::string periodic_record_text(const IntervalFold& fold, const Tag& tag,
                                 std::chrono::steady_clock::time_point start, const RecordExtras& extras = {});

// Pretty periodic body (interval figures), without time and newline.
std::string periodic_pretty_body(const IntervalFold& fold, const Tag& tag, const RecordExtras& extras = {});
// "HH:MM:SS.mmm body\n", then with --per-session one indented line for each
// session that lost, duplicated, reordered or failed anything in the interval
// ("    port P session S local_port L: body", with --hops followed by
// " path 1=ADDR 2=* ... loss_at=H z=Z");
// the wrapper without `local_time` uses the current local time.
std::string periodic_pretty_line(const IntervalFold& fold, const Tag& tag, std::string_view local_time,
                                 const RecordExtras& extras = {});
std::string periodic_pretty_line(const IntervalFold& fold, const Tag& tag, const RecordExtras& extras = {});

// "YYYY-MM-DD HH:MM:SS.mmm final[ [tag]]: ...\n" with every total.
std::string final_pretty_line(const FinalFold& fold, const Tag& tag, std::string_view local_datetime,
                              const RecordExtras& extras = {});

// The final JSON record without newline, time and uptime taken at this call.
std::string final_record_text(const SessionRecords& records, const Tag& tag,
                              std::chrono::steady_clock::time_point start, const RecordExtras& extras = {});

// The final record (JSON or pretty) as printed, newline included.
std::string final_record_line(const SessionRecords& records, const Tag& tag, log::OutputFormat format,
                              std::chrono::steady_clock::time_point start, const RecordExtras& extras = {});

}  // namespace qb
