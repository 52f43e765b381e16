// The Prometheus endpoint: GET /metrics in the text format, served on a thread
// of its own. What it shows is read from the run's counters at scrape time (a
// collectable), so no datagram pays for it.
#pragma once

#include <memory>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "socket/listen_address.h"

namespace prometheus {
class Collectable;
struct MetricFamily;
}  // namespace prometheus

namespace qb {

class MetricsExporter {
public:
    virtual ~MetricsExporter() = default;
};

// Binds and starts serving; what the endpoint has to say is logged to the
// mode's `target`. An address that cannot be bound fails with "failed to
// serve metrics on {address}: {error}": a set-up error of the run, found
// before any session starts.
Result<std::unique_ptr<MetricsExporter>> start_metrics_exporter(const ListenAddress& address,
                                                                std::shared_ptr<prometheus::Collectable> collectable,
                                                                log::Target target);

}  // namespace qb
