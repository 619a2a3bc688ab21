/*
 * Counts observations into fixed buckets with relaxed atomics, and Collect turns those separate
 * per-bucket counts into a cumulative Prometheus histogram sample ending in +Inf.
 */
#include "internal/metrics/histogram.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); i++) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // The first bucket whose bound is at least v, as prometheus-cpp counts.
  size_t i = size_t(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds {1, 5}, v = 5 goes to index 1 (le 5) and v = 6 to index 2. Index 2 is the extra
  // +Inf slot that the constructor allocates.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

prometheus::ClientMetric Histogram::Collect(const Labels& labels) const {
  prometheus::ClientMetric m;
  for (const auto& [k, val] : labels) m.label.push_back({k, val});
  uint64_t cumulative = 0;
  m.histogram.bucket.reserve(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); i++) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.histogram.bucket.push_back(
        {cumulative, i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity()});
  }
  // The running total after the +Inf bucket counts every sample, so it also serves as the sample
  // count.
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = sum_.load(std::memory_order_relaxed);
  return m;
}

}  // namespace metrics
