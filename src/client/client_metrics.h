// The client's counters and round-trip histogram as Prometheus metrics, read
// at scrape time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ringbuffer/client_stats.h"
#include "ringbuffer/rtt_histogram.h"

namespace prometheus {
class Collectable;
}

namespace qb {

// The classic buckets of quillbarrow_client_rtt_seconds: 25 µs doubling to
// 26.2 s (21 bounds), then +Inf.
inline constexpr int kRttBucketBounds = 21;

// With `ports` (the sessions' server ports, same order as the records) every
// counter has one series per port, labelled port="..."; without, one series.
std::shared_ptr<prometheus::Collectable> make_client_metrics(SessionRecords records,
                                                             std::vector<std::shared_ptr<RttHistogram>> histograms,
                                                             std::vector<std::uint16_t> ports,
                                                             std::optional<std::string> tag);

}  // namespace qb
