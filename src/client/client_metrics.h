// The client's counters and round-trip histogram as Prometheus metrics, read
// at scrape time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client_stats.h"
#include "ringbuffer/rtt_histogram.h"

namespace prometheus {
class Collectable;
}

namespace qb {

// The classic buckets of quillbarrow_client_rtt_seconds: 25 µs doubling to
// 26.2 s (21 bounds), then +Inf.
inline constexpr int kRttBucketBounds = 21;

// The sessions' server ports (same order as the records), known once the
// probe has answered; set by the run, read by scrapes.
class SessionPorts {
public:
    void set(std::vector<std::uint16_t> ports) {
        std::lock_guard lock(mutex_);
        ports_ = std::move(ports);
    }
    std::vector<std::uint16_t> get() const {
        std::lock_guard lock(mutex_);
        return ports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> ports_;
};

// With `ports` every counter has one series per server port, labelled
// port="..." (none until the ports are known); without, one series.
std::shared_ptr<prometheus::Collectable> make_client_metrics(SessionRecords records,
                                                             std::vector<std::shared_ptr<RttHistogram>> histograms,
                                                             std::shared_ptr<const SessionPorts> ports,
                                                             std::optional<std::string> tag);

}  // namespace qb
