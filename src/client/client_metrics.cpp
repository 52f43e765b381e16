/*
 * Serves the client's counters, probe state, per-TTL hop counts and round-trip histogram as
 * Prometheus metric families, computed afresh on each scrape from the shared records and
 * histograms the sessions update. The constructor fixes the base labels (tag, then a fleet target
 * and its group's labels) and turns the requested bucket bounds into ends over the fine buckets
 * once. Collect then folds the records, picks one series or one per session in server-port order,
 * and builds each family from those series. Session identities are read under their own lock at
 * every scrape, so per-session series appear once the run sets them.
 */
#include "client/client_metrics.h"

#include <algorithm>
#include <limits>

#include <prometheus/collectable.h>

#include "metrics/families.h"

namespace qb {
namespace {

class ClientMetrics final : public prometheus::Collectable {
public:
    ClientMetrics(SessionRecords records, std::vector<std::shared_ptr<RttHistogram>> histograms,
                  std::shared_ptr<const SessionIdentities> ids, std::shared_ptr<const ProbeProgress> probe,
                  std::optional<std::string> tag, const RecordTarget* target,
                  const std::vector<std::uint64_t>& bucket_bounds_ns, std::vector<std::shared_ptr<HopPath>> hops)
        : records_(std::move(records)), histograms_(std::move(histograms)), ids_(std::move(ids)),
          probe_(std::move(probe)), labels_(metrics::base_labels(tag)), bounds_(bucket_ends(bucket_bounds_ns)),
          hops_(std::move(hops)) {
        // Without a fleet target the labels stay as base_labels gives them; with one, target= and
        // then the group's labels follow in their own order.
        if (!target) return;
        labels_.push_back({"target", target->written});
        for (const auto& [name, value] : target->labels) labels_.push_back({name, value});
    }

    std::vector<prometheus::MetricFamily> Collect() const override {
        // The same readings and sums the records print: one series in all,
        // or one per session (several may share a server port).
        const FinalFold fold = fold_final(records_);
        // Each series pairs its extra labels with the counters it reports; the pointers point into
        // fold, which lives until Collect returns.
        std::vector<std::pair<metrics::Labels, const ClientCounters*>> series;
        // Without identities the totals of all sessions make one unlabelled series.
        if (!ids_) {
            series.emplace_back(metrics::Labels{}, &fold.totals);
        } else {
            std::vector<SessionIdentity> ids = ids_->get();
            // Identities are empty until the run sets them, so a scrape before then yields no
            // per-session series; the resize also keeps i within fold.sessions.
            ids.resize(std::min(ids.size(), fold.sessions.size()));
            for (std::size_t i : port_order(ids)) {
                series.emplace_back(metrics::Labels{{"port", std::to_string(ids[i].port)},
                                                    {"session", std::to_string(ids[i].session)},
                                                    {"local_port", std::to_string(ids[i].local_port)}},
                                    &fold.sessions[i].totals);
            }
        }
        // Builds one counter family from a ClientCounters member chosen by pointer-to-member, one
        // value per series; e.g. &ClientCounters::sent gives every series' sent count.
        const auto counter = [&](std::string name, std::string help, std::uint64_t ClientCounters::*field) {
            std::vector<std::pair<metrics::Labels, std::uint64_t>> values;
            for (const auto& [labels, counts] : series) values.emplace_back(labels, counts->*field);
            return metrics::counter(std::move(name), std::move(help), labels_, values);
        };
        // The three unreachable counts share one family: each series gives three values that add
        // kind=port, host or network to its labels, so two sessions give six values.
        std::vector<std::pair<metrics::Labels, std::uint64_t>> unreachable;
        for (const auto& [labels, counts] : series) {
            for (const auto& [kind, value] : {std::pair{"port", counts->icmp_port_unreachable},
                                              std::pair{"host", counts->icmp_host_unreachable},
                                              std::pair{"network", counts->icmp_network_unreachable}}) {
                metrics::Labels with_kind = labels;
                with_kind.push_back({"kind", kind});
                unreachable.emplace_back(std::move(with_kind), value);
            }
        }
        // The histogram's sum is the run's round-trip total in nanoseconds turned to seconds, e.g.
        // 2,500,000,000 ns gives 2.5.
        std::vector<prometheus::MetricFamily> families{
            metrics::build_info(labels_),
            counter("quillbarrow_client_tracers_sent_total", "Tracers sent", &ClientCounters::sent),
            counter("quillbarrow_client_echoes_received_total",
                    "Echoes received, duplicates included (so a loss ratio is lost / sent)", &ClientCounters::received),
            counter("quillbarrow_client_lost_total",
                    "Tracers without an echo when their ring slot was reused (about --timeout after sending)",
                    &ClientCounters::lost),
            counter("quillbarrow_client_duplicated_total", "Echoes of a Tracer already answered",
                    &ClientCounters::duplicated),
            counter("quillbarrow_client_reordered_total", "Echoes that came after a later Tracer's",
                    &ClientCounters::reordered),
            counter("quillbarrow_client_too_low_total", "Echoes of Tracers older than the ring holds",
                    &ClientCounters::too_low),
            counter("quillbarrow_client_too_high_total", "Echoes of Tracers not sent yet", &ClientCounters::too_high),
            metrics::counter("quillbarrow_client_icmp_unreachable_total", "Unreachable reports surfaced by the socket",
                             labels_, unreachable),
            counter("quillbarrow_client_send_errors_total", "Failed sends", &ClientCounters::send_error),
            counter("quillbarrow_client_recv_errors_total", "Failed receives", &ClientCounters::recv_error),
            metrics::histogram("quillbarrow_client_rtt_seconds", "Round-trip time of every echo since start",
                               labels_, rtt_buckets(), static_cast<double>(fold.totals.rtt_sum_ns) / 1e9),
            // Until the server answers no Tracer is sent: these tell a server
            // that is down from a path that loses nothing.
            metrics::gauge("quillbarrow_client_probe_up",
                           "1 once the server has answered the probe (or with --no-probe), 0 while probing", labels_,
                           probe_->answered.load(std::memory_order_relaxed) ? 1 : 0),
            metrics::counter("quillbarrow_client_probes_sent_total",
                             "Probes sent to learn the server's port range, one a second until answered", labels_,
                             probe_->sent.load(std::memory_order_relaxed)),
        };
        // Hop families need identities for their session labels, so they are left out when hops or
        // identities are absent.
        if (!hops_.empty() && ids_) add_hop_families(families, series);
        return families;
    }

private:
    // Per session (series' labels, same order as the records) and TTL.
    void add_hop_families(std::vector<prometheus::MetricFamily>& families,
                          const std::vector<std::pair<metrics::Labels, const ClientCounters*>>& series) const {
        // k walks series in step with the port order below, so the hop rows of each record take
        // the labels of that session's series.
        std::vector<std::pair<metrics::Labels, std::uint64_t>> sent, answered;
        std::vector<SessionIdentity> ids = ids_->get();
        ids.resize(std::min(ids.size(), hops_.size()));
        std::size_t k = 0;
        for (std::size_t i : port_order(ids)) {
            // Each reading gives one value in each family, labelled with its TTL and the address
            // last heard at it.
            for (const HopReading& h : hops_[i]->read()) {
                metrics::Labels labels = series[k].first;
                labels.push_back({"ttl", std::to_string(h.ttl)});
                labels.push_back({"hop", h.address.text()});
                sent.emplace_back(labels, h.sent);
                answered.emplace_back(std::move(labels), h.answered);
            }
            ++k;
        }
        families.push_back(metrics::counter("quillbarrow_client_hop_probes_total",
                                            "Hop probes sent with this TTL (--hops)", labels_, sent));
        families.push_back(metrics::counter("quillbarrow_client_hop_answers_total",
                                            "Answers to them: the router's time exceeded, or the server's echo", labels_,
                                            answered));
    }

    // Each bucket's bound in seconds and the index one past the fine buckets
    // it counts.
    using BucketEnds = std::vector<std::pair<double, std::size_t>>;

    // Computed once per collector: each entry says how many fine buckets, counted from the first,
    // fall at or below that bound.
    static BucketEnds bucket_ends(const std::vector<std::uint64_t>& bounds_ns) {
        BucketEnds out;
        if (bounds_ns.empty()) {
            // The classic bounds, 25 µs × 2^j: exact sums of the fine buckets.
            for (int j = 0; j < kRttBucketBounds; ++j)
                out.emplace_back(static_cast<double>(RttHistogram::kAnchorNs << j) / 1e9, RttHistogram::octave_end(j));
            return out;
        }
        for (std::uint64_t ns : bounds_ns) {
            // A fine bucket is counted only if its whole range lies at or below the bound: when
            // the bucket holding ns ends at or before it, the entry reaches one past it; otherwise
            // it stops before it, leaving that bucket to the next bound or +Inf.
            const std::size_t i = RttHistogram::index_of(ns);
            out.emplace_back(static_cast<double>(ns) / 1e9, RttHistogram::upper_bound_ns(i) <= ns ? i + 1 : i);
        }
        return out;
    }

    // Cumulative counts at each bound, summed from the sessions' fine buckets.
    std::vector<std::pair<double, std::uint64_t>> rtt_buckets() const {
        std::vector<std::pair<double, std::uint64_t>> out;
        std::uint64_t cumulative = 0;
        std::size_t next = 0;
        std::size_t used = 0;  // buckets past every histogram's end hold nothing
        for (const auto& h : histograms_) used = std::max(used, h->end());
        // Adds every histogram's fine buckets from next up to end, clamped to used; since next
        // only grows, a bound whose end is already passed adds nothing and repeats the previous
        // cumulative count.
        const auto add_up_to = [&](std::size_t end) {
            for (end = std::min(end, used); next < end; ++next)
                for (const auto& h : histograms_) cumulative += h->count(next);
        };
        // Example: ends 3 and 5 with fine counts 1, 2, 0, 4, 1 give a cumulative 3 at the first
        // bound and 8 at the second.
        for (const auto& [bound, end] : bounds_) {
            add_up_to(end);
            out.emplace_back(bound, cumulative);
        }
        // +Inf takes every remaining bucket, so its count is every echo the histograms hold.
        add_up_to(RttHistogram::kBuckets);
        out.emplace_back(std::numeric_limits<double>::infinity(), cumulative);
        return out;
    }

    SessionRecords records_;
    std::vector<std::shared_ptr<RttHistogram>> histograms_;
    std::shared_ptr<const SessionIdentities> ids_;
    std::shared_ptr<const ProbeProgress> probe_;
    // Base labels fixed at construction, passed to every family along with each series' own
    // labels.
    metrics::Labels labels_;
    BucketEnds bounds_;
    std::vector<std::shared_ptr<HopPath>> hops_;
};

}  // namespace

// The concrete collector stays in this file; callers get only a Collectable to hand to the
// exporter.
std::shared_ptr<prometheus::Collectable> make_client_metrics(SessionRecords records,
                                                             std::vector<std::shared_ptr<RttHistogram>> histograms,
                                                             std::shared_ptr<const SessionIdentities> ids,
                                                             std::shared_ptr<const ProbeProgress> probe,
                                                             std::optional<std::string> tag,
                                                             const RecordTarget* target,
                                                             const std::vector<std::uint64_t>& bucket_bounds_ns,
                                                             std::vector<std::shared_ptr<HopPath>> hops) {
    return std::make_shared<ClientMetrics>(std::move(records), std::move(histograms), std::move(ids),
                                           std::move(probe), std::move(tag), target, bucket_bounds_ns,
                                           std::move(hops));
}

}  // namespace qb
