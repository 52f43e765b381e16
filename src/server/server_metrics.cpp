/*
 * Exposes the server's per-session counters to a Prometheus registry: the collectable holds shared
 * pointers to every session's counters and, on each scrape, sums them with total_counts, then
 * returns a build-info family plus six counters that all carry the same label set.
 */
#include "server/server_metrics.h"

#include <prometheus/collectable.h>

#include "metrics/families.h"

namespace qb {
namespace {

class ServerMetrics final : public prometheus::Collectable {
public:
    // The labels are built once from the optional tag and reused on every scrape.
    ServerMetrics(std::vector<std::shared_ptr<SessionCounters>> sessions, std::optional<std::string> tag)
        : sessions_(std::move(sessions)), labels_(metrics::base_labels(tag)) {}

    // Nothing is cached: each scrape reads the counters afresh, so the values are those of the
    // scrape moment.
    std::vector<prometheus::MetricFamily> Collect() const override {
        // The same sums the records print.
        const ServerCounts t = total_counts(sessions_);
        return {
            metrics::build_info(labels_),
            metrics::counter("quillbarrow_server_packets_received_total", "Datagrams received on all ports",
                             labels_, t.packets_received),
            metrics::counter("quillbarrow_server_packets_sent_total", "Tracers echoed", labels_, t.packets_sent),
            metrics::counter("quillbarrow_server_invalid_key_total",
                             "Tracers not answered: wrong key, or an echo sent back", labels_, t.invalid_key),
            metrics::counter("quillbarrow_server_decode_errors_total", "Datagrams too short to be a Tracer",
                             labels_, t.decode_error),
            metrics::counter("quillbarrow_server_recv_errors_total", "Failed receive calls", labels_, t.recv_error),
            metrics::counter("quillbarrow_server_send_errors_total", "Failed echo sends", labels_, t.send_error),
        };
    }

private:
    // Shared ownership keeps these counters readable for as long as this collectable exists.
    std::vector<std::shared_ptr<SessionCounters>> sessions_;
    metrics::Labels labels_;
};

}  // namespace

std::shared_ptr<prometheus::Collectable> make_server_metrics(std::vector<std::shared_ptr<SessionCounters>> sessions,
                                                             std::optional<std::string> tag) {
    return std::make_shared<ServerMetrics>(std::move(sessions), std::move(tag));
}

}  // namespace qb
