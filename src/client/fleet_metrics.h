// One metrics endpoint for every target of a fleet: each target's series
// (labelled with the target and its group's labels) under one family per
// metric, and the build once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/collectable.h>

namespace qb {

class FleetMetrics final : public prometheus::Collectable {
public:
    explicit FleetMetrics(std::optional<std::string> tag) : tag_(std::move(tag)) {}

    // The targets' own collectables, in the order of the targets file; set by
    // the run at start and on every reload.
    void set(std::vector<std::shared_ptr<prometheus::Collectable>> targets);

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::optional<std::string> tag_;
    mutable std::mutex mutex_;  // scrapes come from the endpoint's thread
    std::vector<std::shared_ptr<prometheus::Collectable>> targets_;
};

}  // namespace qb
