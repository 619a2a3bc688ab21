// Cluster coordination through Redis: each node's liveness key, and the
// claim of an idempotency key by the node that calls the upstream for it.
//
// One Coordinator per process, its Redis connection (hiredis, async, on
// libuv) living on one "home" loop of the server's group; it keeps the
// liveness key and says whether Redis is up. Each other loop claims on a
// connection of its own (UseLoops), so a claim costs one round trip and
// no hop between threads, and the claims of one loop turn go out together;
// a loop whose connection is not ready hands its claims to home with
// Loop::Post. Nothing ever blocks a loop. When Redis is unreachable or
// slower than the claim's wait, a claim answers kAlone and the node serves
// as a single relay would; it re-joins by itself when Redis is back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/codec/hash.h"
#include "internal/loop/loop.h"

namespace cluster {

struct Config {
  std::string url;       // redis://host:port[/db]
  std::string password;  // AUTH on connect when not empty; never logged
  std::string nodeID;
  std::string nodeAddr;  // the tunnel address other nodes dial
  // How long a claim may hold a request up before the node serves alone.
  std::chrono::milliseconds claimWait{200};
  // A claim outlives any entry that can still be replayed, but not forever:
  // a dead node's claims go away by themselves.
  std::chrono::seconds claimTTL{24 * 3600};
  // How long a node is named as the holder of a delta base it stored; the
  // store may drop it sooner (the holder then answers with a resend).
  std::chrono::seconds baseTTL{3600};
  std::chrono::milliseconds liveTTL{3000};
  std::chrono::milliseconds liveEvery{1000};
};

struct Target {
  std::string host;
  int port = 6379;
  int db = 0;
};
// redis://host[:port][/db]; host may be [v6]. rediss:// is refused: the
// client library has no TLS.
base::Result<Target> ParseURL(std::string_view url);

// A node's tunnel address as read from Redis: numeric IPv4 "a.b.c.d:port"
// or "[v6]:port", so that nothing in Redis makes a loop resolve a name.
base::Status CheckNodeAddr(std::string_view addr);

enum class Outcome : uint8_t {
  kMine,       // claimed now (or already ours)
  kTakenOver,  // the recorded owner's liveness key was gone: ours now
  kOther,      // another live node owns it: owner and addr say which
  kAlone,      // Redis unreachable or too slow: serve as a single relay
};
// "mine", "taken_over", "other", "alone".
const char* Name(Outcome o);

struct ClaimResult {
  Outcome outcome = Outcome::kAlone;
  std::string owner;  // kOther: the owner; kTakenOver: the previous one
  std::string addr;   // kOther: the owner's tunnel address
};

class Coordinator {
 public:
  // Resolves the Redis host on the calling thread (start-up may block),
  // then connects from home. Fails only on a bad URL or host.
  static base::Result<std::unique_ptr<Coordinator>> Start(loop::Loop& home, Config c);
  // Gives every other loop of g a Redis connection of its own for its
  // claims and look-ups; before the first Claim, once. Without it every
  // claim goes through home.
  void UseLoops(loop::Group& g);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Claims key for this node. done runs on `from`'s thread: at once,
  // inside Claim, when Redis is known to be down; else posted there,
  // within claimWait.
  void Claim(loop::Loop& from, const codec::Hash& key,
             std::move_only_function<void(ClaimResult)> done);
  // Who owns key, claiming nothing: kOther with the owner's address when a
  // live node other than this one holds it, else kAlone (or kMine, kTakenOver
  // for no owner but this node, or a dead one). done runs as Claim's does.
  void Owner(loop::Loop& from, const codec::Hash& key,
             std::move_only_function<void(ClaimResult)> done);
  // Which live node other than this one holds the delta base, as Owner.
  void BaseHolder(loop::Loop& from, const codec::Hash& base,
                  std::move_only_function<void(ClaimResult)> done);
  // This node stored the base; any thread, never waits.
  void Holds(const codec::Hash& base);
  // Takes key's claim over from owner, a node that could not be reached,
  // if the claim is still owner's; any thread, never waits.
  void TakeOver(const codec::Hash& key, const std::string& owner);
  // Whether node's liveness key is there: done(true) also while Redis is
  // unreachable or slow (nothing says it went). done runs as Claim's does.
  void NodeAlive(loop::Loop& from, const std::string& node,
                 std::move_only_function<void(bool)> done);
  // A conversation went to its key's owner.
  void CountForward();
  // True the first time addr is refused as a node address: it is logged
  // once, not once per request.
  bool FirstRefusal(const std::string& addr);
  // Deletes the claim of key if it is still ours; any thread, never waits.
  void Release(const codec::Hash& key);

  struct Counters {
    bool up = false;            // connected and answering
    int64_t claims[4]{};        // by Outcome
    int64_t claimTimeouts = 0;  // claims answered kAlone because Redis was slow
    int64_t releases = 0;
    int64_t downs = 0;     // times Redis became unreachable
    int64_t forwards = 0;  // conversations relayed to the key's owner
  };
  Counters Stats() const;
  const Config& Cfg() const;

  // The Redis keys, for tests and operators: a digest of the key or base
  // hash under a fixed prefix, never the hash itself.
  static std::string NodeKey(std::string_view nodeID);
  static std::string ClaimKey(const codec::Hash& key);
  static std::string BaseKey(const codec::Hash& base);

 private:
  struct Impl;
  explicit Coordinator(std::unique_ptr<Impl> p);
  // Who holds redisKey (a claim or a base), claiming nothing.
  void lookup(loop::Loop& from, std::string redisKey,
              std::move_only_function<void(ClaimResult)> done);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cluster
