// A tunnel server on event loops for tests and benchmarks that drive its
// conversations from plain threads: every stream the listener hands over
// waits in arrival order for NextFor, which returns it as a blocking
// transport::Conn whose calls run on the stream's loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <latch>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/loop/loop.h"
#include "internal/transport/stream.h"
#include "internal/transport/tcp_loop.h"
#include "internal/transport/tunnel.h"

namespace transport_test {

// One conversation taken from a LoopServer.
struct Accept {
  transport::Kind kind;
  std::unique_ptr<transport::Conn> conn;
};

namespace loop_server_detail {

// Runs fn on l and waits for it; false when the loop has stopped.
template <class F>
bool RunOn(loop::Loop& l, F&& fn) {
  std::latch done(1);
  if (!l.Post([&] {
        fn();
        done.count_down();
      }))
    return false;
  done.wait();
  return true;
}

class Registry;

// One handed-over stream and what its events left for the blocking side.
class Box final : public transport::Stream::Events {
 public:
  // Frames buffered past this stop reading until Recv takes them, so that
  // an unread conversation pushes back on its peer as a blocking one did.
  static constexpr size_t kPauseAt = 4 << 20;

  Box(Registry* reg, loop::Loop& l, std::unique_ptr<transport::Stream> s, size_t highWater)
      : reg(reg), lp(l), high_water(highWater), s_(std::move(s)) {}

  void OnFrame(base::Bytes payload) override {
    base::MutexLock lk(mu);
    buffered += payload.size();
    frames.push_back(std::move(payload));
    if (buffered >= kPauseAt && !paused) {
      paused = true;
      s_->SetReading(false);
    }
    cv.SignalAll();
  }
  void OnEnd(base::Error why) override {
    base::MutexLock lk(mu);
    end = std::move(why);
    cv.SignalAll();
  }
  void OnWritable() override {
    base::MutexLock lk(mu);
    writable = true;
    cv.SignalAll();
  }
  void OnClosed(base::Status how) override;

  // Loop only.
  transport::Stream* stream() { return s_.get(); }
  void Start() { s_->Start(this); }
  // The server stops: the stream goes without a close.
  void Drop() {
    s_.reset();
    base::MutexLock lk(mu);
    if (!closed) closed = base::Status(base::Fail("transport: server stopped"));
    cv.SignalAll();
  }

  // Constant after construction.
  Registry* const reg;
  loop::Loop& lp;
  const size_t high_water;

  base::Mutex mu;
  base::CondVar cv;
  std::deque<base::Bytes> frames GUARDED_BY(mu);
  size_t buffered GUARDED_BY(mu) = 0;
  bool paused GUARDED_BY(mu) = false;
  base::OptError end GUARDED_BY(mu);               // OnEnd's reason
  std::optional<base::Status> closed GUARDED_BY(mu);  // OnClosed's outcome
  bool writable GUARDED_BY(mu) = true;

 private:
  std::unique_ptr<transport::Stream> s_;  // loop only
};

// The streams that are still open, so that the server can end them on
// their loops when it stops.
class Registry {
 public:
  void Add(std::shared_ptr<Box> b) {
    base::MutexLock lk(mu_);
    open_.emplace(b.get(), std::move(b));
  }
  std::shared_ptr<Box> Remove(Box* b) {
    base::MutexLock lk(mu_);
    auto it = open_.find(b);
    if (it == open_.end()) return nullptr;
    auto keep = std::move(it->second);
    open_.erase(it);
    return keep;
  }
  std::vector<std::shared_ptr<Box>> TakeAll() {
    base::MutexLock lk(mu_);
    std::vector<std::shared_ptr<Box>> all;
    for (auto& [_, b] : open_) all.push_back(std::move(b));
    open_.clear();
    return all;
  }

 private:
  base::Mutex mu_;
  std::unordered_map<Box*, std::shared_ptr<Box>> open_ GUARDED_BY(mu_);
};

inline void Box::OnClosed(base::Status how) {
  auto self = reg->Remove(this);  // keeps this alive to the end of the call
  s_.reset();
  base::MutexLock lk(mu);
  closed = std::move(how);
  writable = true;
  cv.SignalAll();
}

// Everything that must outlive the conversations taken from the server:
// the loops, the listener and the streams not yet taken.
class Core {
 public:
  explicit Core(size_t loops) : group(loops) {}

  // Ends the listener, the streams not taken and every open stream; the
  // loops go with the last conversation.
  void Shutdown() {
    listener.reset();
    std::deque<Accept> untaken;
    {
      base::MutexLock lk(mu);
      untaken.swap(pending);
      stopped = true;
    }
    untaken.clear();
    auto open = reg.TakeAll();
    for (size_t i = 0; i < group.Size(); i++) {
      loop::Loop& l = group.At(i);
      RunOn(l, [&] {
        for (auto& b : open)
          if (&b->lp == &l) b->Drop();
      });
    }
  }

  // Destroyed after the listener, whose streams live on it.
  loop::Group group;
  std::unique_ptr<transport::Listener> listener;
  Registry reg;

  base::Mutex mu;
  base::CondVar cv;
  std::deque<Accept> pending GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
};

// The blocking face of one stream. Recv and Send may run on two threads at
// once, as the transport's own conversations allowed.
class LoopConn final : public transport::Conn {
 public:
  LoopConn(std::shared_ptr<Core> core, std::shared_ptr<Box> box, transport::Kind kind)
      : Conn(std::move(kind)), core_(std::move(core)), box_(std::move(box)) {}
  ~LoopConn() override { (void)closeFn(); }

  size_t PendingSendBytes() const override {
    size_t n = 0;
    RunOn(box_->lp, [&] {
      if (auto* s = box_->stream()) n = s->Queued();
    });
    return n;
  }

 protected:
  base::Result<base::Bytes> recv() override {
    bool resume = false;
    base::Bytes f;
    {
      base::MutexLock lk(box_->mu);
      while (box_->frames.empty() && !box_->end && !box_->closed && !closing_) box_->cv.Wait(box_->mu);
      if (box_->frames.empty()) {
        if (box_->end) return std::unexpected(*box_->end);
        if (box_->closed && !*box_->closed) return std::unexpected(box_->closed->error());
        return base::Fail("transport: use of closed connection", base::ErrKind::kClosed);
      }
      f = std::move(box_->frames.front());
      box_->frames.pop_front();
      box_->buffered -= f.size();
      if (box_->paused && box_->buffered < Box::kPauseAt / 2) {
        box_->paused = false;
        resume = true;
      }
    }
    if (resume)
      box_->lp.Post([box = box_] {
        if (auto* s = box->stream()) s->SetReading(true);
      });
    return f;
  }

  base::Status send(std::span<const uint8_t> p) override {
    while (!p.empty()) {
      {
        base::MutexLock lk(box_->mu);
        while (!box_->writable && !box_->closed) box_->cv.Wait(box_->mu);
        if (auto st = failure(); !st) return st;
      }
      // As much as keeps the queue within the high-water mark.
      size_t took = 0;
      if (!RunOn(box_->lp, [&] {
            auto* s = box_->stream();
            if (!s) return;
            size_t q = s->Queued();
            took = std::min(p.size(), q < box_->high_water ? box_->high_water - q : size_t(1));
            std::span<const uint8_t> parts[1] = {p.first(took)};
            if (!s->Send(parts)) {
              base::MutexLock lk(box_->mu);
              if (!box_->closed) box_->writable = false;
            }
          }))
        return base::Fail("transport: server stopped");
      if (took == 0) {
        base::MutexLock lk(box_->mu);
        if (auto st = failure(); !st) return st;
        return base::Fail("transport: server stopped");
      }
      p = p.subspan(took);
    }
    return {};
  }

  base::Status closeFn() override {
    {
      base::MutexLock lk(box_->mu);
      if (closing_) return {};
      closing_ = true;
      box_->cv.SignalAll();
      if (box_->closed && !*box_->closed) return std::unexpected(box_->closed->error());
    }
    box_->lp.Post([box = box_] {
      if (auto* s = box->stream()) s->Close();
    });
    return {};
  }

 private:
  base::Status failure() REQUIRES(box_->mu) {
    if (closing_) return base::Fail("transport: use of closed connection", base::ErrKind::kClosed);
    if (box_->closed) {
      if (!*box_->closed) return std::unexpected(box_->closed->error());
      return base::Fail("transport: use of closed connection", base::ErrKind::kClosed);
    }
    return {};
  }

  std::shared_ptr<Core> core_;  // keeps the loops while the conversation lasts
  std::shared_ptr<Box> box_;
  bool closing_ GUARDED_BY(box_->mu) = false;
};

}  // namespace loop_server_detail

class LoopServer {
 public:
  // Listens with s (Loops and OnStream are set here) on a group of loops.
  static base::Result<std::unique_ptr<LoopServer>> Listen(transport::Server s, size_t loops = 1) {
    using namespace loop_server_detail;
    auto core = std::make_shared<Core>(loops);
    std::weak_ptr<Core> weak = core;
    const size_t quicHW = s.StreamHighWater, tcpHW = transport::TcpLoopConfig{}.HighWater;
    s.Loops = &core->group;
    s.OnStream = [weak, quicHW, tcpHW](loop::Loop& l, std::unique_ptr<transport::Stream> st) {
      auto c = weak.lock();
      if (!c) return;
      transport::Kind kind = st->kind();
      auto box = std::make_shared<Box>(&c->reg, l, std::move(st), kind == "quic" ? quicHW : tcpHW);
      c->reg.Add(box);
      box->Start();
      auto conn = std::make_unique<LoopConn>(c, box, kind);
      base::MutexLock lk(c->mu);
      if (c->stopped) return;  // the conversation goes with the server
      c->pending.push_back(Accept{std::move(kind), std::move(conn)});
      c->cv.SignalAll();
    };
    auto l = s.Listen();
    if (!l) {
      core->Shutdown();
      return std::unexpected(l.error());
    }
    core->listener = std::move(*l);
    return std::unique_ptr<LoopServer>(new LoopServer(std::move(core)));
  }

  ~LoopServer() { core_->Shutdown(); }
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  uint16_t Port() const { return core_->listener->Port(); }
  transport::Listener& Listener() { return *core_->listener; }
  void Cancel() { core_->listener->Cancel(); }
  size_t QuicStreams() const { return core_->listener->QuicStreams(); }
  loop::Group& Loops() { return core_->group; }

  // The next conversation handed over, waiting at most d; nullopt on
  // time-out.
  std::optional<Accept> NextFor(std::chrono::nanoseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    base::MutexLock lk(core_->mu);
    while (core_->pending.empty())
      if (!core_->cv.WaitUntil(core_->mu, deadline) && core_->pending.empty()) return std::nullopt;
    Accept a = std::move(core_->pending.front());
    core_->pending.pop_front();
    return a;
  }
  // Conversations handed over and not yet taken.
  size_t Pending() const {
    base::MutexLock lk(core_->mu);
    return core_->pending.size();
  }

 private:
  explicit LoopServer(std::shared_ptr<loop_server_detail::Core> c) : core_(std::move(c)) {}
  std::shared_ptr<loop_server_detail::Core> core_;
};

}  // namespace transport_test
