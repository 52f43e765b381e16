// The client's counters and round-trip histogram as Prometheus metrics, read
// at scrape time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client_stats.h"
#include "client/probe.h"
#include "roundtrip/rtt_histogram.h"

namespace prometheus {
class Collectable;
}

namespace qb {

// The classic buckets of quillbarrow_client_rtt_seconds: 25 µs doubling to
// 26.2 s (21 bounds), then +Inf.
inline constexpr int kRttBucketBounds = 21;

// The sessions' identities (same order as the records), known once their
// sockets exist; set by the run, read by scrapes.
class SessionIdentities {
public:
    void set(std::vector<SessionIdentity> ids) {
        std::lock_guard lock(mutex_);
        ids_ = std::move(ids);
    }
    std::vector<SessionIdentity> get() const {
        std::lock_guard lock(mutex_);
        return ids_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SessionIdentity> ids_;
};

// With `ids` every counter has one series per session, labelled port="...",
// session="..." and local_port="..." (none until the sessions exist);
// without, one series. `probe` gives quillbarrow_client_probe_up and
// quillbarrow_client_probes_sent_total. A fleet's target labels every
// series with target="..." and its group's labels, after the tag.
std::shared_ptr<prometheus::Collectable> make_client_metrics(SessionRecords records,
                                                             std::vector<std::shared_ptr<RttHistogram>> histograms,
                                                             std::shared_ptr<const SessionIdentities> ids,
                                                             std::shared_ptr<const ProbeProgress> probe,
                                                             std::optional<std::string> tag,
                                                             const RecordTarget* target = nullptr);

}  // namespace qb
