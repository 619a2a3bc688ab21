// The client's QUIC connection on an event loop (DialQUICOnLoop): many
// event-driven streams on one connection against a server on loops, the
// trust options, and the notice when the server goes away.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <unordered_map>

#include "internal/loop/loop.h"
#include "internal/transport/stream.h"
#include "tests/transport/test_util.h"

using namespace std::chrono_literals;
using namespace transport_test;
using transport::Stream;

namespace {

// Waits with a generous time-out on a condition set from the loops.
struct Waiter {
  // Guards every field that loop callbacks write and the test thread reads; tests lock it directly
  // to read results after a wait.
  std::mutex mu;
  std::condition_variable cv;
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds d, Pred p) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, p);
  }
  // Runs f under the lock and notifies after releasing it, so every waiter re-checks its predicate
  // against the new state.
  template <class F>
  void Update(F f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    cv.notify_all();
  }
};

// Server side: echoes every frame and closes when the peer ends.
class Echo final : public Stream::Events {
 public:
  // gone is called from OnClosed and erases this Echo's entry from the server's map for its loop.
  Echo(std::unique_ptr<Stream> s, std::function<void(Echo*)> gone) : s_(std::move(s)), gone_(std::move(gone)) {}
  void Start() { s_->Start(this); }
  void OnFrame(base::Bytes p) override {
    // A refused send pauses reading until OnWritable resumes it, so a slow client holds the echo
    // back instead of growing a queue.
    if (!transport::SendFrame(*s_, {p.span()})) s_->SetReading(false);
  }
  void OnEnd(base::Error) override { s_->Close(); }
  void OnWritable() override { s_->SetReading(true); }
  void OnClosed(base::Status) override { gone_(this); }

 private:
  std::unique_ptr<Stream> s_;
  std::function<void(Echo*)> gone_;
};

class EchoServer {
 public:
  // Two loops and one map per loop: each Echo lives in the map of the loop its stream arrived on
  // and is touched only there, so the maps need no lock.
  explicit EchoServer(std::function<void(transport::Server&)> tweak = {}) : group_(2), convs_(2) {
    transport::Server s = LoopbackServer();
    s.Loops = &group_;
    s.OnStream = [this](loop::Loop& lp, std::unique_ptr<Stream> st) {
      // Any loop other than the first counts as index 1, which covers the group's two loops.
      size_t i = &lp == &group_.At(0) ? 0 : 1;
      auto e = std::make_unique<Echo>(std::move(st), [this, i](Echo* e) { convs_[i].erase(e); });
      Echo* raw = e.get();
      convs_[i].emplace(raw, std::move(e));
      raw->Start();
    };
    // Applied after the defaults and OnStream are set, so a case can override them, such as
    // requiring client certificates.
    if (tweak) tweak(s);
    auto l = s.Listen();
    if (!l) {
      ADD_FAILURE() << l.error().Text();
      return;
    }
    listener_ = std::move(*l);
  }
  ~EchoServer() { Stop(); }

  // Ends every connection with code 0 "done", then the conversations.
  void Stop() {
    // A null listener makes Stop return at once, so the destructor can call it again after an
    // explicit Stop or a failed Listen.
    if (!listener_) return;
    listener_->Cancel();
    listener_.reset();
    // Each loop's map is cleared on that loop, one loop at a time, and the latch holds Stop until
    // the Echo objects and their streams are gone.
    for (size_t i = 0; i < group_.Size(); i++) {
      std::latch done(1);
      group_.At(i).Post([&, i] {
        convs_[i].clear();
        done.count_down();
      });
      done.wait();
    }
  }
  uint16_t Port() const { return listener_->Port(); }
  size_t QuicStreams() const { return listener_->QuicStreams(); }

 private:
  loop::Group group_;
  std::vector<std::unordered_map<Echo*, std::unique_ptr<Echo>>> convs_;  // by loop, used there only
  std::unique_ptr<transport::Listener> listener_;
};

// Client side: sends its frames, checks each echo, closes after the last.
class Talker final : public Stream::Events {
 public:
  // Written from the loop through Waiter::Update and read by the test thread under the Waiter's
  // mutex.
  struct Result {
    bool closed = false;
    std::string how;  // "ok" or the error
    size_t echoed = 0;
    bool mismatch = false;
  };
  // keepOpen: no close after the last echo.
  Talker(std::unique_ptr<Stream> s, std::vector<std::vector<uint8_t>> frames, Waiter& w, Result& r,
         bool keepOpen = false)
      : s_(std::move(s)), frames_(std::move(frames)), w_(w), r_(r), keep_open_(keepOpen) {}
  // All frames go out at once without waiting for echoes; SendFrame's result is not checked.
  void Start() {
    s_->Start(this);
    for (auto& f : frames_) transport::SendFrame(*s_, {f});
  }
  // The echo must match frames_[next_] byte for byte; an echo past the last frame counts as a
  // mismatch, and next_ advances on every echo.
  void OnFrame(base::Bytes p) override {
    bool bad = next_ >= frames_.size() || p.size() != frames_[next_].size() ||
               !std::equal(frames_[next_].begin(), frames_[next_].end(), p.span().begin());
    next_++;
    w_.Update([&] {
      r_.echoed++;
      r_.mismatch = r_.mismatch || bad;
    });
    // Closing after the last echo lets the server see the end and close its side too.
    if (next_ == frames_.size() && !keep_open_) s_->Close();
  }
  void OnEnd(base::Error) override { s_->Close(); }
  void OnWritable() override {}
  void OnClosed(base::Status how) override {
    w_.Update([&] {
      r_.closed = true;
      // "ok" for a successful status, otherwise the error's text, which the tests compare or
      // search.
      r_.how = how ? "ok" : how.error().Text();
    });
  }

 private:
  std::unique_ptr<Stream> s_;
  std::vector<std::vector<uint8_t>> frames_;
  size_t next_ = 0;
  Waiter& w_;
  Result& r_;
  const bool keep_open_;
};

// Runs fn on l and waits for it.
template <class F>
void On(loop::Loop& l, F&& fn) {
  std::latch done(1);
  l.Post([&] {
    fn();
    done.count_down();
  });
  done.wait();
}

// A client connection and its talkers, all on one loop.
struct ClientSide {
  // The client and the talkers are created, used and destroyed only on lp.
  loop::Loop lp;
  Waiter w;
  std::unique_ptr<transport::QuicLoopClient> client;  // loop only
  std::vector<std::unique_ptr<Talker>> talkers;       // loop only
  bool dialed = false;
  base::OptError dialErr;
  base::OptError connClosed;

  // Talkers go before the client, both on lp, so no stream outlives the connection that carries
  // it.
  ~ClientSide() {
    On(lp, [&] {
      talkers.clear();
      client.reset();
    });
  }

  bool Dial(const transport::DialConfig& cfg) {
    // The callback runs on lp; it stores the client and installs the close hook before setting
    // dialed, so the test thread finds them set once the wait ends.
    transport::DialQUICOnLoop(lp, cfg, [this](base::Result<std::unique_ptr<transport::QuicLoopClient>> r) {
      EXPECT_TRUE(lp.InLoop());
      if (r) {
        client = std::move(*r);
        client->SetOnConnClosed([this](base::Error why) { w.Update([&] { connClosed = why; }); });
      }
      w.Update([&] {
        dialed = true;
        if (!r) dialErr = r.error();
      });
    });
    EXPECT_TRUE(w.WaitFor(30s, [&] { return dialed; })) << "no dial outcome";
    // The outcome fields were written under w.mu, so they are read under it too.
    std::lock_guard lk(w.mu);
    return dialed && !dialErr;
  }
};

// A hundred streams share one connection, each sending four frames and expecting four matching
// echoes and a clean close.
TEST(QuicLoopClient, EchoesOnAHundredStreamsOfOneConnection) {
  EchoServer srv;
  ClientSide c;
  ASSERT_TRUE(c.Dial(Dial(srv.Port()))) << c.dialErr->Text();
  constexpr size_t kStreams = 100;
  std::vector<Talker::Result> res(kStreams);
  On(c.lp, [&] {
    for (size_t i = 0; i < kStreams; i++) {
      auto s = c.client->OpenStream();
      ASSERT_TRUE(s) << s.error().Text();
      // Small, large (over the high-water mark's quarter) and empty frames.
      std::vector<std::vector<uint8_t>> frames = {Pattern(10 + i, uint8_t(i)), Pattern(300 << 10, uint8_t(i + 1)),
                                                  {}, Pattern(1, uint8_t(i + 2))};
      c.talkers.push_back(std::make_unique<Talker>(std::move(*s), std::move(frames), c.w, res[i]));
      c.talkers.back()->Start();
    }
  });
  ASSERT_TRUE(c.w.WaitFor(60s, [&] {
    for (auto& r : res)
      if (!r.closed) return false;
    return true;
  })) << "streams still open";
  for (size_t i = 0; i < kStreams; i++) {
    EXPECT_EQ(res[i].how, "ok") << i;
    EXPECT_EQ(res[i].echoed, 4u) << i;
    EXPECT_FALSE(res[i].mismatch) << i;
  }
  // Closing every stream must leave the connection itself alive.
  bool alive = false;
  On(c.lp, [&] { alive = c.client->Alive(); });
  EXPECT_TRUE(alive);
  // Every stream finished both ways: neither side holds one any more.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Starts at 1 so that a wait that never reads the count fails the check below; both sides are
  // polled every 10 ms for up to 30 s.
  size_t mine = 1;
  while (std::chrono::steady_clock::now() < deadline) {
    On(c.lp, [&] { mine = c.client->Streams(); });
    if (mine == 0 && srv.QuicStreams() == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(mine, 0u);
  EXPECT_EQ(srv.QuicStreams(), 0u);
  std::lock_guard lk(c.w.mu);
  // Nothing ended the connection, so the close hook must not have fired.
  EXPECT_FALSE(c.connClosed) << "told of an end nobody caused";
}

// One stream echoed once and left open, on a fresh connection.
void OpenHeld(ClientSide& c, Talker::Result& held) {
  // A single 5-byte frame with keepOpen, waited on until echoed, so the stream is known to be live
  // on both sides before the test acts.
  On(c.lp, [&] {
    auto s = c.client->OpenStream();
    ASSERT_TRUE(s) << s.error().Text();
    c.talkers.push_back(std::make_unique<Talker>(std::move(*s), std::vector<std::vector<uint8_t>>{Pattern(5, 2)}, c.w,
                                                 held, true));
    c.talkers.back()->Start();
  });
  ASSERT_TRUE(c.w.WaitFor(30s, [&] { return held.echoed == 1; }));
}

TEST(QuicLoopClient, ServerGoingAwayIsNoticedAndFailsOpenStreams) {
  EchoServer srv;
  ClientSide c;
  ASSERT_TRUE(c.Dial(Dial(srv.Port()))) << c.dialErr->Text();
  Talker::Result held;
  OpenHeld(c, held);
  // Ending the server side must reach the client as a connection notice naming the peer and fail
  // the held stream.
  srv.Stop();
  ASSERT_TRUE(c.w.WaitFor(30s, [&] { return c.connClosed.has_value(); })) << "no notice";
  ASSERT_TRUE(c.w.WaitFor(30s, [&] { return held.closed; }));
  {
    std::lock_guard lk(c.w.mu);
    EXPECT_NE(c.connClosed->Text().find("closed by peer"), std::string::npos) << c.connClosed->Text();
    EXPECT_NE(held.how, "ok");
  }
  // After the notice the connection reports itself dead and opens no more streams.
  On(c.lp, [&] {
    EXPECT_FALSE(c.client->Alive());
    EXPECT_FALSE(c.client->OpenStream());
  });
}

TEST(QuicLoopClient, OwnerCloseEndsItsStreamsWithoutANotice) {
  EchoServer srv;
  ClientSide c;
  ASSERT_TRUE(c.Dial(Dial(srv.Port()))) << c.dialErr->Text();
  Talker::Result held;
  OpenHeld(c, held);
  // The held stream is the one stream the server holds.
  EXPECT_EQ(srv.QuicStreams(), 1u);
  On(c.lp, [&] {
    // The owner's own Close ends the held stream with an error but must not call the close hook.
    c.client->Close();
    EXPECT_FALSE(c.client->Alive());
  });
  ASSERT_TRUE(c.w.WaitFor(30s, [&] { return held.closed; }));
  {
    std::lock_guard lk(c.w.mu);
    EXPECT_NE(held.how, "ok");
    EXPECT_FALSE(c.connClosed);
  }
  // The server hears the close: its stream goes.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (srv.QuicStreams() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.QuicStreams(), 0u);
}

TEST(QuicLoopClient, TrustOptionsAndClientCertificates) {
  auto pin = transport::LeafPin(Certs().cert);
  ASSERT_TRUE(pin) << pin.error().Text();
  // requireClientCert makes the server demand certificates signed by the test certificate; tweak
  // edits the dial settings; ok is whether one 9-byte echo must succeed.
  struct Case {
    const char* name;
    bool requireClientCert;
    std::function<void(transport::DialConfig&)> tweak;
    bool ok;
  };
  // The pin cases clear CAFile so that only the pin decides whether the server is trusted.
  const Case cases[] = {
      {"ca file", false, [](auto&) {}, true},
      {"pin", false, [&](auto& d) { d.CAFile.clear(), d.Pin = *pin; }, true},
      {"wrong pin", false,
       [](auto& d) { d.CAFile.clear(), d.Pin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }, false},
      {"wrong server name", false, [](auto& d) { d.ServerName = "elsewhere.example"; }, false},
      {"client certificate", true, [](auto& d) { d.CertFile = Certs().cert, d.KeyFile = Certs().key; }, true},
      {"no client certificate", true, [](auto&) {}, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EchoServer srv([&](transport::Server& s) {
      if (tc.requireClientCert) s.ClientCAFile = Certs().cert;
    });
    ClientSide c;
    auto d = Dial(srv.Port());
    tc.tweak(d);
    bool dialed = c.Dial(d);
    // A refused client certificate may show only once a stream is used.
    Talker::Result res;
    if (dialed) {
      On(c.lp, [&] {
        auto s = c.client->OpenStream();
        // A failed OpenStream is recorded as a closed result with its error, so the wait below
        // ends at once.
        if (!s) {
          res.closed = true, res.how = s.error().Text();
          return;
        }
        c.talkers.push_back(std::make_unique<Talker>(std::move(*s), std::vector<std::vector<uint8_t>>{Pattern(9, 9)},
                                                     c.w, res));
        c.talkers.back()->Start();
      });
      ASSERT_TRUE(c.w.WaitFor(30s, [&] { return res.closed; }));
    }
    std::lock_guard lk(c.w.mu);
    bool worked = dialed && res.how == "ok" && res.echoed == 1;
    EXPECT_EQ(worked, tc.ok) << (c.dialErr ? c.dialErr->Text() : res.how);
    if (!dialed) {
      EXPECT_NE(c.dialErr->Text().find("quic: dial 127.0.0.1:"), std::string::npos) << c.dialErr->Text();
    }
  }
}

TEST(QuicLoopClient, DialToAClosedPortFails) {
  uint16_t port;
  {
    EchoServer srv;
    port = srv.Port();
  }
  ClientSide c;
  auto d = Dial(port);
  EXPECT_FALSE(c.Dial(d));
  std::lock_guard lk(c.w.mu);
  ASSERT_TRUE(c.dialErr);
  EXPECT_NE(c.dialErr->Text().find("quic: dial 127.0.0.1:"), std::string::npos) << c.dialErr->Text();
}

}  // namespace
