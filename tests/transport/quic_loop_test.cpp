// The server's conversations on event loops (Server::Loops): QUIC streams
// and TLS-over-TCP connections handed over as transport::Stream, driven by
// the blocking client side against a small echo conversation.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/loop/loop.h"
#include "internal/transport/stream.h"
#include "tests/transport/test_util.h"

using namespace std::chrono_literals;
using namespace transport_test;
using transport::Stream;

namespace {

constexpr size_t kFloodFrame = 64 << 10;

const std::vector<uint8_t>& FloodPattern() {
  static const auto* p = new std::vector<uint8_t>(Pattern(kFloodFrame, 7));
  return *p;
}

// What the server's conversations saw, across loops.
struct Obs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> closed;  // OnClosed: "ok" or the error's text
  std::vector<base::Error> closedErr;
  std::vector<std::string> ended;  // OnEnd texts
  std::vector<int> perLoop;        // streams started, by loop
  std::vector<std::string> kinds;
  std::atomic<size_t> frames{0};
  std::atomic<size_t> maxQueued{0}, falses{0}, writables{0}, floodSent{0};
  std::atomic<bool> floodDone{false};

  template <class Pred>
  bool WaitFor(std::chrono::milliseconds d, Pred p) {
    auto end = std::chrono::steady_clock::now() + d;
    std::unique_lock lk(mu);
    while (!p()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      cv.wait_for(lk, 5ms);
    }
    return true;
  }
  size_t Closed() {
    std::lock_guard lk(mu);
    return closed.size();
  }
};

class Harness;

// Echoes every frame, holding input back while output waits. Special
// frames: "WHO" answers the index of its loop; "FLOOD <n>" sends n bytes in
// 64 KiB frames as fast as Send allows; "BYE <n>" sends one n-byte frame
// and closes at once; "PAUSE" turns reading off until Harness::ResumeAll;
// "DROP" destroys the stream inside OnFrame. The peer's end closes it.
class Conv final : public Stream::Events {
 public:
  Conv(Harness& h, size_t loopIdx, std::unique_ptr<Stream> s)
      : h_(h), idx_(loopIdx), s_(std::move(s)) {}
  void Start() { s_->Start(this); }
  void Resume() {
    paused_ = false;
    s_->SetReading(true);
  }

  void OnFrame(base::Bytes p) override;
  void OnEnd(base::Error why) override;
  void OnWritable() override;
  void OnClosed(base::Status how) override;

 private:
  void flood();

  Harness& h_;
  size_t idx_;
  std::unique_ptr<Stream> s_;
  size_t floodLeft_ = 0;
  bool paused_ = false;
};

class Harness {
 public:
  explicit Harness(size_t loops = 2, std::function<void(transport::Server&)> tweak = {})
      : group_(loops), states_(loops) {
    obs.perLoop.resize(loops);
    transport::Server s = LoopbackServer();
    s.Loops = &group_;
    s.OnStream = [this](loop::Loop& lp, std::unique_ptr<Stream> st) { adopt(lp, std::move(st)); };
    if (tweak) tweak(s);
    auto l = s.Listen();
    if (!l) {
      ADD_FAILURE() << l.error().Text();
      return;
    }
    listener_ = std::move(*l);
  }

  ~Harness() {
    listener_.reset();
    onEachLoop([this](size_t i) { states_[i].convs.clear(); });  // aborts what is still open
  }

  uint16_t Port() const { return listener_ ? listener_->Port() : 0; }
  transport::DialConfig DialCfg() const { return Dial(Port()); }
  transport::Listener& Listener() { return *listener_; }
  void Cancel() { listener_->Cancel(); }

  // Called on the conversation's loop.
  void Forget(size_t idx, Conv* c) { states_[idx].convs.erase(c); }
  void ResumeAll() {
    onEachLoop([this](size_t i) {
      for (auto& [c, own] : states_[i].convs) c->Resume();
    });
  }

  Obs obs;

 private:
  void onEachLoop(std::function<void(size_t)> fn) {
    std::latch done(ptrdiff_t(group_.Size()));
    for (size_t i = 0; i < group_.Size(); i++)
      group_.At(i).Post([&, i] {
        fn(i);
        done.count_down();
      });
    done.wait();
  }

  void adopt(loop::Loop& lp, std::unique_ptr<Stream> s) {
    EXPECT_TRUE(lp.InLoop());
    size_t idx = 0;
    while (&group_.At(idx) != &lp) idx++;
    {
      std::lock_guard lk(obs.mu);
      obs.perLoop[idx]++;
      obs.kinds.push_back(s->kind());
    }
    auto c = std::make_unique<Conv>(*this, idx, std::move(s));
    Conv* raw = c.get();
    states_[idx].convs.emplace(raw, std::move(c));
    raw->Start();
  }

  struct LoopState {
    std::unordered_map<Conv*, std::unique_ptr<Conv>> convs;  // used on its loop only
  };

  loop::Group group_;  // first in, last out
  std::vector<LoopState> states_;
  std::unique_ptr<transport::Listener> listener_;
};

void Conv::OnFrame(base::Bytes p) {
  h_.obs.frames++;
  std::string_view v = p.sv();
  if (v == "WHO") {
    transport::SendFrame(*s_, {base::AsBytes(std::to_string(idx_))});
    return;
  }
  if (v.starts_with("FLOOD ")) {
    floodLeft_ = std::stoull(std::string(v.substr(6)));
    flood();
    return;
  }
  if (v.starts_with("BYE ")) {
    auto big = Pattern(std::stoull(std::string(v.substr(4))), 3);
    transport::SendFrame(*s_, {big});
    s_->Close();
    return;
  }
  if (v == "PAUSE") {
    paused_ = true;
    s_->SetReading(false);
    return;
  }
  if (v == "DROP") {
    h_.Forget(idx_, this);  // destroys the stream from inside its own event
    return;
  }
  if (!transport::SendFrame(*s_, {p.span()})) s_->SetReading(false);
}

void Conv::OnEnd(base::Error why) {
  {
    std::lock_guard lk(h_.obs.mu);
    h_.obs.ended.push_back(why.Text());
  }
  h_.obs.cv.notify_all();
  s_->Close();
}

void Conv::OnWritable() {
  h_.obs.writables++;
  if (floodLeft_ > 0)
    flood();
  else if (!paused_)
    s_->SetReading(true);
}

void Conv::OnClosed(base::Status how) {
  {
    std::lock_guard lk(h_.obs.mu);
    h_.obs.closed.push_back(how ? "ok" : how.error().Text());
    if (!how) h_.obs.closedErr.push_back(how.error());
  }
  h_.obs.cv.notify_all();
  h_.Forget(idx_, this);  // destroys this
}

void Conv::flood() {
  const auto& pat = FloodPattern();
  while (floodLeft_ > 0) {
    size_t n = std::min(floodLeft_, pat.size());
    bool ok = transport::SendFrame(*s_, {std::span(pat.data(), n)});
    floodLeft_ -= n;
    h_.obs.floodSent += n;
    size_t q = s_->Queued(), m = h_.obs.maxQueued.load();
    while (q > m && !h_.obs.maxQueued.compare_exchange_weak(m, q)) {
    }
    if (floodLeft_ == 0) h_.obs.floodDone = true;
    if (!ok) {
      h_.obs.falses++;
      return;
    }
  }
}

std::unique_ptr<transport::QuicClient> MustDialQuic(const transport::DialConfig& d) {
  auto c = transport::DialQUIC(d);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

std::unique_ptr<transport::Conn> MustOpen(transport::QuicClient& qc) {
  auto s = qc.OpenStream();
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

void ExpectEcho(transport::Conn& c, std::span<const uint8_t> payload) {
  ASSERT_TRUE(transport::WriteFrame(c, payload));
  auto f = c.Recv();
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->size(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f->data()));
}

std::string Ask(transport::Conn& c, std::string_view q) {
  if (!transport::WriteFrame(c, base::AsBytes(q))) return "<send failed>";
  auto f = c.Recv();
  return f ? f->str() : "<" + f.error().Text() + ">";
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

std::vector<uint8_t> Prefix(uint32_t n) {
  std::vector<uint8_t> b(4);
  base::PutU32(b.data(), n);
  return b;
}


// Two clients on two threads (trusting the server in two ways, so that each
// resumes from its own tickets), each dialling five connections: every one
// after the first sends its stream as 0-RTT data, which comes back whole.
TEST(QuicLoop, ZeroRttStreamsFromResumedClients) {
  Harness h(2, [](transport::Server& s) { s.EarlyData = true; });
  auto run = [&](bool insecure, uint8_t seed) {
    transport::DialConfig d = h.DialCfg();
    d.Insecure = insecure;
    int accepted = 0;
    for (int i = 0; i < 5; i++) {
      auto qc = MustDialQuic(d);
      ASSERT_TRUE(qc);
      auto c = MustOpen(*qc);
      ASSERT_TRUE(c);
      auto f = Pattern(200, uint8_t(seed + i));
      ExpectEcho(*c, f);
      for (int k = 0; k < 200 && (qc->TicketsReceived() == 0 ||
                                  qc->EarlyData() == transport::QuicClient::Early::kPending);
           k++)
        std::this_thread::sleep_for(10ms);
      accepted += qc->EarlyData() == transport::QuicClient::Early::kAccepted;
      qc->Close();
    }
    EXPECT_EQ(accepted, 4);
  };
  std::thread other(run, true, 100);
  run(false, 0);
  other.join();
}

TEST(QuicLoop, EchoesFramesInOrderThenEndsCleanly) {
  Harness h;
  auto qc = MustDialQuic(h.DialCfg());
  ASSERT_TRUE(qc);
  auto c = MustOpen(*qc);
  ASSERT_TRUE(c);
  for (size_t n : {size_t(0), size_t(1), size_t(64 << 10), size_t(5 << 20)}) {
    SCOPED_TRACE(n);
    ExpectEcho(*c, Pattern(n, uint8_t(n)));
  }
  // Frames that arrive together, zero-length ones among them, come whole
  // and in order.
  std::vector<uint8_t> burst;
  for (int i = 0; i < 200; i++) {
    auto p = Pattern(size_t(i % 3 == 0 ? 0 : i * 37), uint8_t(i));
    auto pre = Prefix(uint32_t(p.size()));
    burst.insert(burst.end(), pre.begin(), pre.end());
    burst.insert(burst.end(), p.begin(), p.end());
  }
  ASSERT_TRUE(c->Send(burst));
  for (int i = 0; i < 200; i++) {
    auto f = c->Recv();
    ASSERT_TRUE(f) << f.error().Text();
    auto p = Pattern(size_t(i % 3 == 0 ? 0 : i * 37), uint8_t(i));
    ASSERT_EQ(f->size(), p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), f->data()));
  }
  // The client's end: OnEnd(EOF), the echo closes, the client reads EOF,
  // and OnClosed says success once the FIN is acknowledged.
  ASSERT_TRUE(c->Close());
  auto end = c->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == 1; }));
  {
    std::lock_guard lk(h.obs.mu);
    EXPECT_EQ(h.obs.ended, std::vector<std::string>{"EOF"});
    EXPECT_EQ(h.obs.closed[0], "ok");
    EXPECT_EQ(h.obs.kinds, std::vector<std::string>{"quic"});
  }
  // Both directions ended: the endpoint lets go of the stream.
  EXPECT_TRUE(h.obs.WaitFor(5s, [&] { return h.Listener().QuicStreams() == 0; }));
}

TEST(QuicLoop, CloseFlushesEverythingBeforeTheEnd) {
  Harness h;
  auto qc = MustDialQuic(h.DialCfg());
  ASSERT_TRUE(qc);
  auto c = MustOpen(*qc);
  ASSERT_TRUE(c);
  ASSERT_TRUE(transport::WriteFrame(*c, base::AsBytes(std::string("BYE 4194304"))));
  std::this_thread::sleep_for(200ms);  // the server has closed with most of it queued
  auto f = c->Recv();
  ASSERT_TRUE(f) << f.error().Text();
  auto want = Pattern(4 << 20, 3);
  ASSERT_EQ(f->size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), f->data()));
  auto end = c->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == 1; }));
  std::lock_guard lk(h.obs.mu);
  EXPECT_EQ(h.obs.closed[0], "ok");
  EXPECT_TRUE(h.obs.ended.empty());  // the client's side is still open
}

TEST(QuicLoop, SlowReaderHoldsTheQueueAtTheHighWaterMark) {
  constexpr size_t kHigh = 1 << 20, kTotal = 32 << 20;
  Harness h(2, [](transport::Server& s) { s.StreamHighWater = kHigh; });
  auto qc = MustDialQuic(h.DialCfg());
  ASSERT_TRUE(qc);
  auto c = MustOpen(*qc);
  ASSERT_TRUE(c);
  ASSERT_TRUE(transport::WriteFrame(*c, base::AsBytes(fmt::format("FLOOD {}", kTotal))));
  // Not reading: the client's window fills, then the queue up to the mark
  // (the first time the mark may come before the window has filled).
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.falses.load() > 0; }));
  std::this_thread::sleep_for(300ms);
  size_t falses = h.obs.falses.load(), sent = h.obs.floodSent.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.obs.falses.load(), falses);
  EXPECT_EQ(h.obs.writables.load(), falses - 1);  // the last false is not answered
  EXPECT_EQ(h.obs.floodSent.load(), sent);
  EXPECT_LT(sent, kTotal);
  std::printf("stalled: %zu sent, %zu falses, max queued %zu\n", sent, falses, h.obs.maxQueued.load());
  EXPECT_GE(h.obs.maxQueued.load(), kHigh);
  EXPECT_LE(h.obs.maxQueued.load(), kHigh + kFloodFrame + 4);
  // Reading lets it go on: OnWritable, and every byte arrives intact.
  size_t got = 0;
  const auto& pat = FloodPattern();
  while (got < kTotal) {
    auto f = c->Recv();
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_EQ(f->size(), std::min(kFloodFrame, kTotal - got));
    ASSERT_EQ(std::memcmp(f->data(), pat.data(), f->size()), 0);
    got += f->size();
  }
  EXPECT_TRUE(h.obs.WaitFor(2s, [&] { return h.obs.floodDone.load(); }));
  EXPECT_GT(h.obs.writables.load(), falses - 1);
  EXPECT_LE(h.obs.maxQueued.load(), kHigh + kFloodFrame + 4);
  ExpectEcho(*c, Pattern(5000, 9));
}

TEST(QuicLoop, ReadingOffHoldsFramesBackAndFlowControlPushesBack) {
  Harness h;
  auto qc = MustDialQuic(h.DialCfg());
  ASSERT_TRUE(qc);
  auto c = MustOpen(*qc);
  ASSERT_TRUE(c);
  ExpectEcho(*c, Pattern(10, 1));
  ASSERT_TRUE(transport::WriteFrame(*c, base::AsBytes(std::string("PAUSE"))));
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.frames.load() == 2; }));
  // More than the stream's window (1 MiB) and the client's own high-water
  // mark: the client's Send waits for credit the server does not give.
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 40; i++) sent.push_back(Pattern(size_t(i) * 1000, uint8_t(i)));
  sent.push_back(Pattern(3 << 20, 99));
  std::atomic<bool> written{false};
  std::thread w([&] {
    for (auto& p : sent) EXPECT_TRUE(transport::WriteFrame(*c, p));
    written = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.obs.frames.load(), 2u);
  EXPECT_FALSE(written.load());
  EXPECT_GE(c->PendingSendBytes(), size_t(1) << 20);  // the client's own mark: no credit comes
  h.ResumeAll();
  for (auto& p : sent) {
    auto f = c->Recv();
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_EQ(f->size(), p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), f->data()));
  }
  w.join();
  EXPECT_TRUE(written.load());
}

// How a conversation can end other than by Close, and what OnClosed says.
TEST(QuicLoop, PeerFailuresEndTheStreamWithAnError) {
  struct Case {
    const char* name;
    std::string first;  // the frame that sets the conversation up
    // Ends it from the client side; returns what the client itself saw.
    std::function<void(transport::QuicClient&, std::unique_ptr<transport::Conn>&, Harness&)> end;
    std::string want;  // the start of OnClosed's error
  };
  const Case cases[] = {
      {"client walks away mid-flood", "FLOOD 67108864",
       [](auto&, auto& c, Harness& h) {
         ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.falses.load() > 0; }));
         c.reset();  // STOP_SENDING: the server's sending side is reset
       },
       "transport: stream closed"},
      {"client closes the connection", "PAUSE",
       [](auto& qc, auto&, Harness&) { qc.Close(); }, "transport: connection closed"},
      {"frame over the limit", "",
       [](auto&, auto& c, Harness& h) {
         ASSERT_TRUE(c->Send(Prefix(transport::kMaxFrame + 1)));
         ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == 1; }));
         auto f = c->Recv();  // our side gets a clean FIN, not a reset
         ASSERT_FALSE(f);
         EXPECT_EQ(f.error().Kind(), base::ErrKind::kEof) << f.error().Text();
       },
       "transport: frame too large: 268435457"},
      {"server's listener cancelled", "PAUSE", [](auto&, auto&, Harness& h) { h.Cancel(); },
       "transport: connection closed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    auto qc = MustDialQuic(h.DialCfg());
    ASSERT_TRUE(qc);
    auto c = MustOpen(*qc);
    ASSERT_TRUE(c);
    ExpectEcho(*c, Pattern(100, 1));
    if (!tc.first.empty()) {
      ASSERT_TRUE(transport::WriteFrame(*c, base::AsBytes(tc.first)));
    }
    tc.end(*qc, c, h);
    ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == 1; }));
    std::lock_guard lk(h.obs.mu);
    ASSERT_EQ(h.obs.closedErr.size(), 1u) << h.obs.closed[0];
    EXPECT_TRUE(h.obs.closed[0].starts_with(tc.want)) << h.obs.closed[0];
  }
}

TEST(QuicLoop, OwnerMayDestroyTheStreamInsideAnEvent) {
  Harness h;
  auto qc = MustDialQuic(h.DialCfg());
  ASSERT_TRUE(qc);
  auto c = MustOpen(*qc);
  ASSERT_TRUE(c);
  ExpectEcho(*c, Pattern(10, 1));
  ASSERT_TRUE(transport::WriteFrame(*c, base::AsBytes(std::string("DROP"))));
  // As a blocking conversation that goes: the server's side ends cleanly,
  // and what the client still sends is taken and dropped.
  auto end = c->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  ASSERT_TRUE(transport::WriteFrame(*c, Pattern(3 << 20, 2)));
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(h.obs.WaitFor(10s, [&] { return h.Listener().QuicStreams() == 0; }));
  EXPECT_EQ(h.obs.Closed(), 0u);
  EXPECT_TRUE(qc->Alive());
}

// A loopback NAT between one QUIC client and the server: Rebind gives the
// client's datagrams a new source port, as a NAT that forgot its mapping.
// The kernel spreads the server's sockets by address, so a new port often
// reaches another loop's socket than the connection's.
class Rebinder {
 public:
  explicit Rebinder(uint16_t server) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = server_;
    a.sin_port = 0;
    EXPECT_EQ(::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    back_ = upstream();
    th_ = std::thread([this] { run(); });
  }
  ~Rebinder() {
    stop_ = true;
    th_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t Port() const { return port_; }
  // Returns once datagrams leave from the new port.
  void Rebind() {
    int want = ++want_;
    for (int i = 0; i < 500 && done_ < want; i++) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(done_.load(), want);
  }

 private:
  int upstream() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server_), sizeof server_), 0);
    return fd;
  }
  void run() {
    uint8_t buf[65536];
    sockaddr_in client{};
    socklen_t clen = 0;
    while (!stop_) {
      if (done_ < want_) {
        ::close(back_);
        back_ = upstream();
        done_++;
      }
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) continue;
      if (p[0].revents & POLLIN) {
        socklen_t l = sizeof client;
        ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &l);
        clen = l;
        if (n > 0) (void)::send(back_, buf, size_t(n), 0);
      }
      if ((p[1].revents & POLLIN) && clen) {
        ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        if (n > 0) (void)::sendto(front_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&client), clen);
      }
    }
  }

  sockaddr_in server_{};
  int front_ = -1, back_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> want_{0}, done_{0};
  std::thread th_;
};

TEST(QuicLoop, ConnectionsSpreadOverTheLoopsSockets) {
  Harness h(2);
  int threads0 = ThreadCount();
  std::vector<std::unique_ptr<transport::QuicClient>> qcs;
  std::set<std::string> loops;
  // The kernel picks a socket by the client's address: 32 clients all on
  // one of two sockets would be a one in two billion chance.
  for (int i = 0; i < 32 && loops.size() < 2; i++) {
    qcs.push_back(MustDialQuic(h.DialCfg()));
    ASSERT_TRUE(qcs.back());
    auto c = MustOpen(*qcs.back());
    ASSERT_TRUE(c);
    loops.insert(Ask(*c, "WHO"));
    ASSERT_TRUE(c->Close());
  }
  EXPECT_EQ(loops, (std::set<std::string>{"0", "1"}));
  // The clients have a thread each; the server's endpoints none.
  EXPECT_EQ(ThreadCount(), threads0 + int(qcs.size()));
}

TEST(QuicLoop, AConnectionFollowsItsClientToANewAddress) {
  Harness h(2);
  Rebinder nat(h.Port());
  auto d = h.DialCfg();
  d.Addr = fmt::format("127.0.0.1:{}", nat.Port());
  auto qc = MustDialQuic(d);
  ASSERT_TRUE(qc);
  auto c = MustOpen(*qc);
  ASSERT_TRUE(c);
  std::string home = Ask(*c, "WHO");
  int threads0 = ThreadCount();
  // Each new port has even odds of reaching the other loop's socket, whose
  // endpoint must pass the datagrams on rather than reset the connection.
  for (int i = 0; i < 12; i++) {
    nat.Rebind();
    ExpectEcho(*c, Pattern(1000 + size_t(i) * 3000, uint8_t(i)));
    auto more = MustOpen(*qc);
    ASSERT_TRUE(more);
    EXPECT_EQ(Ask(*more, "WHO"), home) << "rebind " << i;  // the connection stays on its loop
    ASSERT_TRUE(more->Close());
  }
  EXPECT_TRUE(qc->Alive());
  EXPECT_EQ(ThreadCount(), threads0);
  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(c->Recv());
}

bool HaveIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(QuicLoop, AWildcardListenerServesBothFamiliesOnEveryLoop) {
  Harness h(2, [](transport::Server& s) { s.Addr = ":0"; });
  const bool v6 = HaveIpv6Loopback();
  std::set<std::string> loops;
  std::vector<std::unique_ptr<transport::QuicClient>> qcs;
  for (int i = 0; i < 32 && (i < 4 || loops.size() < 2); i++) {
    auto d = h.DialCfg();
    d.Addr = fmt::format("{}:{}", v6 && i % 2 ? "[::1]" : "127.0.0.1", h.Port());
    qcs.push_back(MustDialQuic(d));
    ASSERT_TRUE(qcs.back()) << d.Addr;
    auto c = MustOpen(*qcs.back());
    ASSERT_TRUE(c);
    loops.insert(Ask(*c, "WHO"));
    ExpectEcho(*c, Pattern(5000, uint8_t(i)));
    ASSERT_TRUE(c->Close());
  }
  EXPECT_EQ(loops, (std::set<std::string>{"0", "1"}));
  // Passed on between loops, a datagram keeps the address it was sent to.
  Rebinder nat(h.Port());
  auto d = h.DialCfg();
  d.Addr = fmt::format("127.0.0.1:{}", nat.Port());
  auto qc = MustDialQuic(d);
  ASSERT_TRUE(qc);
  auto c = MustOpen(*qc);
  ASSERT_TRUE(c);
  for (int i = 0; i < 8; i++) {
    nat.Rebind();
    ExpectEcho(*c, Pattern(2000, uint8_t(i)));
  }
  ASSERT_TRUE(c->Close());
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: only the IPv4 clients ran";
}

TEST(QuicLoop, APortHeldByAnotherSocketFailsTheListen) {
  loop::Group g(2);
  for (bool reuse : {false, true}) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Even a socket of our own user that would share the port.
    if (reuse) {
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    transport::Server s = LoopbackServer();
    s.Addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    s.Loops = &g;
    s.OnStream = [](loop::Loop&, std::unique_ptr<Stream>) {};
    auto l = s.Listen();
    EXPECT_FALSE(l) << "reuse " << reuse;
    if (!l) {
      EXPECT_NE(l.error().Text().find("bind udp port"), std::string::npos) << l.error().Text();
    }
    ::close(fd);
  }
}

TEST(QuicLoop, StreamsOfOneConnectionShareALoop) {
  Harness h(2);
  std::vector<std::unique_ptr<transport::QuicClient>> qcs;
  std::set<std::string> loops;
  for (int i = 0; i < 32 && (i < 4 || loops.size() < 2); i++) {
    qcs.push_back(MustDialQuic(h.DialCfg()));
    ASSERT_TRUE(qcs.back());
    std::set<std::string> mine;
    for (int j = 0; j < 5; j++) {
      auto c = MustOpen(*qcs.back());
      ASSERT_TRUE(c);
      mine.insert(Ask(*c, "WHO"));
    }
    ASSERT_EQ(mine.size(), 1u) << "connection " << i;
    loops.insert(*mine.begin());
  }
  EXPECT_EQ(loops, (std::set<std::string>{"0", "1"}));
}

TEST(QuicLoop, ThousandsOfConcurrentStreamsOnAFixedSetOfThreads) {
  constexpr int kConns = 4, kPer = 600, kAll = kConns * kPer;
  Harness h(2);
  std::vector<std::unique_ptr<transport::QuicClient>> qcs;
  for (int i = 0; i < kConns; i++) {
    qcs.push_back(MustDialQuic(h.DialCfg()));
    ASSERT_TRUE(qcs.back());
    auto warm = MustOpen(*qcs.back());
    ASSERT_TRUE(warm);
    ExpectEcho(*warm, Pattern(10, 1));
    ASSERT_TRUE(warm->Close());
    EXPECT_FALSE(warm->Recv());
  }
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == size_t(kConns); }));
  int threads0 = ThreadCount();
  std::vector<std::unique_ptr<transport::Conn>> cs;
  for (int i = 0; i < kAll; i++) {
    cs.push_back(MustOpen(*qcs[size_t(i % kConns)]));
    ASSERT_TRUE(cs.back());
    ASSERT_TRUE(transport::WriteFrame(*cs.back(), base::AsBytes(fmt::format("stream {}", i))));
  }
  // All open at once on the server, with not one thread more.
  EXPECT_TRUE(h.obs.WaitFor(20s, [&] {
    return h.obs.perLoop[0] + h.obs.perLoop[1] == kAll + kConns;
  }));
  EXPECT_EQ(h.Listener().QuicStreams(), size_t(kAll));
  EXPECT_EQ(ThreadCount(), threads0);
  int ok = 0;
  for (int i = 0; i < kAll; i++) {
    auto f = cs[size_t(i)]->Recv();
    if (f && f->sv() == fmt::format("stream {}", i)) ok++;
  }
  EXPECT_EQ(ok, kAll);
  for (auto& c : cs) ASSERT_TRUE(c->Close());
  EXPECT_TRUE(h.obs.WaitFor(20s, [&] { return h.obs.closed.size() == size_t(kAll + kConns); }));
  {
    std::lock_guard lk(h.obs.mu);
    EXPECT_EQ(std::count(h.obs.closed.begin(), h.obs.closed.end(), "ok"), kAll + kConns);
  }
  cs.clear();
  EXPECT_TRUE(h.obs.WaitFor(20s, [&] { return h.Listener().QuicStreams() == 0; }));
  EXPECT_EQ(ThreadCount(), threads0);
}

TEST(QuicLoop, TlsOverTcpSharesThePortAndTheLoops) {
  Harness h;
  auto tc = transport::DialTCP(h.DialCfg());
  ASSERT_TRUE(tc) << tc.error().Text();
  auto qc = MustDialQuic(h.DialCfg());
  ASSERT_TRUE(qc);
  auto q = MustOpen(*qc);
  ASSERT_TRUE(q);
  for (size_t n : {size_t(0), size_t(100), size_t(2 << 20)}) {
    ExpectEcho(**tc, Pattern(n, 4));
    ExpectEcho(*q, Pattern(n, 5));
  }
  ASSERT_TRUE((*tc)->Close());
  ASSERT_TRUE(q->Close());
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == 2; }));
  std::lock_guard lk(h.obs.mu);
  EXPECT_EQ(h.obs.closed, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(std::set<std::string>(h.obs.kinds.begin(), h.obs.kinds.end()),
            (std::set<std::string>{"quic", "tcp"}));
}

}  // namespace
