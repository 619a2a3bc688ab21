// The conversations on QUIC streams: the blocking QuicConn, whose threads
// meet the endpoint's loop under its mutex, and in loop mode the
// event-driven QuicLoopStream, which lives on its endpoint's loop; and the
// hand-over of a new stream to either.
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "internal/transport/assembler.h"
#include "internal/transport/quic_connection.h"

namespace transport::quic {
namespace {

constexpr size_t kSmallCopy = 16 << 10;
constexpr size_t kCreditBatch = 16 << 10;
constexpr size_t kFirstSmall = 4 << 10;

// A conversation on one stream, server or client side.
class QuicConn final : public ConnImpl, private base::Reader {
 public:
  QuicConn(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConnection> qc, std::shared_ptr<QStream> s)
      : ConnImpl("quic"), ep_(std::move(ep)), qc_(std::move(qc)), s_(std::move(s)) {}

  ~QuicConn() override {
    base::MutexLock lk(qc_->Mu());
    if (qc_->Dead()) return;
    if (!s_->fin_queued) s_->fin_queued = true;
    // Nobody reads any more. The server ends only its own side: stopping
    // the client's would read as an abort after a complete answer. A
    // client that walks away stops the server's sending.
    if (ep_->server)
      s_->discard = true;
    else if (!s_->fin && !s_->rerr)
      s_->stop_read = true;
    s_->credit += s_->rq_bytes;
    s_->rq.clear();
    s_->rq_off = 0;
    s_->rq_bytes = 0;
    qc_->Sendable(s_);
    qc_->Poke(s_);
    ep_->Wake();
  }

  bool Gone() const override { return qc_->Dead(); }

  size_t PendingSendBytes() const override {
    base::MutexLock lk(qc_->Mu());
    return size_t(s_->end - s_->acked);
  }

 protected:
  base::Result<base::Bytes> recv() override { return readFrame(*this); }

  base::Status send(std::span<const uint8_t> p) override {
    base::MutexLock lk(qc_->Mu());
    QStream* s = s_.get();
    size_t off = 0;
    bool queued_any = false;
    while (off < p.size()) {
      if (s->werr) return base::Fail(*s->werr);
      if (s->fin_queued) return base::Fail("transport: send on closed stream", base::ErrKind::kClosed);
      uint64_t q = s->end - s->acked;
      if (q >= s->high_water) {
        if (queued_any) qc_->Sendable(s_);
        ep_->Wake();
        s->write_waiting = true;
        s->cv.Wait(qc_->Mu());
        s->write_waiting = false;
        continue;
      }
      size_t n = std::min<size_t>(p.size() - off, s->high_water - q);
      Buf* tail = s->sq.empty() ? nullptr : &s->sq.back();
      if (tail && tail->cap - tail->len >= n) {
        std::memcpy(tail->p.get() + tail->len, p.data() + off, n);
        tail->len += n;
      } else if (n <= kSmallCopy) {
        Buf b = Buf::Make(kChunk);
        std::memcpy(b.p.get(), p.data() + off, n);
        b.len = n;
        s->sq.push_back(std::move(b));
      } else {
        // Large pieces are copied without holding up the loop.
        lk.Unlock();
        Buf b = Buf::Make(n);
        std::memcpy(b.p.get(), p.data() + off, n);
        b.len = n;
        lk.Lock();
        if (s->werr) return base::Fail(*s->werr);
        s->sq.push_back(std::move(b));
      }
      s->end += n;
      off += n;
      queued_any = true;
      qc_->Sendable(s_);
    }
    lk.Unlock();
    ep_->Wake();
    return {};
  }

  base::Status closeFn() override {
    base::MutexLock lk(qc_->Mu());
    if (s_->fin_queued || qc_->Dead()) return {};
    s_->fin_queued = true;
    qc_->Sendable(s_);
    ep_->Wake();
    return {};
  }

 private:
  base::IoResult Read(std::span<uint8_t> p) override {
    base::MutexLock lk(qc_->Mu());
    QStream* s = s_.get();
    for (;;) {
      if (s->rq_bytes > 0) {
        size_t got = 0;
        while (got < p.size() && s->rq_bytes > 0) {
          Buf& b = s->rq.front();
          size_t k = std::min(p.size() - got, b.len - s->rq_off);
          std::memcpy(p.data() + got, b.p.get() + s->rq_off, k);
          got += k;
          s->rq_off += k;
          s->rq_bytes -= k;
          if (s->rq_off == b.len) {
            s->rq.pop_front();
            s->rq_off = 0;
          }
        }
        s->credit += got;
        if (s->credit >= kCreditBatch && !qc_->Dead()) {
          qc_->Poke(s_);
          ep_->Wake();
        }
        return {got, {}};
      }
      if (s->rerr) return {0, *s->rerr};
      if (s->fin) return {0, base::Eof()};
      if (p.empty()) return {0, {}};
      if (s->credit > 0 && !qc_->Dead()) {
        qc_->Poke(s_);
        ep_->Wake();
      }
      s->target = p.data();
      s->target_len = p.size();
      s->target_got = 0;
      s->read_waiting = true;
      while (!(s->target_got > 0 || s->rq_bytes > 0 || s->fin || s->rerr)) s->cv.Wait(qc_->Mu());
      s->read_waiting = false;
      s->target = nullptr;
      size_t got = s->target_got;
      s->target_got = 0;
      if (got > 0) return {got, {}};
    }
  }

  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QuicConnection> qc_;
  std::shared_ptr<QStream> s_;
};

}  // namespace

// The server's side of one stream in loop mode, used on its loop only, as
// its endpoint and connection are: nothing here locks. What the endpoint
// changes reaches Run through the link, after the endpoint's round.
class QuicLoopStream final : public Stream {
 public:
  QuicLoopStream(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConnection> qc,
                 std::shared_ptr<QStream> s)
      : ep_(std::move(ep)), qc_(std::move(qc)), s_(std::move(s)), link_(s_->link) {
    in_.SetAccount(qc_->Account());
  }

  ~QuicLoopStream() override {
    qc_->OnLoop();
    if (started_) link_->owner = nullptr;
    s_->link.reset();
    if (qc_->Dead()) return;
    // As a blocking conversation that goes: our side ends, and what the
    // peer still sends is credited and dropped.
    s_->fin_queued = true;
    s_->discard = true;
    s_->loop_reading = false;
    releaseLocked();
    qc_->Sendable(s_);
    qc_->Poke(s_);
    ep_->Wake();
  }

  const Kind& kind() const override {
    static const Kind k = "quic";
    return k;
  }

  void Start(Events* ev) override {
    if (started_) return;
    started_ = true;
    ev_ = ev;
    link_->owner = this;
    link_->Notify();  // what arrived before, or a failure
  }

  void SetReading(bool on) override {
    if (reading_ == on) return;
    reading_ = on;
    if (!finished_ && !closing_) s_->loop_reading = on;
    if (on && started_) link_->Notify();  // bytes taken already wait in pend_
  }

  bool Send(std::span<const std::span<const uint8_t>> parts) override {
    qc_->OnLoop();
    if (closing_ || finished_) return false;
    size_t total = 0;
    for (auto& p : parts) total += p.size();
    Buf big;
    if (total > kSmallCopy) {
      big = Buf::Make(total);
      big.charge = mem::Charge::Forced(qc_->Account(), int64_t(total), mem::Use::kAnswer);
      append(big, parts);
    }
    QStream* s = s_.get();
    if (s->werr || qc_->Dead()) return false;  // the endpoint has told Run
    if (total > 0) {
      if (big.p) {
        s->sq.push_back(std::move(big));
      } else {
        if (s->sq.empty() || s->sq.back().cap - s->sq.back().len < total) {
          // A stream that only ever sends small frames keeps a small buffer.
          size_t cap = s->sq.empty() ? kFirstSmall : kChunk;
          s->sq.push_back(Buf::Make(std::max(cap, total)));
          s->sq.back().charge =
              mem::Charge::Forced(qc_->Account(), int64_t(s->sq.back().cap), mem::Use::kAnswer);
        }
        append(s->sq.back(), parts);
      }
      s->end += total;
      qc_->Sendable(s_);
    }
    bool ok = s->end - s->acked < s->high_water;
    if (!ok) {
      s->write_waiting = true;
      want_writable_ = true;
    }
    if (total > 0) ep_->Wake();
    return ok;
  }

  size_t Queued() const override {
    return size_t(s_->end - s_->acked);
  }
  std::shared_ptr<mem::Account> Mem() const override { return qc_->Account(); }
  bool Receiving() const override { return in_.Inside() || !pend_.empty(); }
  uint64_t Received() const override { return received_; }

  void Close() override {
    qc_->OnLoop();
    if (closing_ || finished_) return;
    closing_ = true;
    dropInput();
    s_->discard = true;
    s_->loop_reading = false;
    releaseLocked();
    if (!qc_->Dead()) {
      s_->fin_queued = true;
      qc_->Sendable(s_);
      qc_->Poke(s_);
    }
    ep_->Wake();
    if (started_) link_->Notify();  // it may have ended already
  }

  // The link's task: delivers what changed since the last run.
  void Run() {
    qc_->OnLoop();
    if (!started_ || finished_) return;
    bool fin = false, close_done = false, wake = false;
    base::OptError rerr, werr;
    {
      QStream* s = s_.get();
      if (reading_ && !closing_ && !ended_ && s->rq_bytes > 0 && pend_.empty()) {
        // Taken whole: the credit goes back at once, the frames are cut
        // out here. Not while earlier bytes wait for the memory budget:
        // then the peer's window stays shut.
        received_ += s->rq_bytes;
        size_t off = s->rq_off;
        for (auto& b : s->rq) {
          pend_.push_back({std::move(b), off});
          off = 0;
        }
        s->rq.clear();
        s->rq_off = 0;
        s->credit += s->rq_bytes;
        s->rq_bytes = 0;
        if (!qc_->Dead()) {
          qc_->Poke(s_);
          wake = true;
        }
      }
      fin = s->fin && s->rq_bytes == 0;
      rerr = s->rerr;
      werr = s->werr;
      close_done = closing_ && s->fin_sent && s->acked == s->end && (s->fin_acked || s->gone);
    }
    if (wake) ep_->Wake();
    if (!deliver()) return;
    // What waited behind the bytes just cut is taken at the next run.
    if (reading_ && !closing_ && !ended_ && pend_.empty() && s_->rq_bytes > 0) link_->Notify();
    if (close_done) return finish({});
    if (werr) return finish(base::Fail(*werr));
    if (reading_ && !closing_ && !ended_ && pend_.empty() && (fin || rerr)) {
      ended_ = true;
      base::Error why = !fin ? *rerr : in_.Inside() ? base::UnexpectedEof() : base::Eof();
      dropInput();
      if (!callOut([&] { ev_->OnEnd(why); }) || finished_) return;
    }
    if (want_writable_ && !closing_) {
      if (s_->end - s_->acked > s_->high_water / 4) return;
      s_->write_waiting = false;
      want_writable_ = false;
      callOut([&] { ev_->OnWritable(); });
    }
  }

 private:
  struct Piece {
    Buf b;
    size_t off = 0;
  };

  static void append(Buf& b, std::span<const std::span<const uint8_t>> parts) {
    for (auto& p : parts) {
      if (p.empty()) continue;
      std::memcpy(b.p.get() + b.len, p.data(), p.size());
      b.len += p.size();
    }
  }

  // Unread bytes count as read: the peer gets their credit.
  void releaseLocked() {
    QStream* s = s_.get();
    s->credit += s->rq_bytes;
    s->rq.clear();
    s->rq_off = 0;
    s->rq_bytes = 0;
  }

  // Cuts whole frames out of pend_ and hands them over while reading is
  // on. False when the stream ended or is gone.
  bool deliver() {
    while (reading_ && !closing_ && !ended_ && !finished_ && !pend_.empty()) {
      Piece& pc = pend_.front();
      if (pc.off == pc.b.len) {
        pend_.pop_front();
        continue;
      }
      size_t used = 0;
      FrameAssembler::Step step =
          in_.Feed(std::span<const uint8_t>(pc.b.p.get() + pc.off, pc.b.len - pc.off), used);
      pc.off += used;
      if (step == FrameAssembler::Step::kMore) continue;
      if (step == FrameAssembler::Step::kTooLarge) {
        abort(in_.Announced());
        return false;
      }
      if (step == FrameAssembler::Step::kBlocked) {
        waitMem();
        return true;
      }
      if (step == FrameAssembler::Step::kOverBudget) {
        ended_ = true;
        base::Error why = OverBudget(in_.Announced());
        dropInput();
        if (!callOut([&] { ev_->OnEnd(why); })) return false;
        return !finished_;
      }
      if (!callOut([&] { ev_->OnFrame(in_.TakeFrame()); })) return false;
    }
    return !finished_;
  }

  void dropInput() {
    pend_.clear();
    in_.Reset();
  }

  void waitMem() {
    if (mem_waiting_) return;
    mem_waiting_ = true;
    qc_->Account()->WhenFree([l = std::weak_ptr<LoopLink>(link_)] {
      auto link = l.lock();
      if (!link || !link->owner) return;
      link->owner->mem_waiting_ = false;
      link->Notify();
    });
  }

  // A frame over the limit: reading stops after its prefix and our side
  // ends with a FIN, as TLS over TCP closes; a reset would read as an abort.
  void abort(uint32_t len) {
    qc_->OnLoop();
    closing_ = true;
    if (!qc_->Dead()) {
      s_->fin_queued = true;
      qc_->Sendable(s_);
      ep_->Wake();
    }
    finish(base::Fail(fmt::format("transport: frame too large: {}", len)));
  }

  // OnClosed, once. What the peer sends from now on is credited and
  // dropped.
  void finish(base::Status how) {
    finished_ = true;
    dropInput();
    s_->discard = true;
    s_->loop_reading = false;
    releaseLocked();
    qc_->OnLoop();
    if (!qc_->Dead() && s_->credit > 0) {
      qc_->Poke(s_);
      ep_->Wake();
    }
    Events* ev = std::exchange(ev_, nullptr);
    callOut([&] { ev->OnClosed(std::move(how)); });
  }

  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QuicConnection> qc_;
  std::shared_ptr<QStream> s_;
  std::shared_ptr<LoopLink> link_;

  Events* ev_ = nullptr;
  bool started_ = false, reading_ = true, closing_ = false, ended_ = false, finished_ = false;
  bool want_writable_ = false;  // Send said false: OnWritable at the low-water mark
  bool mem_waiting_ = false;    // the frame's buffer waits for the memory budget
  CallOut callOut;  // marks a call out that destroyed this

  // Receiving: bytes taken from the endpoint, then the prefix and payload.
  std::deque<Piece> pend_;
  FrameAssembler in_;
  uint64_t received_ = 0;
};

void LoopLink::Notify() {
  if (posted) return;
  posted = true;
  ep->linkSoon(shared_from_this());
}

void QuicEndpoint::drainLinks() {
  auto ls = std::move(links);
  links.clear();
  for (auto& l : ls) {
    l->posted = false;
    if (l->owner) l->owner->Run();
  }
}

void HandOver(QuicConnection* qc, std::shared_ptr<QStream> s) {
  QuicEndpoint* ep = qc->Endpoint();
  if (ep->lp) {
    s->link = std::make_shared<LoopLink>(ep);
    s->loop_reading = true;
    auto ls = std::make_unique<QuicLoopStream>(ep->shared_from_this(), qc->shared_from_this(), std::move(s));
    ep->AddHandover(std::move(ls));  // once the round is over
    return;
  }
  ep->q->Put("quic", std::make_unique<QuicConn>(ep->shared_from_this(), qc->shared_from_this(), std::move(s)));
}

std::unique_ptr<ConnImpl> NewQuicConn(std::shared_ptr<QuicEndpoint> ep,
                                      std::shared_ptr<QuicConnection> qc,
                                      std::shared_ptr<QStream> s) {
  return std::make_unique<QuicConn>(std::move(ep), std::move(qc), std::move(s));
}

}  // namespace transport::quic
