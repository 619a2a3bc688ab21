#include "internal/cluster/cluster.h"

#include <arpa/inet.h>
#include <hiredis/adapters/libuv.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <future>
#include <set>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/codec/dcz.h"
#include "internal/loop/timer.h"

namespace cluster {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNodePrefix = "relay:node:";
constexpr std::string_view kKeyPrefix = "relay:key:";
constexpr std::string_view kBasePrefix = "relay:base:";

// KEYS[1] the claim, ARGV: this node, the claim's expiry in seconds, the
// prefix of liveness keys. Set-if-absent, or take-over when the recorded
// owner's liveness key is gone, in one step so two nodes never both win.
constexpr const char* kClaimScript = R"(local cur = redis.call('GET', KEYS[1])
if cur == false or cur == ARGV[1] then
  redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
  return {1, ARGV[1], ''}
end
local addr = redis.call('GET', ARGV[3] .. cur)
if addr == false then
  redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
  return {2, cur, ''}
end
return {0, cur, addr})";

// Who holds KEYS[1], when it is a live node other than ARGV[1] (this
// node); ARGV[2] the prefix of liveness keys. Same reply as the claim's.
constexpr const char* kOwnerScript = R"(local cur = redis.call('GET', KEYS[1])
if cur == false or cur == ARGV[1] then
  return {1, ARGV[1], ''}
end
local addr = redis.call('GET', ARGV[2] .. cur)
if addr == false then
  return {2, cur, ''}
end
return {0, cur, addr})";

// Compare-and-set: KEYS[1] passes from ARGV[2], a node that could not be
// reached, to ARGV[1] for ARGV[3] seconds, unless it changed hands already.
constexpr const char* kTakeOverScript = R"(if redis.call('GET', KEYS[1]) == ARGV[2] then
  redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3])
  return 1
end
return 0)";

// Compare-and-delete: a claim another node took over stays its own.
constexpr const char* kReleaseScript = R"(if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0)";

constexpr auto kBackoffMin = 100ms;
constexpr auto kBackoffMax = 2s;

std::string str(const redisReply* r) { return r && r->str ? std::string(r->str, r->len) : ""; }

}  // namespace

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kMine:
      return "mine";
    case Outcome::kTakenOver:
      return "taken_over";
    case Outcome::kOther:
      return "other";
    case Outcome::kAlone:
      return "alone";
  }
  return "alone";
}

base::Result<Target> ParseURL(std::string_view url) {
  if (url.starts_with("rediss://"))
    return base::Fail("cluster: rediss:// is not supported (hiredis 0.14 has no TLS)");
  if (!url.starts_with("redis://")) return base::Fail("cluster: want redis://host:port[/db]");
  std::string_view rest = url.substr(8);
  // Before anything that quotes the URL: a password in it is never echoed.
  if (rest.find('@') != std::string_view::npos)
    return base::Fail("cluster: no password in the URL; use -cluster-password-file");
  Target t;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty()) {
      auto [p, ec] = std::from_chars(db.data(), db.data() + db.size(), t.db);
      if (ec != std::errc() || p != db.data() + db.size() || t.db < 0)
        return base::Fail("cluster: bad database number in " + std::string(url));
    }
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return base::Fail("cluster: bad host in " + std::string(url));
    t.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.starts_with(':'))
      port = rest.substr(1);
    else if (!rest.empty())
      return base::Fail("cluster: bad host in " + std::string(url));
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    t.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    t.host = rest;
  }
  if (t.host.empty()) return base::Fail("cluster: no host in " + std::string(url));
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
    if (ec != std::errc() || p != port.data() + port.size() || t.port <= 0 || t.port > 65535)
      return base::Fail("cluster: bad port in " + std::string(url));
  }
  return t;
}

std::string Coordinator::NodeKey(std::string_view nodeID) {
  return std::string(kNodePrefix) + std::string(nodeID);
}

namespace {

// Whoever reads Redis must not learn a key (it resumes the client's
// response) or a base hash (it lets one build deltas on that body).
std::string named(std::string_view prefix, std::string_view use, const codec::Hash& h) {
  base::ByteVec in(use.begin(), use.end());
  in.insert(in.end(), h.b.begin(), h.b.end());
  codec::Hash d = codec::Sum(in);
  return std::string(prefix) + base::Hex(std::span(d.data(), d.size()));
}

}  // namespace

std::string Coordinator::ClaimKey(const codec::Hash& key) {
  return named(kKeyPrefix, "claim", key);
}

std::string Coordinator::BaseKey(const codec::Hash& base) {
  return named(kBasePrefix, "base", base);
}

base::Status CheckNodeAddr(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("no port");
  std::string host(addr.substr(0, colon));
  std::string_view port = addr.substr(colon + 1);
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || p != port.data() + port.size() || n <= 0 || n > 65535)
    return base::Fail("bad port");
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return {};
  } else if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    return {};
  }
  return base::Fail("not a numeric IP address");
}

struct Coordinator::Impl {
  struct Pending {
    loop::Loop* from;
    std::move_only_function<void(ClaimResult)> done;
    Clock::time_point deadline;
    bool answered = false;  // the loop of the connection it was sent on only
    bool counted = true;    // a claim, not a lookup: counted by outcome
  };

  // A Redis connection of a loop's own for its claims and look-ups, so that
  // they go out without a hop to home and back, and the claims of one loop
  // turn leave in one write (hiredis keeps their order). Liveness, and
  // whether Redis is up at all, stay with home's connection; a lane not
  // connected hands its claims to home, as every loop did before.
  struct Lane {
    Lane(Impl* owner, loop::Loop* at) : m(owner), l(at) {}
    Impl* const m;
    loop::Loop* const l;
    // Lane's loop only.
    redisAsyncContext* ac = nullptr;
    bool ready = false;  // connected and set up
    Clock::time_point nextTry{};
    std::unique_ptr<loop::Timer> sweep;
    std::deque<std::shared_ptr<Pending>> waiting;  // by deadline
  };

  Impl(loop::Loop& l, Config cfg, Target tg, std::string addr)
      : home(l), c(std::move(cfg)), t(std::move(tg)), ip(std::move(addr)) {}

  // Lifetime: the Coordinator's; ~Coordinator runs end() on home and waits
  // for it before this goes.

  // Constant after construction.
  loop::Loop& home;
  const Config c;
  const Target t;
  const std::string ip;  // t.host resolved at start
  const std::string where = fmt::format("{}:{}/{}", t.host, t.port, t.db);

  // Home loop only: the connection, its timers and what was last logged.
  redisAsyncContext* ac = nullptr;
  std::unique_ptr<loop::Timer> beat, retry;
  std::chrono::milliseconds backoff = kBackoffMin;
  bool beatOut = false;  // a liveness write not yet answered
  Clock::time_point beatSent;
  enum class Said : uint8_t { kNothing, kUp, kDown } said = Said::kNothing;
  std::atomic<bool> saidSlow{false};     // any lane's loop
  std::atomic<bool> saidRefused{false};  // the last claim script answered an error
  bool stopping = false;
  Lane homeLane{this, &home};  // home's connection is ac: only its sweep and waiting are used
  // Made before any claim and constant since; each used on its own loop.
  std::vector<std::unique_ptr<Lane>> lanes;

  // Any thread: written on home, read by Stats and the callers' loops.
  std::atomic<bool> up{false};
  std::atomic<int64_t> claims[4]{};
  std::atomic<int64_t> timeouts{0}, releases{0}, downs{0}, forwards{0};

  // Any thread (FirstRefusal).
  base::Mutex refusedMu;
  std::set<std::string> refused GUARDED_BY(refusedMu);  // node addresses already logged as refused

  void begin() {
    beat = std::make_unique<loop::Timer>(home, [this] { heartbeat(); });
    retry = std::make_unique<loop::Timer>(home, [this] { connect(); });
    homeLane.sweep = std::make_unique<loop::Timer>(home, [this] { sweepDue(homeLane); });
    beat->Start(c.liveEvery, c.liveEvery);
    connect();
  }

  void end() {
    stopping = true;
    beat.reset();
    retry.reset();
    homeLane.sweep.reset();
    drop("");
    for (auto& p : homeLane.waiting) answer(*p, {});
    homeLane.waiting.clear();
  }

  // On the lane's loop, when the coordinator goes.
  void endLane(Lane& ln) {
    ln.sweep.reset();
    redisAsyncContext* a = std::exchange(ln.ac, nullptr);
    ln.ready = false;
    if (a) redisAsyncFree(a);  // answers what it still had, as alone
    for (auto& p : ln.waiting) answer(*p, {});
    ln.waiting.clear();
  }

  // On the lane's loop: dials its connection, at most once a back-off.
  void connectLane(Lane& ln) {
    if (ln.ac || stopping || Clock::now() < ln.nextTry) return;
    ln.nextTry = Clock::now() + kBackoffMax;
    redisAsyncContext* a = redisAsyncConnect(ip.c_str(), t.port);
    if (!a || a->err) {
      if (a) redisAsyncFree(a);
      return;
    }
    a->data = &ln;
    if (redisLibuvAttach(a, ln.l->Uv()) != REDIS_OK) return redisAsyncFree(a);
    redisAsyncSetConnectCallback(a, onLaneConnect);
    redisAsyncSetDisconnectCallback(a, onLaneDisconnect);
    ln.ac = a;
    if (!c.password.empty())
      redisAsyncCommand(a, onLaneSetup, nullptr, "AUTH %b", c.password.data(), c.password.size());
    if (t.db != 0) redisAsyncCommand(a, onLaneSetup, nullptr, "SELECT %d", t.db);
    // Ready once this answers: everything queued before it was accepted.
    redisAsyncCommand(a, onLaneSetup, &ln, "PING");
  }

  // From the caller's loop: on its own lane when that is ready, else by
  // home's connection.
  void send(loop::Loop& from, std::shared_ptr<Pending> p, std::string k, bool lookup) {
    if (from.InLoop()) {
      if (&from == &home) return claim(homeLane, std::move(p), k, lookup);
      for (auto& ln : lanes) {
        if (ln->l != &from) continue;
        if (ln->ready) return claim(*ln, std::move(p), k, lookup);
        connectLane(*ln);
        break;
      }
    }
    home.Post([this, p = std::move(p), k = std::move(k), lookup]() mutable {
      claim(homeLane, std::move(p), k, lookup);
    });
  }

  void connect() {
    if (ac || stopping) return;
    redisAsyncContext* a = redisAsyncConnect(ip.c_str(), t.port);
    if (!a || a->err) {
      std::string why = a ? a->errstr : "out of memory";
      if (a) redisAsyncFree(a);
      return lost(why);
    }
    a->data = &homeLane;
    if (redisLibuvAttach(a, home.Uv()) != REDIS_OK) {
      redisAsyncFree(a);
      return lost("cannot watch the socket");
    }
    redisAsyncSetConnectCallback(a, onConnect);
    redisAsyncSetDisconnectCallback(a, onDisconnect);
    ac = a;
    // Queued now, written once connected, answered in this order.
    if (!c.password.empty())
      redisAsyncCommand(a, onSetup, this, "AUTH %b", c.password.data(), c.password.size());
    if (t.db != 0) redisAsyncCommand(a, onSetup, this, "SELECT %d", t.db);
    beatOut = false;
    heartbeat();
  }

  // Closes the connection (if any) and tries again after the back-off.
  void drop(const std::string& why) {
    redisAsyncContext* a = ac;
    ac = nullptr;  // onDisconnect, run inside the free, sees it is not ours
    if (a) redisAsyncFree(a);
    if (!stopping) lost(why);
  }

  void lost(const std::string& why) {
    up = false;
    beatOut = false;
    if (said != Said::kDown) {
      said = Said::kDown;
      downs++;
      base::Logf("warn: 集群：Redis {} 不可达（{}），本节点单独服务", where, why);
    }
    if (stopping || retry->Active()) return;
    retry->Start(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kBackoffMax);
  }

  void joined() {
    backoff = kBackoffMin;
    if (said == Said::kUp) return;
    up = true;
    if (said == Said::kNothing)
      base::Logf("集群：已连接 Redis {}，节点 {} 加入（隧道地址 {}）", where, c.nodeID, c.nodeAddr);
    else
      base::Logf("集群：Redis {} 已恢复，节点 {} 重新加入", where, c.nodeID);
    said = Said::kUp;
  }

  void slow(bool is) {
    if (saidSlow.exchange(is) == is) return;
    if (is)
      base::Logf("warn: 集群：Redis {} 认领超过 {}ms 未答，本节点先单独服务", where,
                 c.claimWait.count());
    else
      base::Logf("集群：Redis {} 认领恢复及时", where);
  }

  // The liveness key, refreshed every second; a write unanswered for the
  // key's whole expiry means Redis hangs: reconnect.
  void heartbeat() {
    if (!ac) return;
    if (beatOut) {
      if (Clock::now() - beatSent >= c.liveTTL) drop("无应答");
      return;
    }
    std::string k = NodeKey(c.nodeID);
    std::string px = std::to_string(c.liveTTL.count());
    if (redisAsyncCommand(ac, onBeat, this, "SET %b %b PX %b", k.data(), k.size(),
                          c.nodeAddr.data(), c.nodeAddr.size(), px.data(), px.size()) == REDIS_OK) {
      beatOut = true;
      beatSent = Clock::now();
    }
  }

  // direct: from a Redis answer or a timer on p.from's own loop, never
  // inside the caller's Claim, so done may run at once.
  void answer(Pending& p, ClaimResult cl, bool direct = false) {
    if (p.answered) return;
    p.answered = true;
    if (p.counted) claims[int(cl.outcome)]++;
    if (direct && p.from->InLoop()) return p.done(std::move(cl));
    p.from->Post([d = std::move(p.done), cl = std::move(cl)]() mutable { d(std::move(cl)); });
  }

  // lookup: only who owns key, claiming nothing. On ln's loop; a lane
  // other than home's sends on its own connection.
  void claim(Lane& ln, std::shared_ptr<Pending> p, const std::string& k, bool lookup) {
    redisAsyncContext* to = &ln == &homeLane ? ac : ln.ac;
    if (!to || !up) return answer(*p, {});
    std::string ttl = std::to_string(c.claimTTL.count());
    auto* holder = new std::shared_ptr<Pending>(p);
    int rv =
        lookup ? redisAsyncCommand(to, onClaim, holder, "EVAL %s 1 %b %b %b", kOwnerScript,
                                   k.data(), k.size(), c.nodeID.data(), c.nodeID.size(),
                                   kNodePrefix.data(), kNodePrefix.size())
               : redisAsyncCommand(to, onClaim, holder, "EVAL %s 1 %b %b %b %b", kClaimScript,
                                   k.data(), k.size(), c.nodeID.data(), c.nodeID.size(), ttl.data(),
                                   ttl.size(), kNodePrefix.data(), kNodePrefix.size());
    if (rv != REDIS_OK) {
      delete holder;
      return answer(*p, {});
    }
    ln.waiting.push_back(std::move(p));
    if (!ln.sweep) ln.sweep = std::make_unique<loop::Timer>(*ln.l, [this, &ln] { sweepDue(ln); });
    if (!ln.sweep->Active()) sweepDue(ln);
  }

  void sweepDue(Lane& ln) {
    auto now = Clock::now();
    auto& w = ln.waiting;
    while (!w.empty() && (w.front()->answered || w.front()->deadline <= now)) {
      std::shared_ptr<Pending> p = std::move(w.front());
      w.pop_front();
      if (p->answered) continue;
      timeouts++;
      slow(true);
      answer(*p, {});
    }
    if (w.empty() || !ln.sweep) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(w.front()->deadline - now);
    ln.sweep->Start(std::max(left, 1ms));
  }

  void release(const codec::Hash& key) {
    if (!ac || !up) return;
    std::string k = ClaimKey(key);
    if (redisAsyncCommand(ac, nullptr, nullptr, "EVAL %s 1 %b %b", kReleaseScript, k.data(),
                          k.size(), c.nodeID.data(), c.nodeID.size()) == REDIS_OK)
      releases++;
  }

  static Lane* laneOf(const redisAsyncContext* a) { return static_cast<Lane*>(a->data); }
  static Impl* of(const redisAsyncContext* a) { return laneOf(a)->m; }

  static void onLaneConnect(const redisAsyncContext* a, int status) {
    Lane& ln = *laneOf(a);
    if (status != REDIS_OK && ln.ac == a) ln.ac = nullptr;  // hiredis frees it
  }

  static void onLaneDisconnect(const redisAsyncContext* a, int) {
    Lane& ln = *laneOf(a);
    if (ln.ac != a) return;
    ln.ac = nullptr;
    ln.ready = false;
  }

  // AUTH, SELECT, then the PING (priv set) that makes the lane ready.
  static void onLaneSetup(redisAsyncContext* a, void* r, void* priv) {
    Lane& ln = *laneOf(a);
    auto* rep = static_cast<redisReply*>(r);
    if (!rep || ln.ac != a) return;
    if (rep->type == REDIS_REPLY_ERROR) {
      ln.ac = nullptr;
      ln.ready = false;
      return redisAsyncFree(a);
    }
    if (priv) ln.ready = true;
  }

  static void onConnect(const redisAsyncContext* a, int status) {
    Impl* m = of(a);
    if (status == REDIS_OK || m->ac != a) return;
    m->ac = nullptr;  // hiredis frees it after this callback
    m->lost(a->errstr);
  }

  static void onDisconnect(const redisAsyncContext* a, int status) {
    Impl* m = of(a);
    if (m->ac != a) return;
    m->ac = nullptr;
    m->lost(status == REDIS_OK ? "连接关闭" : a->errstr);
  }

  static void onSetup(redisAsyncContext* a, void* r, void*) {
    auto* rep = static_cast<redisReply*>(r);
    Impl* m = of(a);
    // AUTH or SELECT refused: alone until a later connection is accepted.
    if (rep && rep->type == REDIS_REPLY_ERROR && m->ac == a) m->drop(str(rep));
  }

  static void onBeat(redisAsyncContext* a, void* r, void*) {
    Impl* m = of(a);
    auto* rep = static_cast<redisReply*>(r);
    if (!rep || m->ac != a) return;
    m->beatOut = false;
    if (rep->type == REDIS_REPLY_ERROR) return m->drop(str(rep));
    m->joined();
  }

  static void onClaim(redisAsyncContext* a, void* r, void* priv) {
    std::unique_ptr<std::shared_ptr<Pending>> h(static_cast<std::shared_ptr<Pending>*>(priv));
    Impl* m = of(a);
    Pending& p = **h;
    auto* rep = static_cast<redisReply*>(r);
    ClaimResult cl;
    if (rep && rep->type == REDIS_REPLY_ARRAY && rep->elements == 3 &&
        rep->element[0]->type == REDIS_REPLY_INTEGER) {
      switch (rep->element[0]->integer) {
        case 1:
          cl.outcome = Outcome::kMine;
          break;
        case 2:
          cl.outcome = Outcome::kTakenOver;
          cl.owner = str(rep->element[1]);
          break;
        default:
          cl.outcome = Outcome::kOther;
          cl.owner = str(rep->element[1]);
          cl.addr = str(rep->element[2]);
      }
      if (!p.answered) m->slow(false);
      if (m->saidRefused.exchange(false)) base::Log("集群：Redis 重新接受认领");
    } else if (rep && rep->type == REDIS_REPLY_ERROR && !m->saidRefused.exchange(true)) {
      // Scripts refused (out of memory, say): alone until one passes again.
      base::Logf("warn: 集群：Redis 拒绝认领（{}），本节点单独服务", str(rep));
    }
    m->answer(p, std::move(cl), true);
    auto& w = laneOf(a)->waiting;
    while (!w.empty() && w.front()->answered) w.pop_front();
  }
};

Coordinator::Coordinator(std::unique_ptr<Impl> p) : impl_(std::move(p)) {}

base::Result<std::unique_ptr<Coordinator>> Coordinator::Start(loop::Loop& home, Config c) {
  auto t = ParseURL(c.url);
  if (!t) return base::Fail(t.error());
  addrinfo hints{};
  // IPv4 first: "localhost" may list ::1 first, where a Redis bound to
  // 127.0.0.1 (Debian's default) does not listen.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rv = getaddrinfo(t->host.c_str(), nullptr, &hints, &res);
  if (rv != 0 || !res) {
    hints.ai_family = AF_UNSPEC;
    rv = getaddrinfo(t->host.c_str(), nullptr, &hints, &res);
  }
  if (rv != 0 || !res) return base::Fail(fmt::format("cluster: {}: {}", t->host, gai_strerror(rv)));
  char ip[NI_MAXHOST];
  rv = getnameinfo(res->ai_addr, res->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(res);
  if (rv != 0) return base::Fail(fmt::format("cluster: {}: {}", t->host, gai_strerror(rv)));

  std::unique_ptr<Coordinator> co(
      new Coordinator(std::make_unique<Impl>(home, std::move(c), std::move(*t), ip)));
  std::promise<void> started;
  home.Post([m = co->impl_.get(), &started] {
    m->begin();
    started.set_value();
  });
  started.get_future().wait();
  return co;
}

void Coordinator::UseLoops(loop::Group& g) {
  Impl& m = *impl_;
  for (size_t i = 0; i < g.Size(); i++)
    if (&g.At(i) != &m.home) m.lanes.push_back(std::make_unique<Impl::Lane>(&m, &g.At(i)));
}

Coordinator::~Coordinator() {
  for (auto& ln : impl_->lanes) {
    std::promise<void> gone;
    if (ln->l->Post([m = impl_.get(), l = ln.get(), &gone] {
          m->endLane(*l);
          gone.set_value();
        }))
      gone.get_future().wait();
  }
  std::promise<void> gone;
  if (impl_->home.Post([m = impl_.get(), &gone] {
        m->end();
        gone.set_value();
      }))
    gone.get_future().wait();
}

void Coordinator::Claim(loop::Loop& from, const codec::Hash& key,
                        std::move_only_function<void(ClaimResult)> done) {
  Impl& m = *impl_;
  if (!m.up) {
    m.claims[int(Outcome::kAlone)]++;
    done({});
    return;
  }
  auto p = std::make_shared<Impl::Pending>(&from, std::move(done), Clock::now() + m.c.claimWait);
  m.send(from, std::move(p), ClaimKey(key), false);
}

void Coordinator::Owner(loop::Loop& from, const codec::Hash& key,
                        std::move_only_function<void(ClaimResult)> done) {
  lookup(from, ClaimKey(key), std::move(done));
}

void Coordinator::BaseHolder(loop::Loop& from, const codec::Hash& base,
                             std::move_only_function<void(ClaimResult)> done) {
  lookup(from, BaseKey(base), std::move(done));
}

void Coordinator::lookup(loop::Loop& from, std::string redisKey,
                         std::move_only_function<void(ClaimResult)> done) {
  Impl& m = *impl_;
  if (!m.up) return done({});
  auto p = std::make_shared<Impl::Pending>(&from, std::move(done), Clock::now() + m.c.claimWait);
  p->counted = false;
  m.send(from, std::move(p), std::move(redisKey), true);
}

void Coordinator::Holds(const codec::Hash& base) {
  Impl& m = *impl_;
  if (!m.up) return;
  m.home.Post([&m, k = BaseKey(base)] {
    if (!m.ac || !m.up) return;
    std::string ttl = std::to_string(m.c.baseTTL.count());
    redisAsyncCommand(m.ac, nullptr, nullptr, "SET %b %b EX %b", k.data(), k.size(),
                      m.c.nodeID.data(), m.c.nodeID.size(), ttl.data(), ttl.size());
  });
}

void Coordinator::TakeOver(const codec::Hash& key, const std::string& owner) {
  Impl& m = *impl_;
  if (!m.up) return;
  m.home.Post([&m, k = ClaimKey(key), owner] {
    if (!m.ac || !m.up) return;
    std::string ttl = std::to_string(m.c.claimTTL.count());
    redisAsyncCommand(m.ac, nullptr, nullptr, "EVAL %s 1 %b %b %b %b", kTakeOverScript, k.data(),
                      k.size(), m.c.nodeID.data(), m.c.nodeID.size(), owner.data(), owner.size(),
                      ttl.data(), ttl.size());
  });
}

void Coordinator::NodeAlive(loop::Loop& from, const std::string& node,
                            std::move_only_function<void(bool)> done) {
  Impl& m = *impl_;
  if (!m.up) return done(true);
  using Done = std::move_only_function<void(bool)>;
  struct Ask {
    loop::Loop* from;
    Done done;
  };
  m.home.Post([&m, k = NodeKey(node), a = new Ask{&from, std::move(done)}] {
    auto back = [](Ask* a, bool alive) {
      a->from->Post([d = std::move(a->done), alive]() mutable { d(alive); });
      delete a;
    };
    if (!m.ac || !m.up) return back(a, true);
    auto cb = [](redisAsyncContext*, void* r, void* priv) {
      auto* rep = static_cast<redisReply*>(r);
      bool gone = rep && rep->type == REDIS_REPLY_INTEGER && rep->integer == 0;
      auto* a = static_cast<Ask*>(priv);
      a->from->Post([d = std::move(a->done), gone]() mutable { d(!gone); });
      delete a;
    };
    if (redisAsyncCommand(m.ac, cb, a, "EXISTS %b", k.data(), k.size()) != REDIS_OK) back(a, true);
  });
}

void Coordinator::CountForward() { impl_->forwards++; }

bool Coordinator::FirstRefusal(const std::string& addr) {
  Impl& m = *impl_;
  base::MutexLock lk(m.refusedMu);
  // Bounded: a Redis that keeps inventing addresses is logged no more.
  if (m.refused.size() >= 256) return false;
  return m.refused.insert(addr).second;
}

void Coordinator::Release(const codec::Hash& key) {
  Impl& m = *impl_;
  if (!m.up) return;
  m.home.Post([&m, key] { m.release(key); });
}

Coordinator::Counters Coordinator::Stats() const {
  Counters out;
  out.up = impl_->up;
  for (int i = 0; i < 4; i++) out.claims[i] = impl_->claims[i];
  out.claimTimeouts = impl_->timeouts;
  out.releases = impl_->releases;
  out.downs = impl_->downs;
  out.forwards = impl_->forwards;
  return out;
}

const Config& Coordinator::Cfg() const { return impl_->c; }

}  // namespace cluster
