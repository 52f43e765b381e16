/*
 * Builds prometheus-cpp metric families by hand from plain numbers, one family per call. Each
 * series starts with the base labels (tag="..." when the run has a tag) and then adds its own.
 * Counters take unsigned 64-bit values and store them as doubles, exact up to 2^53.
 */
#include "metrics/families.h"

#include "common/version.h"

namespace qb::metrics {

Labels base_labels(const std::optional<std::string>& tag) {
    if (!tag) return {};
    return {{"tag", *tag}};
}

prometheus::MetricFamily counter(std::string name, std::string help, const Labels& base,
                                 const std::vector<std::pair<Labels, std::uint64_t>>& series) {
    // The family's name, help and type, with no series yet.
    prometheus::MetricFamily family{std::move(name), std::move(help), prometheus::MetricType::Counter, {}};
    for (const auto& [labels, value] : series) {
        prometheus::ClientMetric m;
        m.label = base;
        // Base labels first, then the series' own, e.g. tag="a" then session="3".
        m.label.insert(m.label.end(), labels.begin(), labels.end());
        m.counter.value = static_cast<double>(value);
        family.metric.push_back(std::move(m));
    }
    return family;
}

prometheus::MetricFamily counter(std::string name, std::string help, const Labels& base, std::uint64_t value) {
    // One series with no labels beyond the base.
    return counter(std::move(name), std::move(help), base, {{Labels{}, value}});
}

prometheus::MetricFamily gauge(std::string name, std::string help, const Labels& base, double value) {
    prometheus::MetricFamily family{std::move(name), std::move(help), prometheus::MetricType::Gauge, {}};
    prometheus::ClientMetric m;
    m.label = base;
    m.gauge.value = value;
    family.metric.push_back(std::move(m));
    return family;
}

// The value is always 1; the version label follows the base labels.
prometheus::MetricFamily build_info(const Labels& base) {
    Labels labels = base;
    labels.push_back({"version", std::string(kVersion)});
    return gauge("quillbarrow_build_info", "The running build of quillbarrow", labels, 1);
}

prometheus::MetricFamily histogram(std::string name, std::string help, const Labels& base,
                                   const std::vector<std::pair<double, std::uint64_t>>& cumulative, double sum) {
    prometheus::MetricFamily family{std::move(name), std::move(help), prometheus::MetricType::Histogram, {}};
    prometheus::ClientMetric m;
    m.label = base;
    // prometheus-cpp's bucket takes the cumulative count first, then the upper bound.
    for (const auto& [bound, count] : cumulative) m.histogram.bucket.push_back({count, bound});
    // The count is the last cumulative count: {(0.001,3),(0.01,7),(+Inf,9)} gives 9, and an empty
    // list gives 0.
    m.histogram.sample_count = cumulative.empty() ? 0 : cumulative.back().second;
    m.histogram.sample_sum = sum;
    family.metric.push_back(std::move(m));
    return family;
}

}  // namespace qb::metrics
