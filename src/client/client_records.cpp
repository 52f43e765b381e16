/*
 * Builds the client's periodic and final statistics records from the sessions' counters,
 * optionally with round-trip percentiles over all sessions and per session, and with per-session
 * hop readings. A tick reads first (folding counters against the previous tick and advancing the
 * windows) and writes after, so reading changes state while writing is const; the final record
 * reads the whole run instead.
 */
#include "client/client_records.h"

#include <algorithm>

#include "common/timefmt.h"

namespace qb {
namespace {

// Percentiles come from bucket bounds, which may lie just past the samples:
// kept within the smallest and largest round trip of the same window.
RttDistribution within(RttDistribution d, const RttFigures& rtt) {
    // A window with no round trip (max 0) leaves the percentiles untouched. Example: a p99 of
    // 1.008 ms from a bucket bound with a largest sample of 1.002 ms becomes 1.002 ms.
    if (rtt.max_ns == 0) return d;
    for (auto* p : {&d.p50_ns, &d.p90_ns, &d.p99_ns}) *p = std::clamp(*p, rtt.min_ns, rtt.max_ns);
    return d;
}

}  // namespace

ClientRecords::ClientRecords(SessionRecords records, std::vector<std::shared_ptr<RttHistogram>> histograms,
                             std::vector<SessionIdentity> ids, RecordOptions options, Tag tag,
                             log::OutputFormat output, std::chrono::steady_clock::time_point start,
                             std::optional<RecordTarget> target, std::vector<std::shared_ptr<HopPath>> hops)
    : records_(std::move(records)), histograms_(std::move(histograms)), ids_(std::move(ids)),
      port_order_(port_order(ids_)), options_(options), tag_(std::move(tag)), output_(output), start_(start),
      target_(std::move(target)), hops_(std::move(hops)) {
    // Baseline counters, so the first periodic record covers only what happened since
    // construction.
    for (const auto& r : records_) previous_.push_back(load(*r));
    if (options_.percentiles) {
        window_.emplace(histograms_);
        if (options_.per_session) {
            for (const auto& h : histograms_) session_windows_.emplace_back(std::vector{h});
        }
    }
}

template <typename Read>
RecordExtras ClientRecords::extras(const std::vector<SessionFold>& sessions, Read read) {
    RecordExtras out;
    if (target_) out.target = &*target_;
    if (window_) {
        RttFigures rtt;  // the record's own window extremes
        for (const auto& s : sessions) {
            if (s.rtt.max_ns == 0) continue;
            // Sessions without a round trip are skipped and the first with one seeds min, so a
            // zero min never wins. Example: 2–5 ms, none, 1–3 ms give 1–5 ms.
            rtt.min_ns = rtt.max_ns == 0 ? s.rtt.min_ns : std::min(rtt.min_ns, s.rtt.min_ns);
            rtt.max_ns = std::max(rtt.max_ns, s.rtt.max_ns);
        }
        out.distribution = within(read(*window_), rtt);
    }
    if (options_.per_session) {
        out.sessions.emplace();
        for (std::size_t i : port_order_) {
            // i is a record index taken in server-port order, so ids_, sessions and the windows
            // are all indexed alike.
            RecordExtras::Session s{ids_[i], sessions[i], std::nullopt};
            if (!session_windows_.empty()) s.distribution = within(read(session_windows_[i]), sessions[i].rtt);
            if (!hops_.empty()) {
                auto readings = hops_[i]->read();
                HopVerdict verdict = locate_loss(readings);
                s.hops = RecordExtras::Session::Hops{std::move(readings), std::move(verdict)};
            }
            out.sessions->push_back(std::move(s));
        }
    }
    return out;
}

ClientRecords::Periodic ClientRecords::next_periodic() { return write_periodic(read_periodic()); }

ClientRecords::Reading ClientRecords::read_periodic() {
    Reading r;
    r.at = std::chrono::system_clock::now();
    r.uptime_ms = timefmt::uptime_ms(start_);
    r.fold = fold_interval(records_, previous_);
    // Each window is handed over non-const and asked for the interval since its last read.
    r.extras = extras(r.fold.sessions, [](RttWindow& w) { return w.next_interval(); });
    return r;
}

ClientRecords::Periodic ClientRecords::write_periodic(const Reading& r) const {
    Periodic p;
    p.json = snapshot_json("stats", r.fold.totals, r.fold.rtt, tag_, timefmt::utc_nanos(r.at), r.uptime_ms, r.extras);
    // JSON output prints the JSON line itself; pretty output prints its own line, led by a fleet
    // target.
    p.printed = output_ == log::OutputFormat::Json
                    ? p.json + "\n"
                    : led(periodic_pretty_line(r.fold, tag_, timefmt::local_time_millis(r.at), r.extras));
    return p;
}

std::string ClientRecords::final_json() {
    const auto since_start = [](const RttWindow& w) { return w.since_start(); };
    // Reads the sessions' whole-run folds and the windows since start, not an interval.
    return final_record_text(records_, tag_, start_, extras(fold_final(records_).sessions, since_start));
}

std::string ClientRecords::final_printed() {
    const auto since_start = [](const RttWindow& w) { return w.since_start(); };
    const std::string line =
        final_record_line(records_, tag_, output_, start_, extras(fold_final(records_).sessions, since_start));
    // A JSON final line gets no target prefix.
    return output_ == log::OutputFormat::Json ? line : led(line);
}

std::string ClientRecords::led(std::string line) const {
    if (target_) line.insert(0, target_->written + ' ');
    return line;
}

}  // namespace qb
