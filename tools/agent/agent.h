// relay-agent's core: carries one application request over the tunnel as
// one FrameRequest and streams the answer back, hiding broken
// conversations by resuming them under the request's idempotency key.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/duration.h"
#include "internal/codec/hash.h"
#include "tools/agent/basecache.h"
#include "tools/agent/http.h"
#include "tools/agent/warm.h"
#include "tools/client/client.h"

namespace agent {

using namespace std::chrono_literals;

struct Config {
  std::string relay;               // host:port
  std::string transport = "auto";  // "quic", "tcp" or "auto"
  std::string caFile;
  std::string pin;  // sha256//<base64> of the relay's public key, instead of caFile
  bool insecure = false;
  std::string serverName;
  std::string certFile, keyFile;  // client certificate, when the relay requires one
  size_t cacheBytes = 64u << 20;
  size_t cacheItems = 256;
  int retries = 5;                 // consecutive failed attempts per request
  base::Duration backoff = 200ms;  // first wait, doubled per failure
  base::Duration maxBackoff = 3s;
  base::Duration quicRetry = 30s;  // auto: how long to stay on TCP after QUIC failed
  base::Duration dialTimeout = 5s;
  // A silent QUIC connection counts as dead after this (a crashed relay
  // sends nothing); resume makes a false alarm harmless. While a request
  // waits, the transport's probes notice a dead relay within seconds.
  base::Duration quicIdle = 30s;  // a silent relay (UDP dropped) must not hold a request
  bool downZstd = true;
  int zstdLevel = 3;
  // Keep a connection ready per transport in use (relay-agent turns it on).
  bool warm = false;
  WarmOptions warmOptions;
};

struct Counters {
  std::atomic<int64_t> requests{0}, completed{0}, failed{0}, agent502{0};
  std::atomic<int64_t> identity{0}, zstd{0}, dcz{0};
  std::atomic<int64_t> rawUp{0}, wireUp{0}, down{0}, wireDown{0};
  std::atomic<int64_t> resumes{0}, eventResumes{0}, resends{0}, quicFallbacks{0};
  // Answered requests by the connection that carried the answer: ready
  // before the request, or dialled for it.
  std::atomic<int64_t> servedWarm{0}, servedFresh{0};
};

// The request's idempotency key: Sum of the application's Idempotency-Key
// header, so its own retries replay, else 32 fresh random bytes.
codec::Hash KeyFor(const HttpRequest& req);

class Agent {
 public:
  explicit Agent(Config cfg);
  ~Agent();

  // Ends the warming: closes a held TLS connection cleanly and the shared
  // QUIC connection. For the way out; requests still running may fail.
  void Stop();
  // Successful dials of the warmer for kind ("quic", "tcp"); 0 without one.
  int64_t WarmDials(const std::string& kind) const;

  // Answers req on w. Always leaves w either complete or aborted.
  void Serve(const HttpRequest& req, ResponseWriter& w);

  // Test hook: breaks every tunnel connection at once (the shared QUIC
  // connection, and the TCP sockets to the relay).
  void BreakTunnels();

  std::string Summary() const;
  const Counters& counters() const { return counters_; }
  const Config& config() const { return cfg_; }

  struct Upload {
    meta::Encoding enc = meta::EncIdentity;
    base::ByteVec wire;  // unused for identity
    bool hasBase = false;
    codec::Hash baseHash;
  };
  // The cheapest encoding of body: dcz against a kept base, else zstd when
  // smaller, else identity.
  Upload Encode(std::string_view path, std::span<const uint8_t> body, bool allowDelta);

  BaseCache& cache() { return cache_; }

 private:
  // A connection for the next conversation. *warm: it was ready before the
  // call. fresh: do not take a held one.
  base::Result<std::unique_ptr<transport::Conn>> open(std::string* kind, bool* warm, bool fresh);

  // Serve's phases, in order: the request is prepared, conversations run
  // (a new request or a resume each) until one settles it, and the
  // counters, the log line and the answer follow.
  struct Serving;
  void prepare(Serving& s);
  void buildRequest(Serving& s, bool allowDelta);
  void converse(Serving& s);
  void nextRequest(Serving& s);
  base::ByteVec nextResume(Serving& s, bool* byEvent);
  void settle(Serving& s);
  void count(Serving& s);
  void answer(Serving& s);

  Config cfg_;
  BaseCache cache_;
  std::shared_ptr<client::Dialer> quic_, tcp_;
  std::unique_ptr<Warmer> quicWarm_, tcpWarm_;
  std::atomic<int64_t> quicRetryAt_{0};  // steady-clock ns
  sockaddr_storage relayAddr_{};
  socklen_t relayAddrLen_ = 0;
  Counters counters_;
};

}  // namespace agent
