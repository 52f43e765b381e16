/*
 * Turns the shared per-session atomic counters into plain snapshots, folds them into per-session
 * and summed figures, and renders those as JSON records or human-readable lines. A single table of
 * member-pointer pairs drives copying, interval differences and sums, so one list decides which
 * counters exist in every fold. fold_interval needs the same `previous` vector passed in each
 * call, because it subtracts the last snapshot and then stores the new one there, and it resets
 * each session's interval min and max. fold_final only reads, using the run-long min and max
 * fields. The JSON and pretty writers both consume a fold plus optional extras: targets,
 * per-session details, distributions and hop readings.
 */
#include "client/client_stats.h"

#include <cmath>

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/timefmt.h"

namespace qb {

namespace {

// Relaxed loads read each counter on its own, so one snapshot may mix fields taken at slightly
// different moments.
constexpr auto kRelaxed = std::memory_order_relaxed;

using CounterField = std::uint64_t ClientCounters::*;
using AtomicField = std::atomic<std::uint64_t> ClientSessionStats::*;

// Each plain counter with the shared field it copies; one table keeps load,
// the interval differences and the sums in step.
constexpr std::pair<CounterField, AtomicField> kFields[] = {
    {&ClientCounters::sent, &ClientSessionStats::sent},
    {&ClientCounters::received, &ClientSessionStats::received},
    {&ClientCounters::lost, &ClientSessionStats::lost},
    {&ClientCounters::duplicated, &ClientSessionStats::duplicated},
    {&ClientCounters::too_low, &ClientSessionStats::too_low},
    {&ClientCounters::too_high, &ClientSessionStats::too_high},
    {&ClientCounters::reordered, &ClientSessionStats::reordered},
    {&ClientCounters::icmp_port_unreachable, &ClientSessionStats::icmp_port_unreachable},
    {&ClientCounters::icmp_host_unreachable, &ClientSessionStats::icmp_host_unreachable},
    {&ClientCounters::icmp_network_unreachable, &ClientSessionStats::icmp_network_unreachable},
    {&ClientCounters::send_error, &ClientSessionStats::send_error},
    {&ClientCounters::recv_error, &ClientSessionStats::recv_error},
    {&ClientCounters::rtt_count, &ClientSessionStats::rtt_count},
    {&ClientCounters::rtt_sum_ns, &ClientSessionStats::rtt_sum_ns},
};

// A zero count yields 0 instead of dividing by zero; integer division truncates, e.g. sum 2500
// over count 2 gives 1250.
std::uint64_t average(std::uint64_t sum, std::uint64_t count) { return count == 0 ? 0 : sum / count; }

// kNoRttMin marks that no sample arrived; such a minimum is shown as 0.
std::uint64_t min_or_zero(std::uint64_t min) { return min == kNoRttMin ? 0 : min; }

// Empty without a tag, so callers can prepend it unconditionally.
std::string tag_prefix(const Tag& tag) { return tag ? fmt::format("[{}]", *tag) : std::string(); }

}  // namespace

// Picks the unit by magnitude with two decimals, e.g. 2'345'678 ns is below one second and becomes
// "2.35ms"; exactly 0 prints as "0" with no unit.
std::string format_rtt(std::uint64_t ns) {
    if (ns == 0) return "0";
    const double v = static_cast<double>(ns);
    if (ns < 1'000) return fmt::format("{:.2f}ns", v);
    if (ns < 1'000'000) return fmt::format("{:.2f}\xc2\xb5s", v / 1e3);
    if (ns < 1'000'000'000) return fmt::format("{:.2f}ms", v / 1e6);
    return fmt::format("{:.2f}s", v / 1e9);
}

// Copies every shared counter named in the table into a plain struct through its member pointers.
ClientCounters load(const ClientSessionStats& stats) {
    ClientCounters c;
    for (auto [plain, shared] : kFields) c.*plain = (stats.*shared).load(kRelaxed);
    return c;
}

// Resizing `previous` lets a newly added session start from all zeros, so its whole total counts
// as this interval.
IntervalFold fold_interval(const SessionRecords& records, std::vector<ClientCounters>& previous) {
    IntervalFold fold;
    std::uint64_t min = kNoRttMin;
    std::uint64_t max = 0;
    previous.resize(records.size());
    fold.sessions.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        ClientSessionStats& record = *records[i];
        SessionFold& session = fold.sessions[i];
        session.totals = load(record);
        for (auto [field, shared] : kFields) {
            (void)shared;
            const std::uint64_t now = session.totals.*field;
            const std::uint64_t before = previous[i].*field;
            // A counter that went backwards clamps to zero instead of wrapping, e.g. before 10 and
            // now 7 gives 0.
            session.interval.*field = now > before ? now - before : 0;
            fold.interval.*field += session.interval.*field;
            fold.totals.*field += now;
        }
        // Exchanging hands each sample to exactly one interval.
        const std::uint64_t session_min = record.rtt_min_ns.exchange(kNoRttMin, kRelaxed);
        const std::uint64_t session_max = record.rtt_max_ns.exchange(0, kRelaxed);
        // The session's average comes from this interval's sum and count, e.g. 3 samples summing
        // 30 ms give 10 ms.
        session.rtt = RttFigures{average(session.interval.rtt_sum_ns, session.interval.rtt_count),
                                 min_or_zero(session_min), session_max};
        // When no session had a sample, min stays the sentinel and is reported as 0 below; max
        // starts at 0.
        min = std::min(min, session_min);
        max = std::max(max, session_max);
        // Stored so the next call measures from this snapshot.
        previous[i] = session.totals;
    }
    fold.rtt = RttFigures{average(fold.interval.rtt_sum_ns, fold.interval.rtt_count), min_or_zero(min), max};
    return fold;
}

// Returns record indices ordered by port; the stable sort keeps equal ports in record order, e.g.
// ports 9, 3, 9 give 1, 0, 2.
std::vector<std::size_t> port_order(const std::vector<SessionIdentity>& ids) {
    std::vector<std::size_t> order(ids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ids[a].port < ids[b].port; });
    return order;
}

// Unlike fold_interval it only loads, reading the run-long min and max fields, so it leaves the
// interval figures untouched; sessions come out in record order.
FinalFold fold_final(const SessionRecords& records) {
    FinalFold fold;
    std::uint64_t min = kNoRttMin;
    std::uint64_t max = 0;
    for (const auto& record : records) {
        SessionFold session;
        session.totals = load(*record);
        for (auto [field, shared] : kFields) {
            (void)shared;
            fold.totals.*field += session.totals.*field;
        }
        // A sentinel minimum flows into the overall min and is shown as 0 if no session ever had a
        // sample.
        const std::uint64_t session_min = record->rtt_min_total_ns.load(kRelaxed);
        const std::uint64_t session_max = record->rtt_max_total_ns.load(kRelaxed);
        session.rtt = RttFigures{average(session.totals.rtt_sum_ns, session.totals.rtt_count),
                                 min_or_zero(session_min), session_max};
        min = std::min(min, session_min);
        max = std::max(max, session_max);
        fold.sessions.push_back(session);
    }
    fold.rtt = RttFigures{average(fold.totals.rtt_sum_ns, fold.totals.rtt_count), min_or_zero(min), max};
    return fold;
}

namespace {

// The counters and round-trip members a record and each of its sessions share.
void put_measurements(nlohmann::json& j, const ClientCounters& totals, const RttFigures& rtt,
                      const std::optional<RttDistribution>& distribution) {
    // The fifteen counter and round-trip keys are always written; the four distribution keys only
    // when a distribution was computed.
    j["duplicated"] = totals.duplicated;
    j["icmp_host_unreachable"] = totals.icmp_host_unreachable;
    j["icmp_network_unreachable"] = totals.icmp_network_unreachable;
    j["icmp_port_unreachable"] = totals.icmp_port_unreachable;
    j["lost"] = totals.lost;
    j["received"] = totals.received;
    j["recv_error"] = totals.recv_error;
    j["reordered"] = totals.reordered;
    j["rtt_avg_ns"] = rtt.avg_ns;
    j["rtt_max_ns"] = rtt.max_ns;
    j["rtt_min_ns"] = rtt.min_ns;
    j["send_error"] = totals.send_error;
    j["sent"] = totals.sent;
    j["too_high"] = totals.too_high;
    j["too_low"] = totals.too_low;
    if (distribution) {
        j["jitter_ns"] = distribution->jitter_ns;
        j["rtt_p50_ns"] = distribution->p50_ns;
        j["rtt_p90_ns"] = distribution->p90_ns;
        j["rtt_p99_ns"] = distribution->p99_ns;
    }
}

}  // namespace

namespace {

// A z-score as records carry it: two decimals.
double rounded(double z) { return std::round(z * 100) / 100; }

// "hops": per TTL probed, its address (null until one answered), probes and
// answers, and "rate_limited" where the hop answers significantly less than
// a later one; "loss_at": null, or where answers start to fall off.
void put_hops(nlohmann::json& session, const RecordExtras::Session::Hops& hops) {
    // One entry per reading, in reading order; an empty address text becomes JSON null.
    nlohmann::json& list = session["hops"] = nlohmann::json::array();
    for (std::size_t i = 0; i < hops.readings.size(); ++i) {
        const HopReading& h = hops.readings[i];
        nlohmann::json one = nlohmann::json::object();
        const std::string address = h.address.text();
        one["address"] = address.empty() ? nlohmann::json(nullptr) : nlohmann::json(address);
        one["answered"] = h.answered;
        // The flag is written only when true and is read at the reading's own index, so the
        // verdict's list must line up with the readings.
        if (hops.verdict.rate_limited[i]) one["rate_limited"] = true;
        one["sent"] = h.sent;
        one["ttl"] = h.ttl;
        list.push_back(std::move(one));
    }
    if (!hops.verdict.loss_at) {
        session["loss_at"] = nullptr;
        return;
    }
    const LossAt& at = *hops.verdict.loss_at;
    // rounded keeps two decimals, e.g. 4.104 becomes round(410.4) / 100 = 4.1.
    session["loss_at"] = {{"from", at.from}, {"to", at.to}, {"z", rounded(at.z)}};
}

// " path 1=ADDR 2=* 3=ADDR loss_at=3 z=4.10" (or "loss_at=2-3"), for the
// pretty line of a troubled session.
std::string hops_text(const RecordExtras::Session::Hops& hops) {
    // Hops with no address print "*", so every probed TTL keeps its place in the path.
    std::string out = " path";
    for (const HopReading& h : hops.readings) {
        const std::string address = h.address.text();
        out += fmt::format(" {}={}", h.ttl, address.empty() ? "*" : address);
    }
    if (hops.verdict.loss_at) {
        const LossAt& at = *hops.verdict.loss_at;
        // A one-hop range prints a single TTL, a wider one prints "from-to".
        out += at.from == at.to ? fmt::format(" loss_at={}", at.to) : fmt::format(" loss_at={}-{}", at.from, at.to);
        out += fmt::format(" z={:.2f}", at.z);
    }
    return out;
}

}  // namespace

// Optional parts appear only when present: labels and target with a target, a per-session array
// with sessions, and a tag when set.
std::string snapshot_json(std::string_view event, const ClientCounters& totals, const RttFigures& rtt,
                          const Tag& tag, std::string_view timestamp, std::uint64_t uptime_ms,
                          const RecordExtras& extras) {
    // nlohmann::json objects are std::map-backed: keys come out sorted.
    nlohmann::json j = nlohmann::json::object();
    put_measurements(j, totals, rtt, extras.distribution);
    j["event"] = event;
    if (extras.target) {
        nlohmann::json& labels = j["labels"] = nlohmann::json::object();
        for (const auto& [name, value] : extras.target->labels) labels[name] = value;
        j["target"] = extras.target->written;
    }
    if (extras.sessions) {
        nlohmann::json& sessions = j["sessions"] = nlohmann::json::array();
        for (const auto& s : *extras.sessions) {
            nlohmann::json one = nlohmann::json::object();
            // Each session object repeats the record's measurement keys from its own fold and
            // distribution, then adds hops and its identifiers.
            put_measurements(one, s.fold.totals, s.fold.rtt, s.distribution);
            if (s.hops) put_hops(one, *s.hops);
            one["local_port"] = s.id.local_port;
            one["port"] = s.id.port;
            one["session"] = s.id.session;
            sessions.push_back(std::move(one));
        }
    }
    if (tag) j["tag"] = *tag;
    j["timestamp"] = timestamp;
    j["uptime_ms"] = uptime_ms;
    return j.dump();
}

// The counters written are the run totals, while the round-trip figures are the interval's, as
// fold_interval computed them.
std::string periodic_record_text(const IntervalFold& fold, const Tag& tag,
                                 std::chrono::steady_clock::time_point start, const RecordExtras& extras) {
    return snapshot_json("stats", fold.totals, fold.rtt, tag,
                         timefmt::utc_nanos(std::chrono::system_clock::now()), timefmt::uptime_ms(start), extras);
}

namespace {

// "rtt_p50=... rtt_p99=... jitter=..." after the round-trip figures.
std::string distribution_text(const std::optional<RttDistribution>& d) {
    // Empty without a distribution, so callers append it unconditionally.
    if (!d) return {};
    return fmt::format(" rtt_p50={} rtt_p99={} jitter={}", format_rtt(d->p50_ns), format_rtt(d->p99_ns),
                       format_rtt(d->jitter_ns));
}

// The interval figures of a record or of one session.
std::string interval_body(const ClientCounters& n, const RttFigures& rtt,
                          const std::optional<RttDistribution>& distribution) {
    // Always lists round-trip figures and the five main counters; the rarer ones follow only when
    // nonzero.
    std::string out;
    auto it = std::back_inserter(out);
    fmt::format_to(it, "rtt_avg={} rtt_max={} rtt_min={}{}", format_rtt(rtt.avg_ns), format_rtt(rtt.max_ns),
                   format_rtt(rtt.min_ns), distribution_text(distribution));
    fmt::format_to(it, " sent={} received={} lost={} reordered={} duplicated={}", n.sent, n.received,
                   n.lost, n.reordered, n.duplicated);
    // Rare counters only appear when they moved in this interval.
    const std::pair<const char*, std::uint64_t> optional[] = {
        {"too_low", n.too_low},
        {"too_high", n.too_high},
        {"send_error", n.send_error},
        {"recv_error", n.recv_error},
    };
    for (auto [name, value] : optional) {
        if (value != 0) fmt::format_to(it, " {}={}", name, value);
    }
    const std::pair<const char*, std::uint64_t> icmp[] = {
        {"icmp_port_unreachable", n.icmp_port_unreachable},
        {"icmp_host_unreachable", n.icmp_host_unreachable},
        {"icmp_network_unreachable", n.icmp_network_unreachable},
    };
    bool group_open = false;
    for (auto [name, value] : icmp) {
        if (value == 0) continue;
        // The first nonzero ICMP counter opens " (" and later ones are space-separated, e.g. port
        // 2 and network 1 give " (icmp_port_unreachable=2 icmp_network_unreachable=1)".
        fmt::format_to(it, "{}{}={}", group_open ? " " : " (", name, value);
        group_open = true;
    }
    // Closed only if something opened it, so a quiet interval adds nothing.
    if (group_open) out += ')';
    return out;
}

// True when any loss, order or error counter is nonzero; sent, received and round-trip counts
// alone never mark a session.
bool troubled(const ClientCounters& n) {
    return n.lost || n.duplicated || n.reordered || n.too_low || n.too_high || n.send_error || n.recv_error ||
           n.icmp_port_unreachable || n.icmp_host_unreachable || n.icmp_network_unreachable;
}

}  // namespace

// The tag prefix gets a trailing space only when a tag exists.
std::string periodic_pretty_body(const IntervalFold& fold, const Tag& tag, const RecordExtras& extras) {
    std::string out = tag ? tag_prefix(tag) + " " : std::string();
    return out + interval_body(fold.interval, fold.rtt, extras.distribution);
}

std::string periodic_pretty_line(const IntervalFold& fold, const Tag& tag, std::string_view local_time,
                                 const RecordExtras& extras) {
    // The aggregate line comes first; troubled sessions follow as indented lines in the order
    // extras lists them.
    std::string out = fmt::format("{} {}\n", local_time, periodic_pretty_body(fold, tag, extras));
    if (extras.sessions) {
        for (const auto& s : *extras.sessions) {
            if (!troubled(s.fold.interval)) continue;
            // Each troubled session's line uses its own interval figures, followed by its path
            // text when hop readings exist.
            out += fmt::format("    port {} session {} local_port {}: {}{}\n", s.id.port, s.id.session,
                               s.id.local_port, interval_body(s.fold.interval, s.fold.rtt, s.distribution),
                               s.hops ? hops_text(*s.hops) : std::string());
        }
    }
    return out;
}

// Stamps the line with the current local time and defers to the overload above.
std::string periodic_pretty_line(const IntervalFold& fold, const Tag& tag, const RecordExtras& extras) {
    return periodic_pretty_line(fold, tag, timefmt::local_time_millis(std::chrono::system_clock::now()), extras);
}

// Unlike the interval lines, the final line prints every counter, zeros included, so its fields
// are always in the same positions.
std::string final_pretty_line(const FinalFold& fold, const Tag& tag, std::string_view local_datetime,
                              const RecordExtras& extras) {
    const ClientCounters& n = fold.totals;
    return fmt::format(
        "{} final{}: rtt_avg={} rtt_max={} rtt_min={}{} sent={} received={} lost={} reordered={} "
        "duplicated={} too_low={} too_high={} send_error={} recv_error={} icmp_port_unreachable={} "
        "icmp_host_unreachable={} icmp_network_unreachable={}\n",
        local_datetime, tag ? " " + tag_prefix(tag) : std::string(), format_rtt(fold.rtt.avg_ns),
        format_rtt(fold.rtt.max_ns), format_rtt(fold.rtt.min_ns), distribution_text(extras.distribution), n.sent,
        n.received, n.lost, n.reordered, n.duplicated, n.too_low, n.too_high, n.send_error, n.recv_error,
        n.icmp_port_unreachable, n.icmp_host_unreachable, n.icmp_network_unreachable);
}

// Folds the records itself, so it needs no earlier interval state.
std::string final_record_text(const SessionRecords& records, const Tag& tag,
                              std::chrono::steady_clock::time_point start, const RecordExtras& extras) {
    const FinalFold fold = fold_final(records);
    return snapshot_json("final", fold.totals, fold.rtt, tag, timefmt::utc_nanos(std::chrono::system_clock::now()),
                         timefmt::uptime_ms(start), extras);
}

std::string final_record_line(const SessionRecords& records, const Tag& tag, log::OutputFormat format,
                              std::chrono::steady_clock::time_point start, const RecordExtras& extras) {
    // The JSON text gets a newline appended here; the pretty line already ends with one.
    if (format == log::OutputFormat::Json) return final_record_text(records, tag, start, extras) + '\n';
    return final_pretty_line(fold_final(records), tag,
                             timefmt::local_datetime_millis(std::chrono::system_clock::now()), extras);
}

}  // namespace qb
