// The conversations on QUIC streams: the client's blocking QuicConn, whose
// threads meet the endpoint's thread under its mutex, and the server's
// event-driven QuicLoopStream, which lives on its endpoint's loop; and the
// hand-over of a new server stream to its loop.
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
      : ConnImpl("quic"), endpoint_(std::move(ep)), connection_(std::move(qc)), stream_(std::move(s)) {}

  ~QuicConn() override {
    base::MutexLock lk(connection_->Mu());
    if (connection_->Dead()) return;
    if (!stream_->fin_queued) stream_->fin_queued = true;
    // Nobody reads any more. The server ends only its own side: stopping
    // the client's would read as an abort after a complete answer. A
    // client that walks away stops the server's sending.
    if (endpoint_->server)
      stream_->discard = true;
    else if (!stream_->fin && !stream_->rerr)
      stream_->stop_read = true;
    stream_->credit += stream_->rq_bytes;
    stream_->rq.clear();
    stream_->rq_off = 0;
    stream_->rq_bytes = 0;
    connection_->Sendable(stream_);
    connection_->Poke(stream_);
    endpoint_->Wake();
  }


  size_t PendingSendBytes() const override {
    base::MutexLock lk(connection_->Mu());
    return size_t(stream_->end - stream_->acked);
  }

 protected:
  base::Result<base::Bytes> recv() override { return readFrame(*this); }

  base::Status send(std::span<const uint8_t> p) override {
    base::MutexLock lk(connection_->Mu());
    QStream* s = stream_.get();
    size_t off = 0;
    bool queued_any = false;
    while (off < p.size()) {
      if (s->werr) return base::Fail(*s->werr);
      if (s->fin_queued) return base::Fail("transport: send on closed stream", base::ErrKind::kClosed);
      uint64_t q = s->end - s->acked;
      if (q >= s->high_water) {
        if (queued_any) connection_->Sendable(stream_);
        endpoint_->Wake();
        s->write_waiting = true;
        s->cv.Wait(connection_->Mu());
        s->write_waiting = false;
        continue;
      }
      size_t n = std::min<size_t>(p.size() - off, s->high_water - q);
      Buf* tail = s->sq.empty() ? nullptr : &s->sq.back();
      if (tail && tail->cap - tail->len >= n) {
        std::memcpy(tail->data.get() + tail->len, p.data() + off, n);
        tail->len += n;
      } else if (n <= kSmallCopy) {
        Buf b = Buf::Make(kChunk);
        std::memcpy(b.data.get(), p.data() + off, n);
        b.len = n;
        s->sq.push_back(std::move(b));
      } else {
        // Large pieces are copied without holding up the loop.
        lk.Unlock();
        Buf b = Buf::Make(n);
        std::memcpy(b.data.get(), p.data() + off, n);
        b.len = n;
        lk.Lock();
        if (s->werr) return base::Fail(*s->werr);
        s->sq.push_back(std::move(b));
      }
      s->end += n;
      off += n;
      queued_any = true;
      connection_->Sendable(stream_);
    }
    lk.Unlock();
    endpoint_->Wake();
    return {};
  }

  base::Status closeFn() override {
    base::MutexLock lk(connection_->Mu());
    if (stream_->fin_queued || connection_->Dead()) return {};
    stream_->fin_queued = true;
    connection_->Sendable(stream_);
    endpoint_->Wake();
    return {};
  }

 private:
  base::IoResult Read(std::span<uint8_t> p) override {
    base::MutexLock lk(connection_->Mu());
    QStream* s = stream_.get();
    for (;;) {
      if (s->rq_bytes > 0) {
        size_t got = 0;
        while (got < p.size() && s->rq_bytes > 0) {
          Buf& b = s->rq.front();
          size_t k = std::min(p.size() - got, b.len - s->rq_off);
          std::memcpy(p.data() + got, b.data.get() + s->rq_off, k);
          got += k;
          s->rq_off += k;
          s->rq_bytes -= k;
          if (s->rq_off == b.len) {
            s->rq.pop_front();
            s->rq_off = 0;
          }
        }
        s->credit += got;
        if (s->credit >= kCreditBatch && !connection_->Dead()) {
          connection_->Poke(stream_);
          endpoint_->Wake();
        }
        return {got, {}};
      }
      if (s->rerr) return {0, *s->rerr};
      if (s->fin) return {0, base::Eof()};
      if (p.empty()) return {0, {}};
      if (s->credit > 0 && !connection_->Dead()) {
        connection_->Poke(stream_);
        endpoint_->Wake();
      }
      s->target = p.data();
      s->target_len = p.size();
      s->target_got = 0;
      s->read_waiting = true;
      while (!(s->target_got > 0 || s->rq_bytes > 0 || s->fin || s->rerr)) s->cv.Wait(connection_->Mu());
      s->read_waiting = false;
      s->target = nullptr;
      size_t got = s->target_got;
      s->target_got = 0;
      if (got > 0) return {got, {}};
    }
  }

  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<QStream> stream_;
};

}  // namespace

// The server's side of one stream in loop mode, used on its loop only, as
// its endpoint and connection are: nothing here locks. What the endpoint
// changes reaches Run through the link, after the endpoint's round.
class QuicLoopStream final : public Stream {
 public:
  QuicLoopStream(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConnection> qc,
                 std::shared_ptr<QStream> s)
      : endpoint_(std::move(ep)), connection_(std::move(qc)), stream_(std::move(s)), link_(stream_->link) {
    frames_.SetAccount(connection_->Account());
  }

  ~QuicLoopStream() override {
    connection_->OnLoop();
    if (started_) link_->owner = nullptr;
    stream_->link.reset();
    if (connection_->Dead()) return;
    // As a blocking conversation that goes: our side ends, and what the
    // peer still sends is credited and dropped; a client that walks away
    // also stops the server's sending.
    stream_->fin_queued = true;
    stream_->discard = true;
    if (!endpoint_->server && !stream_->fin && !stream_->rerr) stream_->stop_read = true;
    stream_->loop_reading = false;
    releaseLocked();
    connection_->Sendable(stream_);
    connection_->Poke(stream_);
    endpoint_->Wake();
  }

  const Kind& kind() const override {
    static const Kind k = "quic";
    return k;
  }

  void Start(Events* ev) override {
    if (started_) return;
    started_ = true;
    events_ = ev;
    link_->owner = this;
    link_->Notify();  // what arrived before, or a failure
  }

  void SetReading(bool on) override {
    if (reading_ == on) return;
    reading_ = on;
    if (!finished_ && !closing_) stream_->loop_reading = on;
    if (on && started_) link_->Notify();  // bytes taken already wait in pending_
  }

  bool Send(std::span<const std::span<const uint8_t>> parts) override {
    connection_->OnLoop();
    if (closing_ || finished_) return false;
    size_t total = 0;
    for (auto& p : parts) total += p.size();
    Buf big;
    if (total > kSmallCopy) {
      big = Buf::Make(total);
      big.charge = mem::Charge::Forced(connection_->Account(), int64_t(total), mem::Use::kAnswer);
      append(big, parts);
    }
    QStream* s = stream_.get();
    if (s->werr || connection_->Dead()) return false;  // the endpoint has told Run
    if (total > 0) {
      if (big.data) {
        s->sq.push_back(std::move(big));
      } else {
        if (s->sq.empty() || s->sq.back().cap - s->sq.back().len < total) {
          // A stream that only ever sends small frames keeps a small buffer.
          size_t cap = s->sq.empty() ? kFirstSmall : kChunk;
          s->sq.push_back(Buf::Make(std::max(cap, total)));
          s->sq.back().charge =
              mem::Charge::Forced(connection_->Account(), int64_t(s->sq.back().cap), mem::Use::kAnswer);
        }
        append(s->sq.back(), parts);
      }
      s->end += total;
      connection_->Sendable(stream_);
    }
    bool ok = s->end - s->acked < s->high_water;
    if (!ok) {
      s->write_waiting = true;
      want_writable_ = true;
    }
    if (total > 0) endpoint_->Wake();
    return ok;
  }

  size_t Queued() const override {
    return size_t(stream_->end - stream_->acked);
  }
  std::shared_ptr<mem::Account> Mem() const override { return connection_->Account(); }
  std::vector<base::ByteVec> PeerCertificates() const override {
    return connection_->PeerCertificates();
  }
  bool Receiving() const override { return frames_.Inside() || !pending_.empty(); }
  uint64_t Received() const override { return received_; }

  void Close() override {
    connection_->OnLoop();
    if (closing_ || finished_) return;
    closing_ = true;
    dropInput();
    stream_->discard = true;
    stream_->loop_reading = false;
    releaseLocked();
    if (!connection_->Dead()) {
      stream_->fin_queued = true;
      connection_->Sendable(stream_);
      connection_->Poke(stream_);
    }
    endpoint_->Wake();
    if (started_) link_->Notify();  // it may have ended already
  }

  // The link's task: delivers what changed since the last run.
  void Run() {
    connection_->OnLoop();
    if (!started_ || finished_) return;
    bool fin = false, close_done = false, wake = false;
    base::OptError rerr, werr;
    {
      QStream* s = stream_.get();
      if (reading_ && !closing_ && !ended_ && s->rq_bytes > 0 && pending_.empty()) {
        // Taken whole: the credit goes back at once, the frames are cut
        // out here. Not while earlier bytes wait for the memory budget:
        // then the peer's window stays shut.
        received_ += s->rq_bytes;
        size_t off = s->rq_off;
        for (auto& b : s->rq) {
          pending_.push_back({std::move(b), off});
          off = 0;
        }
        s->rq.clear();
        s->rq_off = 0;
        s->credit += s->rq_bytes;
        s->rq_bytes = 0;
        if (!connection_->Dead()) {
          connection_->Poke(stream_);
          wake = true;
        }
      }
      fin = s->fin && s->rq_bytes == 0;
      rerr = s->rerr;
      werr = s->werr;
      close_done = closing_ && s->fin_sent && s->acked == s->end && (s->fin_acked || s->gone);
    }
    if (wake) endpoint_->Wake();
    if (!deliver()) return;
    // What waited behind the bytes just cut is taken at the next run.
    if (reading_ && !closing_ && !ended_ && pending_.empty() && stream_->rq_bytes > 0) link_->Notify();
    if (close_done) return finish({});
    if (werr) return finish(base::Fail(*werr));
    if (reading_ && !closing_ && !ended_ && pending_.empty() && (fin || rerr)) {
      ended_ = true;
      base::Error why = !fin ? *rerr : frames_.Inside() ? base::UnexpectedEof() : base::Eof();
      dropInput();
      if (!callOut([&] { events_->OnEnd(why); }) || finished_) return;
    }
    if (want_writable_ && !closing_) {
      if (stream_->end - stream_->acked > stream_->high_water / 4) return;
      stream_->write_waiting = false;
      want_writable_ = false;
      callOut([&] { events_->OnWritable(); });
    }
  }

 private:
  struct Piece {
    Buf buf;
    size_t off = 0;
  };

  static void append(Buf& b, std::span<const std::span<const uint8_t>> parts) {
    for (auto& p : parts) {
      if (p.empty()) continue;
      std::memcpy(b.data.get() + b.len, p.data(), p.size());
      b.len += p.size();
    }
  }

  // Unread bytes count as read: the peer gets their credit.
  void releaseLocked() {
    QStream* s = stream_.get();
    s->credit += s->rq_bytes;
    s->rq.clear();
    s->rq_off = 0;
    s->rq_bytes = 0;
  }

  // Cuts whole frames out of pending_ and hands them over while reading is
  // on. False when the stream ended or is gone.
  bool deliver() {
    while (reading_ && !closing_ && !ended_ && !finished_ && !pending_.empty()) {
      Piece& pc = pending_.front();
      if (pc.off == pc.buf.len) {
        pending_.pop_front();
        continue;
      }
      size_t used = 0;
      FrameAssembler::Step step =
          frames_.Feed(std::span<const uint8_t>(pc.buf.data.get() + pc.off, pc.buf.len - pc.off), used);
      pc.off += used;
      if (step == FrameAssembler::Step::kMore) continue;
      if (step == FrameAssembler::Step::kTooLarge) {
        abort(frames_.Announced());
        return false;
      }
      if (step == FrameAssembler::Step::kBlocked) {
        waitMem();
        return true;
      }
      if (step == FrameAssembler::Step::kOverBudget) {
        ended_ = true;
        base::Error why = OverBudget(frames_.Announced());
        dropInput();
        if (!callOut([&] { events_->OnEnd(why); })) return false;
        return !finished_;
      }
      if (!callOut([&] { events_->OnFrame(frames_.TakeFrame()); })) return false;
    }
    return !finished_;
  }

  void dropInput() {
    pending_.clear();
    frames_.Reset();
  }

  void waitMem() {
    if (mem_waiting_) return;
    mem_waiting_ = true;
    connection_->Account()->WhenFree([l = std::weak_ptr<LoopLink>(link_)] {
      auto link = l.lock();
      if (!link || !link->owner) return;
      link->owner->mem_waiting_ = false;
      link->Notify();
    });
  }

  // A frame over the limit: reading stops after its prefix and our side
  // ends with a FIN, as TLS over TCP closes; a reset would read as an abort.
  void abort(uint32_t len) {
    connection_->OnLoop();
    closing_ = true;
    if (!connection_->Dead()) {
      stream_->fin_queued = true;
      connection_->Sendable(stream_);
      endpoint_->Wake();
    }
    finish(base::Fail(fmt::format("transport: frame too large: {}", len)));
  }

  // OnClosed, once. What the peer sends from now on is credited and
  // dropped.
  void finish(base::Status how) {
    finished_ = true;
    dropInput();
    stream_->discard = true;
    stream_->loop_reading = false;
    releaseLocked();
    connection_->OnLoop();
    if (!connection_->Dead() && stream_->credit > 0) {
      connection_->Poke(stream_);
      endpoint_->Wake();
    }
    Events* ev = std::exchange(events_, nullptr);
    callOut([&] { ev->OnClosed(std::move(how)); });
  }

  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<QStream> stream_;
  std::shared_ptr<LoopLink> link_;

  Events* events_ = nullptr;
  bool started_ = false, reading_ = true, closing_ = false, ended_ = false, finished_ = false;
  bool want_writable_ = false;  // Send said false: OnWritable at the low-water mark
  bool mem_waiting_ = false;    // the frame's buffer waits for the memory budget
  CallOut callOut;  // marks a call out that destroyed this

  // Receiving: bytes taken from the endpoint, then the prefix and payload.
  std::deque<Piece> pending_;
  FrameAssembler frames_;
  uint64_t received_ = 0;
};

void LoopLink::Notify() {
  if (posted) return;
  posted = true;
  endpoint->linkSoon(shared_from_this());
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
  if (!ep->lp) return;  // only a server's endpoints, each on its loop, take streams
  s->link = std::make_shared<LoopLink>(ep);
  s->loop_reading = true;
  auto ls = std::make_unique<QuicLoopStream>(ep->shared_from_this(), qc->shared_from_this(), std::move(s));
  ep->AddHandover(std::move(ls));  // once the round is over
}

std::unique_ptr<Stream> NewQuicLoopStream(std::shared_ptr<QuicEndpoint> ep,
                                          std::shared_ptr<QuicConnection> qc,
                                          std::shared_ptr<QStream> s) {
  s->link = std::make_shared<LoopLink>(ep.get());
  s->loop_reading = true;
  return std::make_unique<QuicLoopStream>(std::move(ep), std::move(qc), std::move(s));
}

std::unique_ptr<ConnImpl> NewQuicConn(std::shared_ptr<QuicEndpoint> ep,
                                      std::shared_ptr<QuicConnection> qc,
                                      std::shared_ptr<QStream> s) {
  return std::make_unique<QuicConn>(std::move(ep), std::move(qc), std::move(s));
}

}  // namespace transport::quic
