// Building the metric families a scrape returns: counters, gauges and a
// classic histogram, each series labelled with the run's tag when it has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/metric_family.h>

namespace qb::metrics {

using Labels = std::vector<prometheus::ClientMetric::Label>;

// The labels every series carries: tag="..." when the run has a tag.
Labels base_labels(const std::optional<std::string>& tag);

// A counter family; `series` holds each series' extra labels and value.
prometheus::MetricFamily counter(std::string name, std::string help, const Labels& base,
                                 const std::vector<std::pair<Labels, std::uint64_t>>& series);
// A counter family of one series.
prometheus::MetricFamily counter(std::string name, std::string help, const Labels& base, std::uint64_t value);

// A gauge family of one series.
prometheus::MetricFamily gauge(std::string name, std::string help, const Labels& base, double value);

// quillbarrow_build_info{version="..."} 1.
prometheus::MetricFamily build_info(const Labels& base);

// A classic histogram: cumulative counts at each upper bound (the last one
// +Inf, equal to the sample count), and the sum of the samples.
prometheus::MetricFamily histogram(std::string name, std::string help, const Labels& base,
                                   const std::vector<std::pair<double, std::uint64_t>>& cumulative, double sum);

}  // namespace qb::metrics
