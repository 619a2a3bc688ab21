// The Prometheus listener shared by relay-server and relay-agent: text
// exposition of a registry at /metrics and "ok" at /healthz, served by
// prometheus-cpp's pull exposer on a fixed set of its own threads (civetweb's
// listener and kThreads workers), which exist only while a Listener does.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace prometheus {
class Exposer;
}

namespace metrics {

class Listener {
 public:
  // Worker threads of the exposer; a scrape is one short request.
  static constexpr int kThreads = 2;

  // Listens on addr ("ipv4:port", "localhost:port" or ":port" for every
  // IPv4 interface; Debian's civetweb is built without IPv6) and serves
  // what every collectable holds at each scrape. The error names the
  // address when it cannot be bound.
  static base::Result<std::unique_ptr<Listener>> Start(
      const std::string& addr, std::vector<std::shared_ptr<prometheus::Collectable>> from);
  ~Listener();

  // The port it listens on (of interest when addr asked for port 0).
  int Port() const;

 private:
  Listener() = default;
  std::vector<std::shared_ptr<prometheus::Collectable>> from_;
  std::unique_ptr<prometheus::Exposer> ex_;
};

// A collectable whose families are read at each scrape: figures that other
// objects keep anyway (a store's counters, a spool's totals) cost nothing
// between scrapes.
class Scraped final : public prometheus::Collectable {
 public:
  explicit Scraped(std::function<std::vector<prometheus::MetricFamily>()> f) : collect_(std::move(f)) {}
  std::vector<prometheus::MetricFamily> Collect() const override { return collect_(); }

 private:
  std::function<std::vector<prometheus::MetricFamily>()> collect_;
};

using Labels = std::vector<std::pair<std::string, std::string>>;

// Builders for Scraped: one family of one type, with its samples.
struct Family : prometheus::MetricFamily {
  Family(std::string name, std::string help, prometheus::MetricType type);
  Family& Add(double v, const Labels& labels = {});
};

}  // namespace metrics
