/*
 * Builds relay-server's Prometheus figures and updates them as traffic flows. Start registers
 * families in the instance's own registry and resolves the per-transport and per-resume-outcome
 * series up front. It creates the cluster families only when the server has a coordinator, and
 * installs a scrape callback that reads the upstream histograms, spool, base store and coordinator
 * on demand before starting the listener. The per-event methods then resolve labelled series:
 * Request caches them per thread, the per-peer methods look them up under mu_, and Resume and the
 * upstream methods take no lock.
 */
#include "cmd/server/metrics.h"

#include <fmt/format.h>

#include <chrono>
#include <tuple>

#include "internal/cluster/cluster.h"

namespace relay {

using prometheus::MetricType;

base::Result<std::unique_ptr<Metrics>> Metrics::Start(const std::string& addr, const server& s) {
  // The default constructor is private, so std::make_unique cannot reach it and new is used here
  // inside the class.
  std::unique_ptr<Metrics> m(new Metrics());
  prometheus::Registry& reg = *m->reg_;
  auto& upRaw = prometheus::BuildCounter()
                    .Name("relay_up_raw_bytes_total")
                    .Help("Request body bytes after rebuilding (deltas and zstd decoded)")
                    .Register(reg);
  auto& upWire = prometheus::BuildCounter()
                     .Name("relay_up_wire_bytes_total")
                     .Help("Request body bytes as they came through the tunnel")
                     .Register(reg);
  auto& downRaw = prometheus::BuildCounter()
                      .Name("relay_down_raw_bytes_total")
                      .Help("Response body bytes sent, before downlink compression")
                      .Register(reg);
  auto& downWire = prometheus::BuildCounter()
                       .Name("relay_down_wire_bytes_total")
                       .Help("Response body bytes sent through the tunnel, after compression")
                       .Register(reg);
  auto& live = prometheus::BuildGauge()
                   .Name("relay_conversations")
                   .Help("Conversations running now")
                   .Register(reg);
  // Index 0 is quic and 1 is tcp, matching For, which maps "quic" to slot 0 and any other kind to
  // slot 1.
  const char* kinds[2] = {"quic", "tcp"};
  for (int i = 0; i < 2; i++) {
    prometheus::Labels l{{"transport", kinds[i]}};
    // The pointers are listed in Transport's field order (upRaw, upWire, downRaw, downWire, live),
    // and stay usable while reg_ holds the families.
    m->byTransport_[i] = {&upRaw.Add(l), &upWire.Add(l), &downRaw.Add(l), &downWire.Add(l),
                          &live.Add(l)};
  }
  m->requests_ = &prometheus::BuildCounter()
                      .Name("relay_requests_total")
                      .Help("Requests and resumes ended, by transport, body encoding and status")
                      .Register(reg);
  m->resumes_ = &prometheus::BuildCounter()
                     .Name("relay_resumes_total")
                     .Help("Resume requests by outcome")
                     .Register(reg);
  // Only these four outcome series exist; Resume looks outcomes up here without a lock, so this
  // map must be complete before Start returns.
  for (const char* o : {"ok", "miss", "cap_miss", "error"})
    m->byResume_[o] = &m->resumes_->Add({{"outcome", o}});
  // Without a coordinator the five peer family pointers stay nullptr, and every per-peer method
  // returns at its first line without counting.
  if (s.cluster) {
    m->peerForwards_ = &prometheus::BuildCounter()
                            .Name("relay_cluster_peer_forwards_total")
                            .Help(
                                "Conversations relayed to another node, by node and outcome "
                                "(ok, broken: no end came, unreachable: served here instead)")
                            .Register(reg);
    m->peerWait_ = &prometheus::BuildHistogram()
                        .Name("relay_cluster_peer_forward_seconds")
                        .Help(
                            "From relaying a conversation to another node (dial included) to "
                            "that node's first frame, by node")
                        .Register(reg);
    m->peerIn_ = &prometheus::BuildCounter()
                      .Name("relay_cluster_forwarded_in_total")
                      .Help("Requests another node relayed here, by that node")
                      .Register(reg);
    m->peerDials_ = &prometheus::BuildCounter()
                         .Name("relay_cluster_peer_dials_total")
                         .Help("QUIC connections dialled to keep to another node, by node")
                         .Register(reg);
    m->peerConns_ = &prometheus::BuildGauge()
                         .Name("relay_cluster_peer_connections")
                         .Help("QUIC connections kept to another node now, by node")
                         .Register(reg);
  }

  // Figures the spool and the store keep anyway, read at each scrape.
  spool::Manager* sp = s.spool;
  store::Store* st = s.store;
  cluster::Coordinator* cl = s.cluster;
  // The callback runs at each scrape and dereferences sp, st and the Metrics through raw pointers,
  // so all of them must still exist while the listener serves.
  auto scraped = std::make_shared<metrics::Scraped>([sp, st, cl, mp = m.get()] {
    std::vector<prometheus::MetricFamily> out;
    // ttfb_ and whole_ are not in the registry, so each scrape wraps its Collect output in a
    // histogram family of its own.
    for (auto [h, name, help] :
         {std::tuple{&mp->ttfb_, "relay_upstream_ttfb_seconds",
                     "From sending a request upstream to its response head"},
          std::tuple{&mp->whole_, "relay_upstream_request_seconds",
                     "From sending a request upstream to the end of its response"}}) {
      metrics::Family f(name, help, MetricType::Histogram);
      f.metric.push_back(h->Collect());
      out.push_back(std::move(f));
    }
    // Totals holds one slot per spool region: slot 0 is labelled tmp and slot 1 idem.
    spool::Manager::Totals t = sp->Stats();
    metrics::Family entries("relay_spool_entries", "Spooled responses held, by region",
                            MetricType::Gauge);
    metrics::Family bytes("relay_spool_bytes", "Data-file bytes of the spool, by region",
                          MetricType::Gauge);
    metrics::Family evict("relay_spool_evictions_total",
                          "Spooled responses evicted over the region's budget",
                          MetricType::Counter);
    // Beside the bytes, so that an alert can compare the two.
    metrics::Family budget("relay_spool_budget_bytes", "Byte budget of each spool region",
                           MetricType::Gauge);
    // Each region gets four samples; for example i == 1 yields entries, bytes, evictions and
    // IdemBudget() all labelled region="idem".
    for (int i = 0; i < 2; i++) {
      metrics::Labels l{{"region", i == 0 ? "tmp" : "idem"}};
      entries.Add(double(t.entries[i]), l);
      bytes.Add(double(t.bytes[i]), l);
      evict.Add(double(t.evictions[i]), l);
      budget.Add(double(i == 0 ? sp->TmpBudget() : sp->IdemBudget()), l);
    }
    out.push_back(std::move(entries));
    out.push_back(std::move(bytes));
    out.push_back(std::move(budget));
    out.push_back(std::move(evict));
    // The base store's figures are single unlabelled samples, one family each.
    store::Store::Counters c = st->Stats();
    out.push_back(metrics::Family("relay_base_store_hits_total",
                                  "Delta bodies whose base was in the store", MetricType::Counter)
                      .Add(double(c.hits)));
    out.push_back(metrics::Family("relay_base_store_misses_total",
                                  "Delta bodies whose base was not in the store (answered "
                                  "with a resend)",
                                  MetricType::Counter)
                      .Add(double(c.misses)));
    out.push_back(
        metrics::Family("relay_base_store_bytes", "Bytes of the bases held", MetricType::Gauge)
            .Add(double(c.curByte)));
    out.push_back(metrics::Family("relay_base_store_entries", "Bases held", MetricType::Gauge)
                      .Add(double(c.items)));
    out.push_back(metrics::Family("relay_base_store_evictions_total",
                                  "Bases evicted over the budget", MetricType::Counter)
                      .Add(double(c.evictions)));
    // Coordinator figures appear only in cluster mode, matching the families registered at start.
    if (cl) {
      cluster::Coordinator::Counters k = cl->Stats();
      // The boolean up is emitted as 1 or 0 so that it can be graphed and alerted on.
      out.push_back(metrics::Family("relay_cluster_redis_up",
                                    "1 while the cluster's Redis answers, else 0 (serving alone)",
                                    MetricType::Gauge)
                        .Add(k.up ? 1 : 0));
      out.push_back(metrics::Family("relay_cluster_redis_down_total",
                                    "Times the cluster's Redis became unreachable",
                                    MetricType::Counter)
                        .Add(double(k.downs)));
      metrics::Family claims("relay_cluster_claims_total",
                             "Claims of new keys by outcome (alone: Redis down or too slow)",
                             MetricType::Counter);
      // claims is indexed by the outcome's integer value, and each of the four outcomes becomes
      // one sample labelled with cluster::Name.
      for (auto o : {cluster::Outcome::kMine, cluster::Outcome::kTakenOver,
                     cluster::Outcome::kOther, cluster::Outcome::kAlone})
        claims.Add(double(k.claims[int(o)]), {{"outcome", cluster::Name(o)}});
      out.push_back(std::move(claims));
      out.push_back(metrics::Family("relay_cluster_claim_timeouts_total",
                                    "Claims that Redis did not answer in time", MetricType::Counter)
                        .Add(double(k.claimTimeouts)));
      out.push_back(metrics::Family("relay_cluster_releases_total",
                                    "Claims released as their entries were evicted",
                                    MetricType::Counter)
                        .Add(double(k.releases)));
      out.push_back(metrics::Family("relay_cluster_forwards_total",
                                    "Conversations relayed to the node that owns their key",
                                    MetricType::Counter)
                        .Add(double(k.forwards)));
    }
    return out;
  });

  // If the listener cannot start, the error is returned and m is destroyed along with its registry
  // and callback.
  auto ln = metrics::Listener::Start(addr, {m->reg_, scraped});
  if (!ln) return base::Fail(ln.error());
  m->ln_ = std::move(*ln);
  return m;
}

void Metrics::Request(const stats::Record& r) {
  // Each loop keeps the counters it has looked up, so a request takes the
  // lock that both loops share only the first time its loop sees its
  // (transport, encoding, status).
  struct Seen {
    uint64_t owner = 0;
    std::map<RequestKey, prometheus::Counter*> counters;
  };
  // The cache lives per thread and is tied to one Metrics by its id_, because pointers cached for
  // an earlier instance point into that instance's registry.
  thread_local Seen seen;
  // Ids start at 1, so a fresh thread (owner 0) always resets; for example after Metrics 1 is
  // replaced by Metrics 2, each loop drops its old pointers on its next request.
  if (seen.owner != id_) seen = Seen{id_, {}};
  auto key = std::make_tuple(r.Transport, r.Encoding, r.Status);
  auto it = seen.counters.find(key);
  // On a cache miss the shared byRequest_ is consulted under mu_, so all threads end up with the
  // same counter for a key.
  if (it == seen.counters.end()) {
    prometheus::Counter* c;
    {
      base::MutexLock lk(mu_);
      c = seriesLocked(byRequest_, key, [&] {
        // The status becomes a decimal label, e.g. 503 gives status="503".
        return &requests_->Add({{"transport", r.Transport},
                                {"encoding", r.Encoding},
                                {"status", std::to_string(r.Status)}});
      });
    }
    // The thread-local cache is filled after the lock is released; only this thread touches it.
    it = seen.counters.emplace(std::move(key), c).first;
  }
  // The increment happens outside mu_, since prometheus counters are safe to update concurrently.
  it->second->Increment();
}

void Metrics::ForwardEnded(const std::string& peer, std::string_view outcome) {
  // Outside cluster mode this returns without counting.
  if (!peerForwards_) return;
  prometheus::Counter* c;
  {
    base::MutexLock lk(mu_);
    // The key is the (peer, outcome) pair, so each outcome gets its own series per peer, created
    // on its first use.
    c = seriesLocked(byPeer_, std::make_pair(peer, std::string(outcome)), [&] {
      return &peerForwards_->Add({{"peer", peer}, {"outcome", std::string(outcome)}});
    });
  }
  // Only the lookup holds mu_; the increment runs after the lock is released.
  c->Increment();
}

void Metrics::ForwardedIn(const std::string& peer) {
  if (!peerIn_) return;
  prometheus::Counter* c;
  {
    base::MutexLock lk(mu_);
    // Each peer gets its own series on its first relayed request; later calls reuse the pointer
    // stored in peerIns_.
    c = seriesLocked(peerIns_, peer, [&] { return &peerIn_->Add({{"peer", peer}}); });
  }
  c->Increment();
}

void Metrics::PeerDialed(const std::string& peer) {
  if (!peerDials_) return;
  prometheus::Counter* c;
  {
    base::MutexLock lk(mu_);
    // peerDialsBy_ maps each peer to its dial counter, created the first time that peer is
    // dialled.
    c = seriesLocked(peerDialsBy_, peer, [&] { return &peerDials_->Add({{"peer", peer}}); });
  }
  c->Increment();
}

void Metrics::PeerConnections(const std::string& peer, int delta) {
  if (!peerConns_) return;
  prometheus::Gauge* g;
  {
    base::MutexLock lk(mu_);
    g = seriesLocked(peerConnsBy_, peer, [&] { return &peerConns_->Add({{"peer", peer}}); });
  }
  // delta is added to the peer's gauge, so a caller can pass +1 when a connection opens and -1
  // when it closes.
  g->Increment(delta);
}

void Metrics::Resume(std::string_view outcome) {
  // std::less<> lets the string_view be compared without building a std::string, and no lock is
  // needed; an outcome outside the four known ones is dropped uncounted.
  auto it = byResume_.find(outcome);  // filled at start, read-only since
  if (it != byResume_.end()) it->second->Increment();
}

namespace {
// Converts any clock duration to fractional seconds, e.g. 1500 ms gives 1.5.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

void Metrics::ForwardAnswered(const std::string& peer, Clock::duration since) {
  if (!peerWait_) return;
  prometheus::Histogram* h;
  {
    base::MutexLock lk(mu_);
    h = seriesLocked(peerWaits_, peer, [&] {
      // Bucket bounds are in seconds, from 0.25 ms up to 5 s; the buckets are fixed when a peer's
      // first answer creates its histogram.
      return &peerWait_->Add({{"peer", peer}}, prometheus::Histogram::BucketBoundaries{
                                                   0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                   0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5});
    });
  }
  // The observation is made after mu_ is released, like the counter methods.
  h->Observe(seconds(since));
}

// These take no mu_; the histograms are read only when a scrape calls Collect.
void Metrics::UpstreamHead(Clock::duration since) { ttfb_.Observe(seconds(since)); }
void Metrics::UpstreamDone(Clock::duration since) { whole_.Observe(seconds(since)); }

}  // namespace relay
