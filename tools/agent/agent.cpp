#include "tools/agent/agent.h"

#include <dirent.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_set>

#include "internal/base/log.h"
#include "internal/codec/dcz.h"
#include "internal/meta/frame.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

bool sameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

bool isEventStream(const meta::Response& r) {
  for (auto& [k, vs] : meta::DecodeHeaders(r.headers)) {
    if (!EqualFold(k, "content-type") || vs.empty()) continue;
    std::string_view v = vs.front();
    v = v.substr(0, v.find(';'));
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return EqualFold(v, "text/event-stream");
  }
  return false;
}

// The stream sockets connected to addr, as (descriptor, inode).
std::vector<std::pair<int, uint64_t>> socketsTo(const sockaddr_storage& addr) {
  std::vector<std::pair<int, uint64_t>> out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == self) continue;
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (!sameAddr(peer, addr)) continue;
    // "socket:[inode]", read by path: the descriptor may belong to a
    // conversation on another thread.
    char link[64];
    ssize_t n = readlinkat(self, e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    const char* bracket = std::strchr(link, '[');
    if (!bracket) continue;
    out.emplace_back(fd, std::strtoull(bracket + 1, nullptr, 10));
  }
  closedir(d);
  return out;
}

// State of one application request across its conversations.
struct exchange {
  int64_t offset = 0;    // position in the relay entry's body (decoded bytes)
  int64_t appBytes = 0;  // body bytes handed to the application
  int64_t wireDown = 0;
  int status = 0;
  int answers = 0;     // resume infos and heads received
  std::string error;   // FrameError text
  std::string broken;  // why a conversation ended early

  // Event streams resume after the last whole event the application got.
  // The bytes delivered since (a part of the next event) come again, and
  // are checked against these before they are skipped.
  static constexpr size_t kMaxTail = 64 << 10;
  bool events = false;
  client::EventTracker tracker;
  std::string tail;                // delivered bytes past tracker.LastEnd()
  bool tailLost = false;           // tail outgrew kMaxTail
  bool byEvent = true;             // cleared when an id repeats or a check fails
  std::unordered_set<size_t> ids;  // hashes of the ids seen
  int64_t checkFrom = -1;          // this conversation resumed at this event end
  bool diverged = false;

  // A request sent again (the relay lost the entry) streams a new answer
  // from its start: the part the application has is compared by digest
  // before anything past it is delivered, never spliced on.
  blake3_hasher sent;                  // every byte handed to the application
  std::optional<blake3_hasher> again;  // the new answer's first appBytes, so far
  int64_t againAt = 0;                 // bytes fed to again

  exchange() { blake3_hasher_init(&sent); }

  void compareAgain() {
    again.emplace();
    blake3_hasher_init(&*again);
    againAt = 0;
  }

  // Feeds bytes just handed to the application.
  void delivered(std::span<const uint8_t> p) {
    blake3_hasher_update(&sent, p.data(), p.size());
    if (!events) return;
    int64_t at = appBytes - int64_t(p.size());
    int64_t before = tracker.LastEnd();
    tracker.Feed(p, [&](const std::string& id, int64_t) {
      // The relay resumes after the latest event with an id: a repeated id
      // would send it too far.
      if (ids.size() < 100000 && !ids.insert(std::hash<std::string>{}(id)).second) byEvent = false;
    });
    if (tracker.LastEnd() != before) {
      tail.assign(p.begin() + (tracker.LastEnd() - at), p.end());
      tailLost = tail.size() > kMaxTail;
      if (tailLost) tail.clear();
    } else if (!tailLost && tail.size() + p.size() <= kMaxTail) {
      tail.append(p.begin(), p.end());
    } else {
      tail.clear();
      tailLost = true;
    }
  }
  // Bytes at body offset `at` that the application already has.
  bool repeated(int64_t at, std::span<const uint8_t> p) {
    if (again) {
      blake3_hasher_update(&*again, p.data(), p.size());
      againAt = at + int64_t(p.size());
      if (againAt < appBytes) return true;
      uint8_t have[32], now[32];
      blake3_hasher_finalize(&sent, have, sizeof have);
      blake3_hasher_finalize(&*again, now, sizeof now);
      again.reset();
      if (std::memcmp(have, now, sizeof have) == 0) return true;
      diverged = true;
      return false;
    }
    if (checkFrom < 0 || at < checkFrom) return true;
    size_t i = size_t(at - checkFrom);
    if (i + p.size() > tail.size() || std::memcmp(tail.data() + i, p.data(), p.size()) != 0) {
      diverged = true;
      byEvent = false;
      return false;
    }
    return true;
  }
  // Whether the next resume can name an event.
  bool resumeByEvent() const {
    return events && byEvent && !tailLost && tracker.LastEnd() >= 0 &&
           tracker.LastEnd() + int64_t(tail.size()) == appBytes;
  }
};

// kDiffers: an answer sent again is not the one the application has begun.
enum class Outcome { kEnd, kError, kResend, kBroken, kAppGone, kDiffers };

// Reads one conversation's answer, writing the response to w as it comes.
Outcome receive(transport::Conn& c, exchange& x, ResponseWriter& w) {
  client::Handlers h;
  // The relay clamps the resume point to what it holds.
  h.info = [&](const meta::ResumeInfo& info) {
    x.answers++;
    x.offset = std::min(x.offset, info.Written);
    return true;
  };
  h.head = [&](const meta::Response& r) {
    x.answers++;
    if (w.headSent()) return true;  // a resumed or resent stream repeats it
    x.status = int(r.head.Status);
    x.events = isEventStream(r);
    HeaderList hl;
    for (auto& [k, vs] : meta::DecodeHeaders(r.headers))
      for (auto& v : vs) hl.emplace_back(k, v);
    return w.Head(x.status, hl);
  };
  // Bytes below appBytes already reached the application: a resumed or
  // resent stream repeats them.
  h.body = [&](std::span<const uint8_t> p) {
    int64_t start = x.offset;
    x.offset += int64_t(p.size());
    if (start < x.appBytes) {
      auto seen = p.first(size_t(std::min(x.offset, x.appBytes) - start));
      if (!x.repeated(start, seen)) return false;
      p = p.subspan(seen.size());
    }
    if (p.empty()) return true;
    x.appBytes += int64_t(p.size());
    if (!w.Body(p)) return false;
    x.delivered(p);
    return true;
  };
  client::Exchange e = client::Receive(c, h);
  x.wireDown += e.wireBytes;
  const bool differs = x.diverged && x.checkFrom < 0;
  switch (e.outcome) {
    case client::Exchange::kEnd:
      // A shorter answer than the one begun is a different one too.
      if (x.again) return Outcome::kDiffers;
      return Outcome::kEnd;
    case client::Exchange::kError:
      x.error = e.error;
      return Outcome::kError;
    case client::Exchange::kResend:
      return Outcome::kResend;
    case client::Exchange::kStopped:
      if (differs) return Outcome::kDiffers;
      if (!x.diverged) return Outcome::kAppGone;
      x.diverged = false;
      x.broken = "the resumed stream differs from what the application has";
      return Outcome::kBroken;
    case client::Exchange::kBroken:
      break;
  }
  x.broken = e.brokenBy;
  return Outcome::kBroken;
}

}  // namespace

codec::Hash KeyFor(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers) {
    if (!EqualFold(k, "idempotency-key")) continue;
    // Two applications that both send "1" must not get each other's
    // answers: the key covers what the request is and who sends it.
    std::string in = "relay-agent idempotency-key";
    const std::string auth = req.Get("authorization");
    for (std::string_view part : {std::string_view(req.method), std::string_view(req.target),
                                  std::string_view(auth), std::string_view(v)}) {
      uint8_t n[4];
      base::PutU32(n, uint32_t(part.size()));
      in.append(reinterpret_cast<const char*>(n), 4);
      in.append(part);
    }
    return codec::Sum(base::AsBytes(in));
  }
  return client::RandomKey();
}

Agent::Agent(Config cfg) : cfg_(std::move(cfg)), cache_(cfg_.cacheBytes, cfg_.cacheItems) {
  transport::DialConfig dc;
  dc.Addr = cfg_.relay;
  dc.CAFile = cfg_.caFile;
  dc.Pin = cfg_.pin;
  dc.Insecure = cfg_.insecure;
  dc.ServerName = cfg_.serverName;
  dc.CertFile = cfg_.certFile;
  dc.KeyFile = cfg_.keyFile;
  dc.IdleTimeout = cfg_.quicIdle;
  quic_ = std::make_shared<client::Dialer>("quic", dc);
  tcp_ = std::make_shared<client::Dialer>("tcp", dc);

  // Remembered for the test hook, which finds the TCP sockets by peer.
  auto colon = cfg_.relay.rfind(':');
  if (colon != std::string::npos) {
    std::string host = cfg_.relay.substr(0, colon), port = cfg_.relay.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      addrinfo* pick = res;
      for (addrinfo* p = res; p; p = p->ai_next)
        if (p->ai_family == AF_INET) {
          pick = p;
          break;
        }
      std::memcpy(&relayAddr_, pick->ai_addr, pick->ai_addrlen);
      relayAddrLen_ = pick->ai_addrlen;
      freeaddrinfo(res);
    }
  }

  if (cfg_.warm) {
    if (cfg_.transport != "tcp") {
      WarmOptions o = cfg_.warmOptions;
      if (o.renewAfter == 0s) o.renewAfter = cfg_.quicIdle * 3 / 4;
      quicWarm_ = std::make_unique<Warmer>(quic_, o);
    }
    WarmOptions o = cfg_.warmOptions;
    if (cfg_.transport == "tcp") {
      tcpWarm_ = std::make_unique<Warmer>(tcp_, o);
    } else if (cfg_.transport == "auto") {
      // TCP carries requests only after QUIC failed: held ready then.
      tcpWarm_ = std::make_unique<Warmer>(
          tcp_, o, [this] { return nowNs() < quicRetryAt_.load() || quicWarm_->Failing(); });
    }
  }
}

Agent::~Agent() { Stop(); }

void Agent::Stop() {
  if (quicWarm_) {
    quicWarm_->Stop();
    quic_->Reset();
  }
  if (tcpWarm_) tcpWarm_->Stop();
}

int64_t Agent::WarmDials(const std::string& kind) const {
  const Warmer* w = kind == "quic" ? quicWarm_.get() : kind == "tcp" ? tcpWarm_.get() : nullptr;
  return w ? w->Dials() : 0;
}

base::Result<std::unique_ptr<transport::Conn>> Agent::open(std::string* kind, bool* warm,
                                                           bool fresh) {
  auto viaTcp = [&]() -> base::Result<std::unique_ptr<transport::Conn>> {
    *kind = "tcp";
    if (tcpWarm_ && !fresh)
      if (auto c = tcpWarm_->Take()) {
        *warm = true;
        return c;
      }
    bool dialled = true;
    auto c = client::OpenWithin(tcp_, cfg_.dialTimeout, &dialled);
    *warm = !dialled;
    return c;
  };
  auto viaQuic = [&] {
    *kind = "quic";
    bool dialled = true;
    if (quicWarm_) quicWarm_->Begin();
    auto c = client::OpenWithin(quic_, cfg_.dialTimeout, &dialled);
    if (!c && quicWarm_) quicWarm_->End();
    *warm = !dialled;
    return c;
  };
  *warm = false;
  if (cfg_.transport == "tcp") return viaTcp();
  if (cfg_.transport == "quic") return viaQuic();
  if (nowNs() >= quicRetryAt_.load()) {
    // The warmer's dial failing is a failed attempt already made.
    base::Result<std::unique_ptr<transport::Conn>> c =
        quicWarm_ && quicWarm_->Failing() ? base::Fail(quicWarm_->LastError()) : viaQuic();
    if (c) return c;
    quicRetryAt_ = nowNs() + cfg_.quicRetry.count();
    counters_.quicFallbacks++;
    base::Logf("quic unavailable ({}), using tls over tcp for {}", c.error().Text(),
               base::FormatDuration(cfg_.quicRetry));
    if (tcpWarm_) tcpWarm_->Poke();
  }
  return viaTcp();
}

Agent::Upload Agent::Encode(std::string_view path, std::span<const uint8_t> body, bool allowDelta) {
  Upload u;
  if (body.empty()) return u;
  std::optional<base::ByteVec> delta;
  codec::Hash baseHash;
  bool prefixed = false;
  if (allowDelta) {
    if (auto pick = cache_.Find(path, body)) {
      auto d = codec::EncodeDcz(body, *pick->body, cfg_.zstdLevel);
      if (d && d->size() < body.size()) {
        delta = std::move(*d);
        baseHash = pick->hash;
        prefixed = pick->common >= BaseCache::kMinCommon;
      }
    }
  }
  auto useDelta = [&] {
    u.enc = meta::EncDcz;
    u.wire = std::move(*delta);
    u.hasBase = true;
    u.baseHash = baseHash;
    return u;
  };
  if (delta && prefixed) return useDelta();
  auto z = codec::CompressZstd(body, cfg_.zstdLevel);
  // A base without a shared prefix must earn its risk of a resend.
  if (delta && (!z || delta->size() * 10 < z->size() * 9)) return useDelta();
  if (z && z->size() < body.size()) {
    u.enc = meta::EncZstd;
    u.wire = std::move(*z);
  }
  return u;
}

// One request on its way through Serve: what goes up, what came back, and
// how the rounds went.
struct Agent::Serving {
  Serving(const HttpRequest& r, ResponseWriter& w) : req(r), writer(w), body(r.body) {}
  const HttpRequest& req;
  ResponseWriter& writer;
  const std::span<const uint8_t> body;
  const Clock::time_point start = Clock::now();
  codec::Hash key;
  std::string block;  // the end-to-end headers
  meta::RequestHead head;
  Upload up;
  base::ByteVec payload;  // the whole FrameRequest
  meta::Encoding firstEnc;

  exchange exch;
  bool resume = false;  // the next conversation is a FrameResume
  int failures = 0, resumes = 0, resends = 0;
  int64_t wireUp = 0;
  std::string lastErr, kind;
  bool warm = false, fresh = false;
  bool untrusted = false;  // the relay's certificate or key did not verify
  Outcome outcome = Outcome::kBroken;  // the last conversation's
  enum { kPending, kDone, kAppGone, kGaveUp } result = kPending;

  bool gaveUpUnanswered() const { return result == kGaveUp && !writer.headSent(); }
};

void Agent::Serve(const HttpRequest& req, ResponseWriter& w) {
  Serving s(req, w);
  prepare(s);
  // Each round is one conversation; failures are bounded by cfg_.retries,
  // resends by a small constant, and the whole loop by a hard cap.
  for (int round = 0; round < 200 && s.result == Serving::kPending; round++) converse(s);
  if (s.result == Serving::kPending) s.result = Serving::kGaveUp;
  count(s);
  answer(s);
}

void Agent::prepare(Serving& s) {
  counters_.requests++;
  s.key = KeyFor(s.req);
  for (const auto& [k, v] : EndToEnd(s.req.headers)) s.block += k + ":" + v + "\n";
  s.head.Method = s.req.method;
  s.head.Path = s.req.target;
  s.head.ResultHash = codec::Sum(s.body);
  s.head.IdemKey = s.key;
  s.head.AcceptDownZstd = cfg_.downZstd;
  buildRequest(s, true);
  s.firstEnc = s.up.enc;
}

void Agent::buildRequest(Serving& s, bool allowDelta) {
  s.up = Encode(s.req.target, s.body, allowDelta);
  s.head.Encoding = s.up.enc;
  s.head.BaseHash = s.up.hasBase ? s.up.baseHash : codec::Hash{};
  s.payload = meta::WrapFrame(
      meta::FrameType::kRequest,
      meta::EncodeRequest(
          s.head, base::AsBytes(s.block),
          s.up.enc == meta::EncIdentity ? s.body : std::span<const uint8_t>(s.up.wire)));
}

void Agent::converse(Serving& s) {
  exchange& x = s.exch;
  if (s.failures > 0) {
    auto wait = cfg_.backoff * (int64_t(1) << std::min(s.failures - 1, 16));
    std::this_thread::sleep_for(std::min<base::Duration>(wait, cfg_.maxBackoff));
  }
  const bool retry = std::exchange(s.fresh, false);  // after a warm one failed at use
  auto conn = open(&s.kind, &s.warm, retry);
  // Ends the QUIC conversation's share of the connection on every way out.
  struct share {
    Warmer* warmer;
    ~share() {
      if (warmer) warmer->End();
    }
  } use{conn && s.kind == "quic" && quicWarm_ ? quicWarm_.get() : nullptr};
  if (!conn) {
    s.lastErr = conn.error().Text();
    // The same certificate comes back on every try: retrying can not help.
    if (conn.error().Is(base::ErrKind::kUnverifiedPeer)) {
      if (!cfg_.pin.empty()) s.lastErr = s.kind + ": the relay's public key does not match -pin";
      s.untrusted = true;
      s.result = Serving::kGaveUp;
      return;
    }
    if (++s.failures > cfg_.retries) s.result = Serving::kGaveUp;
    return;
  }
  bool byEvent = false;
  base::ByteVec resumeFrame;
  if (s.resume)
    resumeFrame = nextResume(s, &byEvent);
  else
    nextRequest(s);
  int64_t before = x.appBytes;
  int answersBefore = x.answers;
  bool hadHead = s.writer.headSent();
  if (auto st = transport::WriteFrame(**conn, s.resume ? resumeFrame : s.payload); !st) {
    x.broken = "send: " + st.error().Text();
    s.outcome = Outcome::kBroken;
  } else {
    s.outcome = receive(**conn, x, s.writer);
  }
  if (s.outcome == Outcome::kBroken && s.kind == "quic" && quicWarm_) quicWarm_->Poke();
  // A ready connection that turns out dead before any answer (the relay
  // restarted, a box on the way forgot it): tried again at once on a new
  // one, which does not fall back in turn.
  if (s.outcome == Outcome::kBroken && s.warm && !retry && x.answers == answersBefore &&
      x.appBytes == before) {
    s.fresh = true;
    base::Logf("{}: warm connection failed at use ({}), dialling afresh", s.kind, x.broken);
    if (s.resume) {  // the same resume goes again
      s.resumes--;
      counters_.resumes--;
      if (byEvent) counters_.eventResumes--;
    }
    return;
  }
  if (x.appBytes > before || s.writer.headSent() != hadHead) s.failures = 0;
  settle(s);
}

void Agent::nextRequest(Serving& s) {
  s.exch.checkFrom = -1;
  s.wireUp += int64_t(s.up.enc == meta::EncIdentity ? s.body.size() : s.up.wire.size());
  s.exch.offset = 0;  // a new request streams its body from the start
  if (s.exch.appBytes > 0) s.exch.compareAgain();
}

base::ByteVec Agent::nextResume(Serving& s, bool* byEvent) {
  exchange& x = s.exch;
  x.checkFrom = -1;
  s.resumes++;
  counters_.resumes++;
  // The relay starts after the event it knows by that id, else at the
  // offset: both are the end of that event.
  std::string id;
  x.offset = x.appBytes;
  if (x.again) {
    // The comparison with an answer sent again starts over.
    x.compareAgain();
    x.offset = 0;
  } else if (x.resumeByEvent()) {
    id = x.tracker.LastID();
    x.offset = x.checkFrom = x.tracker.LastEnd();
    counters_.eventResumes++;
    *byEvent = true;
  }
  base::Logf("{} {} resume from={} event={} have={} via={} after: {}", s.req.method, s.req.target,
             x.offset, id.empty() ? "-" : id, x.appBytes, s.kind, s.lastErr);
  return meta::WrapFrame(meta::FrameType::kResume,
                         client::ResumePayload(s.key, x.offset, id, cfg_.downZstd));
}

void Agent::settle(Serving& s) {
  exchange& x = s.exch;
  switch (s.outcome) {
    case Outcome::kEnd:
      if (!s.writer.End()) {
        s.result = Serving::kAppGone;
        break;
      }
      s.result = Serving::kDone;
      if (x.status > 0 && x.status < 400) cache_.Put(s.req.target, s.body);
      break;
    case Outcome::kError:
      if (!s.writer.headSent()) {
        x.status = 502;
        s.writer.Simple(502, "relay-agent: the relay answered with an error: " + x.error);
      } else {
        s.writer.Abort();
      }
      s.result = Serving::kDone;
      break;
    case Outcome::kResend:
      // The relay lacks the base (request) or the entry (resume): send the
      // whole request again; a full body can not miss.
      s.resends++;
      counters_.resends++;
      if (s.resends > 3) {
        s.lastErr = "relay keeps asking for the request again";
        s.result = Serving::kGaveUp;
        break;
      }
      if (!s.resume && s.up.hasBase) cache_.Drop(s.up.baseHash);
      if (s.up.enc == meta::EncDcz) buildRequest(s, false);
      s.resume = false;
      break;
    case Outcome::kBroken:
      s.lastErr = x.broken;
      s.resume = true;
      if (++s.failures > cfg_.retries) s.result = Serving::kGaveUp;
      break;
    case Outcome::kAppGone:
      s.result = Serving::kAppGone;
      break;
    case Outcome::kDiffers:
      // Cut short, so the application never takes two answers for one.
      s.lastErr = "the answer sent again differs from the one the application has";
      s.result = Serving::kGaveUp;
      break;
  }
}

void Agent::count(Serving& s) {
  // The counters come before the answer: whoever sees the 502 finds them
  // already counted.
  if (s.gaveUpUnanswered()) {
    s.exch.status = 502;
    counters_.agent502++;
  }
  bool ok = s.result == Serving::kDone && s.exch.error.empty();
  (ok ? counters_.completed : counters_.failed)++;
  if (s.result == Serving::kDone) (s.warm ? counters_.servedWarm : counters_.servedFresh)++;
  switch (s.firstEnc) {
    case meta::EncDcz:
      counters_.dcz++;
      break;
    case meta::EncZstd:
      counters_.zstd++;
      break;
    default:
      counters_.identity++;
  }
  counters_.rawUp += int64_t(s.body.size());
  counters_.wireUp += s.wireUp;
  counters_.down += s.exch.appBytes;
  counters_.wireDown += s.exch.wireDown;
}

void Agent::answer(Serving& s) {
  const exchange& x = s.exch;
  const bool answer502 = s.gaveUpUnanswered();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.start).count();
  std::string tail;
  if (!x.error.empty()) tail = " relay-error=" + x.error;
  if (s.result == Serving::kGaveUp)
    tail += (s.untrusted ? " err=relay certificate not trusted: " : " err=") + s.lastErr;
  if (s.result == Serving::kAppGone) tail += " app-gone";
  base::Logf(
      "{} {} enc={} raw={} wire={} status={} down={} down_wire={} resumes={} resends={} "
      "key={} via={} {}ms{}",
      s.req.method, s.req.target, s.firstEnc.String(), s.body.size(), s.wireUp, x.status,
      x.appBytes, x.wireDown, s.resumes, s.resends, base::Hex(std::span(s.key.data(), 4)), s.kind,
      ms, tail);
  if (answer502 && s.untrusted)
    s.writer.Simple(502,
                    "relay-agent: relay certificate not trusted (check -ca or -pin): " + s.lastErr);
  else if (answer502)
    s.writer.Simple(502, "relay-agent: relay unreachable: " + s.lastErr);
  else if (s.result == Serving::kGaveUp)
    s.writer.Abort();
}

void Agent::BreakTunnels() {
  quic_->Reset();
  if (quicWarm_) quicWarm_->Poke();
  if (relayAddrLen_ == 0) return;
  int broken = 0;
  // Wakes a blocked read; the owner closes the descriptor itself.
  for (auto [fd, ino] : socketsTo(relayAddr_))
    if (::shutdown(fd, SHUT_RDWR) == 0) broken++;
  base::Logf("test hook: tunnel connections broken (quic reset, {} tcp)", broken);
}

std::string Agent::Summary() const {
  int64_t raw = counters_.rawUp, wire = counters_.wireUp;
  return fmt::format(
      "counters: requests={} completed={} failed={} agent_502={} identity={} zstd={} dcz={} "
      "up_raw={} up_wire={} ({:.1f}%) down={} down_wire={} resumes={} event_resumes={} resends={} "
      "quic_fallbacks={} cache_items={} cache_bytes={} served_warm={} served_fresh={}",
      counters_.requests.load(), counters_.completed.load(), counters_.failed.load(),
      counters_.agent502.load(), counters_.identity.load(), counters_.zstd.load(),
      counters_.dcz.load(), raw, wire, raw > 0 ? 100.0 * double(wire) / double(raw) : 100.0,
      counters_.down.load(), counters_.wireDown.load(), counters_.resumes.load(),
      counters_.eventResumes.load(), counters_.resends.load(), counters_.quicFallbacks.load(),
      cache_.Items(), cache_.Bytes(), counters_.servedWarm.load(), counters_.servedFresh.load());
}

}  // namespace agent
