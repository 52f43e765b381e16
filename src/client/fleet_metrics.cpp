/*
 * Serves every target of a fleet through one collectable. set replaces the list of target
 * collectables under the mutex, and Collect copies that list under the same lock. Collect then
 * merges every target's families by name behind a single build-info family made from the tag.
 */
#include "client/fleet_metrics.h"

#include <algorithm>

#include "metrics/families.h"

namespace qb {

void FleetMetrics::set(std::vector<std::shared_ptr<prometheus::Collectable>> targets) {
    std::lock_guard lock(mutex_);
    targets_ = std::move(targets);
}

std::vector<prometheus::MetricFamily> FleetMetrics::Collect() const {
    std::vector<std::shared_ptr<prometheus::Collectable>> targets;
    {
        std::lock_guard lock(mutex_);
        // Only the shared pointers are copied under the lock, so the targets' own Collect calls
        // run unlocked and a reload's set is not held up by a scrape.
        targets = targets_;
    }
    // The exposition format wants each family once: the targets' series are
    // gathered under the first target's family of that name.
    const prometheus::MetricFamily build = metrics::build_info(metrics::base_labels(tag_));
    std::vector<prometheus::MetricFamily> out{build};
    for (const auto& target : targets) {
        for (auto& family : target->Collect()) {
            // A build family that a target returns is dropped, so the build appears once.
            if (family.name == build.name) continue;
            auto same = std::find_if(out.begin(), out.end(), [&](const auto& f) { return f.name == family.name; });
            if (same == out.end()) {
                out.push_back(std::move(family));
            } else {
                std::move(family.metric.begin(), family.metric.end(), std::back_inserter(same->metric));
            }
        }
    }
    return out;
}

}  // namespace qb
