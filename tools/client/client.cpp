/*
 * Implements the tunnel client. A Dialer hands out conversations: either a stream on one shared
 * QUIC connection that it keeps and redials once dead, or a fresh TLS connection from a TCP dialer
 * it builds on first use. OpenWithin bounds an open in time by running it on a detached thread.
 * BuildRequest and ResumePayload turn a Call or a resume point into frame payloads; Run writes one
 * frame and Receive reads the answer frames into an Exchange, decoding a zstd downlink and
 * following event ids through EventTracker. All Dialer state sits under mu_.
 */
#include "tools/client/client.h"

#include <zstd.h>

#include <condition_variable>
#include <optional>
#include <random>
#include <thread>

#include "internal/codec/dcz.h"

namespace client {

base::Result<std::unique_ptr<transport::Conn>> Dialer::Open() {
  bool dialled = false;
  return Open(&dialled);
}

base::Result<std::unique_ptr<transport::Conn>> Dialer::Open(bool* dialled) {
  return open(dialled, false);
}

base::Result<std::unique_ptr<transport::Conn>> Dialer::OpenReady(bool* dialled) {
  return open(dialled, true);
}

// The state is held by shared_ptr and the thread also holds d, so an answer that arrives after
// this call has given up still has somewhere to land, and the dialer lives until the thread ends.
base::Result<std::unique_ptr<transport::Conn>> OpenWithin(std::shared_ptr<Dialer> d,
                                                          base::Duration limit, bool* dialled,
                                                          bool* abandoned) {
  struct state {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<base::Result<std::unique_ptr<transport::Conn>>> result GUARDED_BY(mu);
    bool dialled GUARDED_BY(mu) = true;
  };
  auto st = std::make_shared<state>();
  std::thread([st, d] {
    bool dialled = true;
    auto r = d->Open(&dialled);
    base::MutexLock lk(st->mu);
    st->result.emplace(std::move(r));
    st->dialled = dialled;
    st->cv.SignalAll();
  }).detach();
  base::MutexLock lk(st->mu);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Waits until the thread has stored a result or the deadline has passed; a wake without a result
  // just waits again.
  while (!st->result.has_value() && st->cv.WaitUntil(st->mu, deadline)) {
  }
  // No answer in time: the thread keeps running and its late result is dropped together with st,
  // while a QUIC connection it made stays in the dialer.
  if (!st->result.has_value()) {
    if (abandoned) *abandoned = true;
    return base::Fail(d->kind() + ": no answer from the relay within " +
                      base::FormatDuration(limit));
  }
  *dialled = st->dialled;
  return std::move(*st->result);
}

// TCP builds its TcpDialer under mu_ but dials outside the lock, so TCP dials can run in parallel.
// QUIC keeps mu_ held across DialQUIC, so concurrent callers wait for and share one connection.
// OpenStream runs on a local copy of the shared_ptr, so a Renew or Reset that swaps quic_
// meanwhile does not free it mid-call.
base::Result<std::unique_ptr<transport::Conn>> Dialer::open(bool* dialled, bool ready) {
  *dialled = false;
  if (kind_ == "tcp") {
    std::shared_ptr<transport::TcpDialer> t;
    {
      base::MutexLock lk(mu_);
      if (!tcp_) {
        auto d = transport::TcpDialer::New(cfg_);
        // A failed New leaves tcp_ null, so the next open tries to build it again.
        if (!d) return std::unexpected(d.error());
        tcp_ = std::move(*d);
      }
      t = tcp_;
    }
    *dialled = true;
    return ready ? t->DialReady() : t->Dial();
  }
  std::shared_ptr<transport::QuicClient> q;
  {
    base::MutexLock lk(mu_);
    if (!quic_ || !quic_->Alive()) {
      *dialled = true;
      auto d = transport::DialQUIC(ready ? readyCfg() : cfg_);
      if (!d) return std::unexpected(d.error());
      quic_ = std::move(*d);
    }
    q = quic_;
  }
  return q->OpenStream();
}

// A failed dial leaves the dead quic_ where it is, and the next Open or Connect dials again.
base::Status Dialer::Connect() {
  if (kind_ == "tcp") return {};
  base::MutexLock lk(mu_);
  if (quic_ && quic_->Alive()) return {};
  auto d = transport::DialQUIC(readyCfg());
  if (!d) return std::unexpected(d.error());
  quic_ = std::move(*d);
  return {};
}

// Dials without the lock, so opens are not blocked during the handshake; only the choice is made
// under mu_. If the old connection is alive and idle() is false, the fresh one loses; if the old
// one is dead, the fresh one replaces it whatever idle() says. The loser is closed after the lock
// is released.
base::Status Dialer::Renew(const std::function<bool()>& idle) {
  if (kind_ == "tcp") return {};
  auto d = transport::DialQUIC(readyCfg());
  if (!d) return std::unexpected(d.error());
  std::shared_ptr<transport::QuicClient> fresh = std::move(*d), loser;
  {
    base::MutexLock lk(mu_);
    if (quic_ && quic_->Alive() && !idle()) {
      loser = std::move(fresh);
    } else {
      loser = std::move(quic_);
      quic_ = std::move(fresh);
    }
  }
  if (loser) loser->Close();
  return {};
}

bool Dialer::Connected() {
  base::MutexLock lk(mu_);
  return quic_ && quic_->Alive();
}

// With quic_ null, the next Open or Connect dials a new connection.
void Dialer::Reset() {
  base::MutexLock lk(mu_);
  if (quic_) quic_->Close();
  quic_.reset();
}

// Fills the 32 bytes with four 64-bit draws from a generator kept per thread, seeded once per
// thread from random_device, so no lock is needed.
codec::Hash RandomKey() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  codec::Hash h;
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t v = rng();
    std::memcpy(h.b.data() + i, &v, 8);
  }
  return h;
}

// ResultHash is computed over the uncompressed body, whatever encoding the body is sent in.
// Identity returns early with the body as given.
base::Result<base::ByteVec> BuildRequest(const Call& call) {
  meta::RequestHead h;
  h.Method = call.method;
  h.Path = call.path;
  h.Encoding = call.encoding;
  h.IdemKey = call.idemKey;
  h.AcceptDownZstd = call.acceptZstd;
  if (call.resultHash) h.ResultHash = codec::Sum(call.body);
  std::string block;
  for (const auto& [k, v] : call.headers) block += k + ":" + v + "\n";
  base::ByteVec wire;
  switch (call.encoding) {
    case meta::EncIdentity:
      return meta::EncodeRequest(h, base::AsBytes(block), call.body);
    case meta::EncZstd: {
      auto z = codec::CompressZstd(call.body);
      if (!z) return std::unexpected(z.error());
      wire = std::move(*z);
      break;
    }
    case meta::EncDcz: {
      auto z = codec::EncodeDcz(call.body, call.base);
      if (!z) return std::unexpected(z.error());
      wire = std::move(*z);
      // Tells the relay which base the delta was made against.
      h.BaseHash = codec::Sum(call.base);
      break;
    }
    default:
      wire = call.body;  // sent as given: lets tests probe refused encodings
  }
  return meta::EncodeRequest(h, base::AsBytes(block), wire);
}

base::ByteVec ResumePayload(const codec::Hash& key, int64_t from, const std::string& eventID,
                            bool acceptZstd) {
  meta::ResumeReq r;
  r.IdemKey = key;
  r.From = from;
  r.EventID = eventID;
  r.AcceptDownZstd = acceptZstd;
  return meta::EncodeResumeReq(r);
}

// The tracker keeps its own copy of the last id, and each receives that copy, not the scanner's
// view.
void EventTracker::Feed(std::span<const uint8_t> p,
                        const std::function<void(const std::string&, int64_t)>& each) {
  scan_.Feed(p, [&](std::string_view id, int64_t end) {
    lastID_.assign(id);
    lastEnd_ = end;
    if (each) each(lastID_, lastEnd_);
  });
}

// A failed write leaves the outcome at kBroken, the Exchange default, with the reason in brokenBy.
Exchange Run(transport::Conn& c, meta::FrameType type, std::span<const uint8_t> payload,
             const Handlers& h) {
  if (auto st = transport::WriteFrame(c, meta::WrapFrame(type, payload)); !st) {
    Exchange x;
    x.brokenBy = "send: " + st.error().Text();
    return x;
  }
  return Receive(c, h);
}

// Every early return that leaves the outcome unset reports kBroken. The first kResponse frame is
// the head; every later one carries body data. A zstd decoder exists only when the head says zstd.
Exchange Receive(transport::Conn& c, const Handlers& h) {
  Exchange x;
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> zd(nullptr, ZSTD_freeDStream);
  // One 128 KiB output buffer, reused for every decoding pass.
  base::ByteVec out(1 << 17);
  EventTracker events;
  // Counts the decoded bytes, feeds them to the event tracker, then hands them to the body handler
  // or keeps them in x.body.
  auto deliver = [&](std::span<const uint8_t> p) {
    x.bodyBytes += int64_t(p.size());
    events.Feed(p);
    x.lastEventID = events.LastID();
    if (h.body) return h.body(p);
    x.body.insert(x.body.end(), p.begin(), p.end());
    return true;
  };
  auto stop = [&] {
    x.outcome = Exchange::kStopped;
    return x;
  };
  for (;;) {
    auto msg = c.Recv();
    if (!msg) {
      x.brokenBy = msg.error().Text();
      return x;
    }
    auto fr = meta::ReadFrame(*msg);
    if (!fr) {
      x.brokenBy = "bad frame: " + fr.error().Text();
      return x;
    }
    x.frames.push_back(fr->type);
    switch (fr->type) {
      case meta::FrameType::kResumeInfo: {
        auto info = meta::DecodeResumeInfo(fr->payload);
        if (!info) {
          x.brokenBy = "bad resume info: " + info.error().Text();
          return x;
        }
        x.hasInfo = true;
        x.info = std::move(*info);
        if (h.info && !h.info(x.info)) return stop();
        continue;
      }
      case meta::FrameType::kResponse: {
        auto r = meta::DecodeResponse(fr->payload);
        if (!r) {
          x.brokenBy = "bad response: " + r.error().Text();
          return x;
        }
        if (!x.hasHead) {
          x.hasHead = true;
          x.status = r->head.Status;
          x.encoding = r->head.Encoding;
          x.headers = r->headers.str();
          if (x.encoding == meta::EncZstd) zd.reset(ZSTD_createDStream());
          if (h.head && !h.head(*r)) return stop();
          continue;
        }
        x.dataFrames++;
        x.wireBytes += int64_t(r->data.size());
        if (!zd) {
          if (!r->data.empty() && !deliver(r->data)) return stop();
          continue;
        }
        ZSTD_inBuffer in{r->data.data(), r->data.size(), 0};
        // Until the decoder has neither input nor pending output left.
        for (;;) {
          ZSTD_outBuffer o{out.data(), out.size(), 0};
          size_t rc = ZSTD_decompressStream(zd.get(), &o, &in);
          if (ZSTD_isError(rc)) {
            x.brokenBy = std::string("zstd: ") + ZSTD_getErrorName(rc);
            return x;
          }
          if (o.pos > 0 && !deliver({out.data(), o.pos})) return stop();
          // Done once all input is consumed and the output buffer was not filled; a full buffer
          // may leave output pending. Example: a frame that decodes to 300 KiB takes passes of
          // 128, 128 and 44 KiB, and stops after the third.
          if (in.pos == in.size && o.pos < o.size) break;
        }
        continue;
      }
      case meta::FrameType::kEnd:
        x.outcome = Exchange::kEnd;
        return x;
      case meta::FrameType::kError:
        x.outcome = Exchange::kError;
        x.error = fr->payload.str();
        return x;
      case meta::FrameType::kResend:
        x.outcome = Exchange::kResend;
        return x;
      // These types are only sent by a client, so they fall out of the switch as unexpected.
      case meta::FrameType::kRequest:  // a client's own types
      case meta::FrameType::kResume:
        break;
    }
    x.brokenBy = "unexpected frame type " + std::to_string(int(fr->type));
    return x;
  }
}

}  // namespace client
