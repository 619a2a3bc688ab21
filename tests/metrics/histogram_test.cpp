#include "internal/metrics/histogram.h"

#include <gtest/gtest.h>
#include <prometheus/histogram.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace {

const std::vector<double> kBounds{0.005, 0.01, 0.5, 1, 60};

// Scrapers and dashboards read both the same way, so the samples must be
// the same, bucket by bucket, bounds included.
TEST(Histogram, CollectsWhatPrometheusCppsHistogramDoes) {
  const std::vector<std::vector<double>> cases{
      {},
      {0.005, 0.01, 0.5, 1, 60},                 // on each bound
      {0, -1, 0.0049, 0.0051, 0.99, 1.01, 59.9},  // below, between
      {60.0001, 1e9, std::numeric_limits<double>::infinity()},  // +Inf bucket
  };
  for (const auto& values : cases) {
    metrics::Histogram mine(kBounds);
    prometheus::Histogram theirs(kBounds);
    for (double v : values) {
      mine.Observe(v);
      theirs.Observe(v);
    }
    prometheus::ClientMetric a = mine.Collect({{"k", "v"}});
    prometheus::ClientMetric b = theirs.Collect();
    ASSERT_EQ(a.label.size(), 1u);
    EXPECT_EQ(a.label[0].name, "k");
    EXPECT_EQ(a.label[0].value, "v");
    EXPECT_EQ(a.histogram.sample_count, b.histogram.sample_count);
    EXPECT_EQ(a.histogram.sample_sum, b.histogram.sample_sum);
    ASSERT_EQ(a.histogram.bucket.size(), b.histogram.bucket.size());
    for (size_t i = 0; i < a.histogram.bucket.size(); i++) {
      EXPECT_EQ(a.histogram.bucket[i].cumulative_count, b.histogram.bucket[i].cumulative_count)
          << "bucket " << i << " of " << values.size() << " values";
      EXPECT_EQ(a.histogram.bucket[i].upper_bound, b.histogram.bucket[i].upper_bound);
    }
  }
}

// Loops observe while a scrape reads: every scrape is a whole histogram
// (cumulative counts never fall), and nothing observed is lost.
TEST(Histogram, ObserversAndAScrapeAtOnce) {
  metrics::Histogram h(kBounds);
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread scraper([&] {
    while (!done.load()) {
      prometheus::ClientMetric m = h.Collect();
      uint64_t last = 0;
      for (const auto& b : m.histogram.bucket) {
        if (b.cumulative_count < last) bad++;
        last = b.cumulative_count;
      }
      if (m.histogram.sample_count != last) bad++;
    }
  });
  std::vector<std::thread> observers;
  for (int t = 0; t < kThreads; t++)
    observers.emplace_back([&h, t] {
      for (int i = 0; i < kEach; i++) h.Observe(t % 2 ? 0.5 : 2.0);  // sums exactly in a double
    });
  for (auto& t : observers) t.join();
  done = true;
  scraper.join();
  EXPECT_EQ(bad.load(), 0);
  prometheus::ClientMetric m = h.Collect();
  EXPECT_EQ(m.histogram.sample_count, uint64_t(kThreads * kEach));
  EXPECT_EQ(m.histogram.sample_sum, (kThreads / 2) * kEach * 2.5);
  EXPECT_EQ(m.histogram.bucket[2].cumulative_count, uint64_t(kThreads / 2 * kEach));  // le 0.5
  EXPECT_EQ(m.histogram.bucket[4].cumulative_count, uint64_t(kThreads * kEach));      // le 60
}

}  // namespace
