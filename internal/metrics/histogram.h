// A Prometheus histogram that observers update with atomics alone.
// prometheus-cpp's own takes a mutex on every observation, which both
// event loops and the scraping thread would share on the request path.
#pragma once

#include <prometheus/metric_family.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/metrics/metrics.h"

namespace metrics {

class Histogram {
 public:
  // bounds: the buckets' upper bounds, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double v);

  // The sample as prometheus-cpp's Histogram::Collect gives it. Taken while
  // observers run, the sum may miss an observation that the counts hold.
  prometheus::ClientMetric Collect(const Labels& labels = {}) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<double> sum_{0};
};

}  // namespace metrics
