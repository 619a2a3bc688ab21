// What every part of the server shares: its settings, the objects a
// conversation uses, and a request's own checks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/duration.h"
#include "internal/meta/frame.h"
#include "internal/spool/spool.h"
#include "internal/stats/stats.h"
#include "internal/store/store.h"

namespace relay {

struct cfg {
  std::string listen;
  std::string upstream;
  std::string upHost;
  std::string cert;
  std::string key;
  int64_t cacheMB = 0;
  std::string spoolDir;
  int64_t tmpMB = 0;
  int64_t idemMB = 0;
  base::Duration upstreamTimeout{};
  std::string logPath;
  std::string statsPath;
  int64_t workers = 0;  // event loops; 0: one per core
  // A conversation closed when no byte of its first frame came for this
  // long; 0: no limit.
  base::Duration firstFrameTimeout{};
  std::string metrics;  // Prometheus listener host:port; empty: none
  std::string cluster;  // redis://host:port[/db]; empty: a single relay
  std::string nodeID;
  std::string nodeAddr;
};

class Upstreams;
class Metrics;
}  // namespace relay
namespace cluster {
class Coordinator;
}
namespace transport {
class PeerTrust;
class TcpLoopDialer;
struct DialConfig;
}
namespace relay {

// Read-only after start-up; the objects it points to lock themselves.
struct server {
  cfg config;
  store::Store* store = nullptr;
  spool::Manager* spool = nullptr;
  Upstreams* up = nullptr;
  stats::Collector* col = nullptr;
  Metrics* metrics = nullptr;  // null without -metrics
  cluster::Coordinator* cluster = nullptr;    // null without -cluster
  transport::TcpLoopDialer* peers = nullptr;  // dials other nodes; null without -cluster
  // Who counts as another node: its certificate passes, or its mark is one
  // more header. Null without -cluster.
  const transport::PeerTrust* peerTrust = nullptr;
  // The QUIC connections kept to other nodes are dialled with it (Addr set
  // per node); null without -cluster.
  const transport::DialConfig* peerDial = nullptr;
};

using Clock = std::chrono::steady_clock;

// What a graceful stop waits for. Threads: any.
struct Drain {
  // Set once the stop began: a new conversation is closed unanswered.
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> conversations{0};  // not yet ended
  std::atomic<int64_t> pumps{0};          // upstream exchanges not yet finished
};
inline Drain& drain() {
  static Drain d;
  return d;
}

struct decoded {
  base::Bytes body;
  std::string name;
  bool miss = false;
  base::OptError err;
};
decoded decodeBody(const server& s, const meta::RequestHead& h, const base::Bytes& body);

// The key of a request without one: Sum of a fixed domain prefix followed
// by the Sum digests of method, path, header block and rebuilt body.
codec::Hash fallbackKey(const meta::RequestHead& h, std::span<const uint8_t> headers,
                        std::span<const uint8_t> body);

// Log lines show a key by its first 4 bytes.
std::string shortKey(const codec::Hash& k);

// Whether url begins with http:// or https://, in any case.
bool httpURL(std::string_view url);

// Why a request cannot be sent upstream as written, or empty when it can.
std::string checkRequest(const meta::RequestHead& h, const http::Headers& headers);

}  // namespace relay
