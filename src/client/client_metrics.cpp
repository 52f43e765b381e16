#include "client/client_metrics.h"

#include <limits>

#include <prometheus/collectable.h>

#include "metrics/families.h"

namespace qb {
namespace {

class ClientMetrics final : public prometheus::Collectable {
public:
    ClientMetrics(SessionRecords records, std::vector<std::shared_ptr<RttHistogram>> histograms,
                  std::optional<std::string> tag)
        : records_(std::move(records)), histograms_(std::move(histograms)), labels_(metrics::base_labels(tag)) {}

    std::vector<prometheus::MetricFamily> Collect() const override {
        // The same sums the records print.
        const ClientCounters t = fold_final(records_).totals;
        using metrics::counter;
        return {
            metrics::build_info(labels_),
            counter("quillbarrow_client_tracers_sent_total", "Tracers sent", labels_, t.sent),
            counter("quillbarrow_client_echoes_received_total", "Echoes received, duplicates included", labels_,
                    t.received),
            counter("quillbarrow_client_lost_total",
                    "Tracers without an echo when their ring slot was reused (about --timeout after sending)",
                    labels_, t.lost),
            counter("quillbarrow_client_duplicated_total", "Echoes of a Tracer already answered", labels_,
                    t.duplicated),
            counter("quillbarrow_client_reordered_total", "Echoes that came after a later Tracer's", labels_,
                    t.reordered),
            counter("quillbarrow_client_too_low_total", "Echoes of Tracers older than the ring holds", labels_,
                    t.too_low),
            counter("quillbarrow_client_too_high_total", "Echoes of Tracers not sent yet", labels_, t.too_high),
            counter("quillbarrow_client_icmp_unreachable_total", "Unreachable reports surfaced by the socket",
                    labels_,
                    {{{{"kind", "port"}}, t.icmp_port_unreachable},
                     {{{"kind", "host"}}, t.icmp_host_unreachable},
                     {{{"kind", "network"}}, t.icmp_network_unreachable}}),
            counter("quillbarrow_client_send_errors_total", "Failed sends", labels_, t.send_error),
            counter("quillbarrow_client_recv_errors_total", "Failed receives", labels_, t.recv_error),
            metrics::histogram("quillbarrow_client_rtt_seconds", "Round-trip time of every echo since start",
                               labels_, rtt_buckets(), static_cast<double>(t.rtt_sum_ns) / 1e9),
        };
    }

private:
    // Cumulative counts at 25 µs × 2^j, summed from the sessions' fine buckets.
    std::vector<std::pair<double, std::uint64_t>> rtt_buckets() const {
        std::vector<std::pair<double, std::uint64_t>> out;
        std::uint64_t cumulative = 0;
        std::size_t next = 0;
        const auto add_up_to = [&](std::size_t end) {
            for (; next < end; ++next)
                for (const auto& h : histograms_) cumulative += h->count(next);
        };
        for (int j = 0; j < kRttBucketBounds; ++j) {
            add_up_to(RttHistogram::octave_end(j));
            out.emplace_back(static_cast<double>(RttHistogram::kAnchorNs << j) / 1e9, cumulative);
        }
        add_up_to(RttHistogram::kBuckets);
        out.emplace_back(std::numeric_limits<double>::infinity(), cumulative);
        return out;
    }

    SessionRecords records_;
    std::vector<std::shared_ptr<RttHistogram>> histograms_;
    metrics::Labels labels_;
};

}  // namespace

std::shared_ptr<prometheus::Collectable> make_client_metrics(SessionRecords records,
                                                             std::vector<std::shared_ptr<RttHistogram>> histograms,
                                                             std::optional<std::string> tag) {
    return std::make_shared<ClientMetrics>(std::move(records), std::move(histograms), std::move(tag));
}

}  // namespace qb
