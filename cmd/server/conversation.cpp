#include "cmd/server/conversation.h"

#include <fmt/format.h>

#include <unordered_set>
#include <vector>

#include "cmd/server/pump.h"
#include "internal/base/log.h"
#include "internal/codec/dcz.h"

namespace relay {

using namespace std::chrono_literals;
using base::Logf;

namespace {

constexpr int64_t kReadMax = 32768;
// What one pull from the spool may queue: the bytes and their frame's head.
constexpr int64_t kPullMax = kReadMax + 64;
// How long the compression decision may wait for body bytes, and how long a
// compressed entry may sit idle before what its compressor holds is flushed.
constexpr auto kIdleWait = 200ms;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

std::string shortKey(const codec::Hash& k) { return base::Hex(std::span(k.data(), 4)); }

namespace {
// This loop's conversations, for a stop that cannot wait for them.
thread_local std::unordered_set<Conversation*> running;
}  // namespace

void endConversationsHere() {
  std::vector<std::shared_ptr<Conversation>> all;
  for (Conversation* c : running) all.push_back(c->shared_from_this());
  for (auto& c : all) c->endForStop();
}

void closeIdleHere() {
  std::vector<std::shared_ptr<Conversation>> idle;
  for (Conversation* c : running)
    if (c->waitingForNothing()) idle.push_back(c->shared_from_this());
  for (auto& c : idle) c->endForStop();
}

bool Conversation::waitingForNothing() const {
  return phase_ == Phase::kRequest && st_ && !st_->Receiving();
}

struct Conversation::DecodeWork {
  uv_work_t uv;
  std::shared_ptr<Conversation> conv;  // alive until the rebuilt body is back
  meta::Request req;
  decoded d;
  mem::Charge room;  // the declared size, set aside
  Clock::time_point t0;
};

struct Conversation::Wake {
  loop::Loop* loop;
  std::weak_ptr<Conversation> conv;
  // One posted task at a time: it reads the entry's whole state, so the
  // changes that come meanwhile need no task of their own.
  std::atomic<bool> pending{false};
};

void converse(const server& s, loop::Loop& l, std::unique_ptr<transport::Stream> st) {
  std::make_shared<Conversation>(s, l, std::move(st))->begin();
}

Conversation::Conversation(const server& s, loop::Loop& l, std::unique_ptr<transport::Stream> st)
    : server_(s), loop_(l), st_(std::move(st)), timer_(l, [this] { onTimer(); }) {
  rec_.Transport = st_->kind();
  running.insert(this);
  drain().conversations.fetch_add(1);
  if (server_.metrics) {
    metrics_ = &server_.metrics->For(rec_.Transport);
    metrics_->live->Increment();
  }
}

Conversation::~Conversation() {
  if (metrics_) metrics_->live->Decrement();
  unwatch();
  running.erase(this);
  drain().conversations.fetch_sub(1);
}

void Conversation::begin() {
  self_ = shared_from_this();
  st_->Start(this);
  if (drain().stopping) return close();  // the client asks again, here or elsewhere
  if (server_.config.firstFrameTimeout > base::Duration::zero() && phase_ == Phase::kRequest) {
    lastByte_ = Clock::now();
    using std::chrono::milliseconds;
    auto tick =
        std::max(std::chrono::duration_cast<milliseconds>(server_.config.firstFrameTimeout) / 4,
                 milliseconds(10));
    timer_.Start(tick, tick);
  }
}

void Conversation::firstFrameCheck() {
  uint64_t n = st_->Received();
  auto now = Clock::now();
  if (n != seen_) {
    seen_ = n;
    lastByte_ = now;
    return;
  }
  if (now - lastByte_ < server_.config.firstFrameTimeout) return;
  // A deviation from no limit after the handshake: a client that opens
  // conversations and sends nothing would hold them for ever.
  Logf("[{}] recv err: no byte of the first frame for {}", st_->kind(),
       base::FormatDuration(server_.config.firstFrameTimeout));
  close();
}

void Conversation::endForStop() {
  if (phase_ == Phase::kClosing || phase_ == Phase::kDone) return;
  if (phase_ != Phase::kRequest && phase_ != Phase::kDecode && phase_ != Phase::kClaim &&
      phase_ != Phase::kForward) {
    detachOnDisconnect();
    observe();
  }
  close();
}

void Conversation::OnFrame(base::Bytes payload) {
  if (phase_ != Phase::kRequest) return;
  auto keep = shared_from_this();
  timer_.Stop();  // the first frame is whole
  // One request per conversation: what follows it stays unread.
  st_->SetReading(false);
  auto fr = meta::ReadFrame(payload);
  if (!fr) {
    Logf("[{}] meta.ReadFrame err: {}", st_->kind(), fr.error().Text());
    return close();
  }
  if (fr->type == meta::FrameType::kResume) return onResume(fr->payload);
  if (fr->type != meta::FrameType::kRequest) {
    Logf("[{}] unexpected frame type {}", st_->kind(), int(fr->type));
    return close();
  }
  onRequest(fr->payload);
}

void Conversation::OnEnd(base::Error why) {
  if (phase_ != Phase::kRequest) return;  // the request is in; the answer goes on
  auto keep = shared_from_this();
  if (why.Is(base::ErrKind::kOverBudget)) {
    Logf("[{}] recv err: {}", st_->kind(), why.Text());
    return fail(why.Text());
  }
  Logf("[{}] recv err: {}", st_->kind(), why.Text());
  close();
}

void Conversation::OnWritable() {
  auto keep = shared_from_this();
  blocked_ = false;
  if (phase_ == Phase::kStream) advance();
  if (phase_ == Phase::kForward && peer_) peer_->SetReading(true);
}

void Conversation::OnClosed(base::Status how) {
  auto keep = shared_from_this();
  switch (phase_) {
    case Phase::kDecode:
      // The rebuild goes on to the upstream and the spool, as if the
      // client were still there; its first send finds it gone.
      left_ = true;
      return;
    case Phase::kRequest:
    case Phase::kClaim:
      if (!how) Logf("[{}] recv err: {}", st_->kind(), how.error().Text());
      break;
    case Phase::kForward:
      // The client left: so does its conversation with the owner, whose
      // entry stays for a resume there.
      peer_.reset();
      break;
    case Phase::kHead:
    case Phase::kDecide:
    case Phase::kStream:
      // The client left before the end: the response goes on into the spool
      // for a resume or a replay.
      detachOnDisconnect();
      observe();
      break;
    case Phase::kClosing:
    case Phase::kDone:
      break;
  }
  done();
}

void Conversation::onRequest(const base::Bytes& payload) {
  auto req = meta::DecodeRequest(payload);
  if (!req) return fail("decode request: " + req.error().Text());
  if (server_.cluster) stripMark(*req);
  const meta::RequestHead& head = req->head;
  observed_ = false;
  rec_.Method = head.Method;
  rec_.Path = head.Path;
  rec_.UpWire = int64_t(req->body.size());
  if (metrics_) metrics_->upWire->Increment(double(rec_.UpWire));

  // A compressed body can expand to the output cap (hundreds of MiB, whole
  // seconds): it is rebuilt on the loop group's worker pool, so the other
  // conversations of this loop go on meanwhile.
  if (head.Encoding == meta::EncZstd || head.Encoding == meta::EncDcz) {
    startDecode(std::make_shared<meta::Request>(std::move(*req)));
    return;
  }
  auto t0 = Clock::now();
  decoded d = decodeBody(server_, req->head, req->body);
  rec_.MsDecode = msSince(t0);
  onDecoded(*req, std::move(d));
}

void Conversation::startDecode(std::shared_ptr<meta::Request> req) {
  phase_ = Phase::kDecode;
  // The size the body's frames declare is set aside before it is rebuilt;
  // while the budget has no room for it the request waits, unread.
  mem::Charge room;
  auto a = st_->Mem();
  if (int64_t want = a ? codec::DeclaredSize(req->body) : -1; want > 0) {
    int64_t limit = std::min(mem::ConnLimit(), mem::ProcLimit());
    if (want + int64_t(req->body.size()) > limit) {
      phase_ = Phase::kRequest;
      rec_.Status = 400;
      rec_.Err = fmt::format("body of {} bytes is larger than the memory budget ({} bytes)", want, limit);
      fail("decode: " + rec_.Err);
      observe();
      return;
    }
    room = mem::Charge(a, 0);
    if (!room.Resize(want)) {
      a->WhenFree([w = weak_from_this(), req] {
        if (auto c = w.lock(); c && c->phase_ == Phase::kDecode) c->startDecode(req);
      });
      return;
    }
  }
  auto w = std::make_unique<DecodeWork>();
  w->conv = shared_from_this();
  w->req = std::move(*req);
  w->room = std::move(room);
  w->t0 = Clock::now();
  w->uv.data = w.get();
  int rv = uv_queue_work(
      loop_.Uv(), &w->uv,
      [](uv_work_t* u) {
        auto* w = static_cast<DecodeWork*>(u->data);
        w->d = decodeBody(w->conv->server_, w->req.head, w->req.body);
      },
      [](uv_work_t* u, int) {
        std::unique_ptr<DecodeWork> w(static_cast<DecodeWork*>(u->data));
        Conversation& c = *w->conv;
        // The server is stopping: nothing was begun.
        if (c.phase_ != Phase::kDecode) return;
        c.phase_ = Phase::kRequest;
        c.rec_.MsDecode = msSince(w->t0);
        // The rebuilt body counts against the connection for as long as
        // the exchange holds it.
        if (auto a = c.st_->Mem(); a && !w->d.body.empty()) {
          int64_t n = int64_t(w->d.body.size());
          mem::Charge ch = std::move(w->room);
          if (ch.size() == 0 || !ch.Resize(n)) {
            ch.reset();
            ch = mem::Charge::Forced(a, n);
          }
          auto held = std::make_shared<std::pair<base::Bytes, mem::Charge>>(w->d.body, std::move(ch));
          w->d.body = base::Bytes::View(held, held->first.data(), held->first.size());
        }
        c.onDecoded(w->req, std::move(w->d));
      });
  if (rv == 0) {
    (void)w.release();
    return;
  }
  // No worker pool: rebuilt here.
  phase_ = Phase::kRequest;
  auto t0 = Clock::now();
  decoded d = decodeBody(server_, w->req.head, w->req.body);
  rec_.MsDecode = msSince(t0);
  onDecoded(w->req, std::move(d));
  return;
}

void Conversation::onDecoded(const meta::Request& rq, decoded d) {
  const meta::RequestHead& head = rq.head;
  if (d.miss) {
    // Another node may hold the base: the request goes there.
    if (server_.cluster && server_.peers && !fromPeer_) return findBase(rq);
    return deltaMiss();
  }
  if (d.err) {
    rec_.Status = 400;
    rec_.Err = d.err->Text();
    fail("decode: " + d.err->Text());
    return observe();
  }
  rec_.Encoding = d.name;
  rec_.BaseHit = head.Encoding == meta::EncDcz;
  rec_.UpRaw = int64_t(d.body.size());
  if (metrics_) metrics_->upRaw->Increment(double(rec_.UpRaw));

  if (!head.ResultHash.IsZero() && codec::Sum(d.body) != head.ResultHash) {
    rec_.Status = 422;
    rec_.Err = "result hash mismatch";
    fail("result hash mismatch (silent corruption guard)");
    return observe();
  }

  codec::Hash key = head.IdemKey;
  if (key.IsZero()) {
    base::Log("warn: request without IdemKey, falling back to path-only key");
    key = fallbackKey(head, rq.headers, d.body);
  }

  Held h{key, head, rq.headers, d.body, rq.body};
  if (server_.cluster) {
    auto found = server_.spool->Lookup(key);
    if (found && !*found) return claim(std::move(h));
  }
  acquire(h);
}

void Conversation::deltaMiss() {
  send(meta::FrameType::kResend, {});
  rec_.Encoding = "delta-miss";
  rec_.Status = 409;
  observe();
  close();
}

void Conversation::acquire(const Held& h) {
  auto acq = server_.spool->Acquire(h.key);
  if (!acq) {
    rec_.Status = 500;
    rec_.Err = acq.error().Text();
    fail("spool: " + acq.error().Text());
    return observe();
  }
  auto [e, existed] = std::move(*acq);
  if (existed)
    Logf("同 key 请求复用已有条目（existing）key={} written={}", shortKey(h.key), e->Written());
  else
    startPump(server_, loop_, e, h.head, h.headers, h.body);
  beginStream(std::move(e), 0);
}

void Conversation::beginStream(std::shared_ptr<spool::Entry> e, int64_t offset) {
  entry_ = std::move(e);
  offset_ = offset;
  wake_ = std::make_shared<Wake>(&loop_, weak_from_this());
  // Registered before the first look at the entry, so no change is missed.
  watch_ = entry_->Watch([w = wake_] {
    if (w->pending.exchange(true)) return;
    w->loop->Post([w] {
      w->pending = false;
      if (auto c = w->conv.lock()) c->onEntryChanged();
    });
  });
  phase_ = Phase::kHead;
  advance();
}

void Conversation::waitMem(mem::Account& a) {
  if (memWait_) return;
  memWait_ = true;
  a.WhenFree([w = weak_from_this()] {
    auto c = w.lock();
    if (!c) return;
    c->memWait_ = false;
    c->onEntryChanged();
  });
}

void Conversation::onEntryChanged() {
  if (phase_ != Phase::kHead && phase_ != Phase::kDecide && phase_ != Phase::kStream) return;
  auto keep = shared_from_this();
  advance();
}

void Conversation::onTimer() {
  auto keep = shared_from_this();
  if (phase_ == Phase::kRequest) {
    firstFrameCheck();
  } else if (phase_ == Phase::kDecide) {
    if (sendHead(entry_->ForceDecide().compressed)) advance();
  } else if (phase_ == Phase::kStream) {
    entry_->FlushDown();
    advance();
  }
}

void Conversation::advance() {
  if (phase_ == Phase::kHead) {
    bool complete = entry_->IsComplete();  // before the head: a finish settles it
    head_ = entry_->Head();
    if (!head_.set) {
      if (!complete) return;
      base::OptError err = entry_->Err();
      rec_.Status = 502;
      fail(err ? err->Text() : "upstream finished without headers");
      return observe();
    }
    phase_ = Phase::kDecide;
    timer_.Start(kIdleWait);
  }
  if (phase_ == Phase::kDecide) {
    spool::Decision d = entry_->Decided();
    if (!d.decided) return;  // the timer decides if the bytes do not
    timer_.Stop();
    if (!sendHead(d.compressed)) return;
  }
  if (phase_ != Phase::kStream) return;
  while (!blocked_) {
    // Answer bytes stay in the spool while the connection's budget has no
    // room for them.
    mem::Charge pull;
    if (auto a = st_->Mem()) {
      pull = mem::Charge(a, 0, mem::Use::kAnswer);
      if (!pull.Resize(kPullMax)) return waitMem(*a);
    }
    bool complete = entry_->IsComplete();  // before the read: no byte is left behind
    auto got = entry_->ReadFrom(offset_, kReadMax);
    if (!got) {
      rec_.Status = 500;
      fail("spool read: " + got.error().Text());
      return observe();
    }
    if (!got->empty()) {
      base::IoResult w = compressor_ ? compressor_->Write(*got) : fw_.Write(*got);
      if (w.err) {
        detachOnDisconnect();
        observe();
        return close();
      }
      offset_ += int64_t(got->size());
      sent_ += int64_t(got->size());
      if (metrics_) metrics_->downRaw->Increment(double(got->size()));
      continue;
    }
    if (complete) return finishStream();
    // Only a compressor can hold bytes back from readers; a quiet spell
    // flushes it.
    if (entry_->Compressed()) timer_.Start(kIdleWait);
    return;
  }
}

bool Conversation::sendHead(bool compressed) {
  if (left_) {  // the head cannot be sent
    detachOnDisconnect();
    observe();
    done();
    return false;
  }
  uint8_t enc = compressed ? meta::EncZstd : meta::EncIdentity;
  send(meta::FrameType::kResponse,
       meta::EncodeResponse({head_.status, enc, -1}, head_.headers, {}));
  rec_.Status = head_.status;
  rec_.MsUpstrm = msSince(start_);
  fw_.enc = enc;
  phase_ = Phase::kStream;
  if (enc == meta::EncZstd) {
    auto r = downlink::Compressor::New(&fw_);
    if (!r) {
      rec_.Status = 500;
      fail("compressor: " + r.error().Text());
      observe();
      return false;
    }
    compressor_ = std::move(*r);
  }
  return true;
}

void Conversation::finishStream() {
  if (base::OptError err = entry_->Err()) {
    // The zstd stream stays open: a closed one would pass a cut body off as
    // whole.
    rec_.Status = 502;
    fail("upstream: " + err->Text());
    return observe();
  }
  if (compressor_) {
    if (auto st = compressor_->Close(); !st) {
      // A zstd stream without its end is a cut body: no FrameEnd.
      detachOnDisconnect();
      observe();
      return close();
    }
  }
  send(meta::FrameType::kEnd, {});
  rec_.DownRaw = sent_;
  rec_.DownWire = fw_.framed;
  rec_.Status = 200;
  observe();
  close();
}

base::IoResult Conversation::frameWriter::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  auto rec = meta::EncodeResponse({0, enc, int64_t(p.size())}, {}, {});
  auto head = meta::FrameHead(meta::FrameType::kResponse, uint32_t(rec.size() + p.size()));
  if (!transport::SendFrame(*conv_.st_, {head, rec, p})) conv_.blocked_ = true;
  framed += int64_t(p.size());
  if (conv_.metrics_) conv_.metrics_->downWire->Increment(double(p.size()));
  return {p.size(), {}};
}

void Conversation::send(meta::FrameType t, std::span<const uint8_t> payload) {
  auto head = meta::FrameHead(t, uint32_t(payload.size()));
  if (!transport::SendFrame(*st_, {head, payload})) blocked_ = true;
}

void Conversation::fail(std::string_view text) {
  send(meta::FrameType::kError, base::AsBytes(text));
  close();
}

void Conversation::close() {
  if (phase_ == Phase::kClosing || phase_ == Phase::kDone) return;
  if (left_) return done();  // the stream is over: no OnClosed comes
  phase_ = Phase::kClosing;
  unwatch();
  timer_.Stop();
  peer_.reset();
  st_->Close();
}

void Conversation::observe() {
  if (observed_) return;
  observed_ = true;
  rec_.MsTotal = msSince(start_);
  if (server_.metrics) server_.metrics->Request(rec_);
  server_.col->Observe(std::move(rec_));
}

void Conversation::detachOnDisconnect() {
  if (!entry_ || entry_->IsComplete()) return;
  // Said once the files are where a restart finds them.
  (void)server_.spool->Detach(entry_, [e = entry_](base::Status st) {
    if (!st) return Logf("detach err: {}", st.error().Text());
    Logf("客户端断开，条目转入幂等区 key={} written={}", shortKey(e->GetKey()), e->Written());
  });
}

void Conversation::done() {
  phase_ = Phase::kDone;
  unwatch();
  if (entry_) entry_->ReaderDone();
  timer_.Stop();
  peer_.reset();
  st_.reset();
  self_.reset();
}

void Conversation::unwatch() {
  if (watch_ && entry_) entry_->Unwatch(watch_);
  watch_ = 0;
}

}  // namespace relay
