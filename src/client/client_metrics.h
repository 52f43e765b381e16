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
// With `hops` (--hops, one per record), quillbarrow_client_hop_probes_total
// and quillbarrow_client_hop_answers_total per session and TTL, labelled
// ttl="..." and hop="ADDRESS" (the last to answer; "" before any): at most
// kMaxHops series each per session.
// `bucket_bounds_ns` (ascending) replace the classic buckets of the round-trip
// histogram: a fine bucket counts at a bound when its upper end is at or
// below it, so each count is exact to within one fine bucket (0.8 %).
std::shared_ptr<prometheus::Collectable> make_client_metrics(SessionRecords records,
                                                             std::vector<std::shared_ptr<RttHistogram>> histograms,
                                                             std::shared_ptr<const SessionIdentities> ids,
                                                             std::shared_ptr<const ProbeProgress> probe,
                                                             std::optional<std::string> tag,
                                                             const RecordTarget* target = nullptr,
                                                             const std::vector<std::uint64_t>& bucket_bounds_ns = {},
                                                             std::vector<std::shared_ptr<HopPath>> hops = {});

}  // namespace qb
