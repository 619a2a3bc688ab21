// relay-server's Prometheus figures (names begin with relay_), served by an
// optional listener (-metrics). Everything a conversation touches is looked
// up once: per transport at the conversation's start, per (transport,
// encoding, status) once per loop; the upstream histograms take atomics
// only, and the spool's and the base store's figures are read at each
// scrape, so a request takes no lock that the other loop or a scrape holds.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "cmd/server/relay.h"
#include "internal/base/mutex.h"
#include "internal/metrics/histogram.h"
#include "internal/metrics/metrics.h"

namespace relay {

class Metrics {
 public:
  // What one conversation updates as it runs, for its transport.
  struct Transport {
    prometheus::Counter* upRaw;
    prometheus::Counter* upWire;
    prometheus::Counter* downRaw;
    prometheus::Counter* downWire;
    prometheus::Gauge* live;
  };

  // Listens on addr; s's spool and store must outlive the result. The
  // error names the address.
  static base::Result<std::unique_ptr<Metrics>> Start(const std::string& addr, const server& s);

  // "quic" or "tcp".
  Transport& For(std::string_view kind) {
    return kind == "quic" ? byTransport_[0] : byTransport_[1];
  }
  // A request's record, when it has ended.
  void Request(const stats::Record& r);
  // "ok", "miss" (unknown key), "cap_miss" (needs zstd) or "error".
  void Resume(std::string_view outcome);
  // Cluster mode, per peer node: a conversation relayed to it, by how it
  // went ("ok", "broken" without its end, "unreachable"); the wait for
  // its first frame; a request it relayed here.
  void ForwardEnded(const std::string& peer, std::string_view outcome);
  void ForwardAnswered(const std::string& peer, Clock::duration since);
  void ForwardedIn(const std::string& peer);
  void PeerDialed(const std::string& peer);                  // a kept connection dialled
  void PeerConnections(const std::string& peer, int delta);  // kept connections open
  void UpstreamHead(Clock::duration since);                  // from the exchange's start
  void UpstreamDone(Clock::duration since);
  int Port() const { return ln_->Port(); }

 private:
  using RequestKey = std::tuple<std::string, std::string, int64_t>;

  Metrics() = default;

  // The series of key in m, added to its family by add on first use.
  template <class Map, class Key, class Add>
  typename Map::mapped_type seriesLocked(Map& m, Key&& key, Add add) REQUIRES(mu_) {
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(std::forward<Key>(key), add()).first;
    return it->second;
  }

  // Constant once Start returns (the figures themselves are thread-safe).
  const uint64_t id_ =
      nextId_.fetch_add(1) + 1;  // tells a loop's lookups of an earlier Metrics apart
  static inline std::atomic<uint64_t> nextId_{0};
  std::shared_ptr<prometheus::Registry> reg_ = std::make_shared<prometheus::Registry>();
  Transport byTransport_[2]{};
  prometheus::Family<prometheus::Counter>* requests_ = nullptr;
  prometheus::Family<prometheus::Counter>* resumes_ = nullptr;
  metrics::Histogram ttfb_{{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}};
  metrics::Histogram whole_{{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600}};
  std::map<std::string, prometheus::Counter*, std::less<>> byResume_;
  std::unique_ptr<metrics::Listener> ln_;

  // Conversations on every loop add to it.
  base::Mutex mu_;
  std::map<RequestKey, prometheus::Counter*> byRequest_ GUARDED_BY(mu_);
  prometheus::Family<prometheus::Counter>* peerForwards_ = nullptr;
  prometheus::Family<prometheus::Histogram>* peerWait_ = nullptr;
  prometheus::Family<prometheus::Counter>* peerIn_ = nullptr;
  prometheus::Family<prometheus::Counter>* peerDials_ = nullptr;
  prometheus::Family<prometheus::Gauge>* peerConns_ = nullptr;
  std::map<std::pair<std::string, std::string>, prometheus::Counter*, std::less<>> byPeer_
      GUARDED_BY(mu_);
  std::map<std::string, prometheus::Histogram*, std::less<>> peerWaits_ GUARDED_BY(mu_);
  std::map<std::string, prometheus::Counter*, std::less<>> peerIns_ GUARDED_BY(mu_);
  std::map<std::string, prometheus::Counter*, std::less<>> peerDialsBy_ GUARDED_BY(mu_);
  std::map<std::string, prometheus::Gauge*, std::less<>> peerConnsBy_ GUARDED_BY(mu_);
};

}  // namespace relay
