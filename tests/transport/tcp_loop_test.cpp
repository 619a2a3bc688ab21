// TLS over TCP on event loops (tcp_loop.h), driven by the blocking client
// side (DialTCP, TcpDialer) and by raw sockets, against a small echo
// conversation built on transport::Stream.
#include "internal/transport/tcp_loop.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tests/transport/test_util.h"

using namespace std::chrono_literals;
using namespace transport_test;
using transport::Stream;
using transport::TcpLoopConfig;
using transport::TcpLoopListener;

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
  // Flooding conversations.
  std::atomic<size_t> maxQueued{0}, falses{0}, writables{0}, floodSent{0};
  std::atomic<bool> floodDone{false};

  // Waits until p holds (checked under mu, and at least every 5 ms: some
  // predicates read the listener's counters).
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
};

class Harness;

// Echoes every frame. Special frames: "FLOOD <n>" sends n bytes in 64 KiB
// frames as fast as Send allows; "BYE <n>" sends one n-byte frame and
// closes at once; "DROP" destroys the stream inside OnFrame. The peer's end
// closes the conversation.
class Conv final : public Stream::Events {
 public:
  Conv(Harness& h, size_t loopIdx, std::unique_ptr<Stream> s)
      : h_(h), idx_(loopIdx), s_(std::move(s)) {}
  void Start() { s_->Start(this); }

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
};

class Harness {
 public:
  explicit Harness(size_t loops = 2, std::function<void(TcpLoopConfig&)> tweak = {})
      : group_(loops), states_(loops) {
    obs.perLoop.resize(loops);
    TcpLoopConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.CertFile = Certs().cert;
    cfg.KeyFile = Certs().key;
    if (tweak) tweak(cfg);
    auto l = TcpLoopListener::Listen(
        group_, cfg,
        [this](loop::Loop& lp, std::unique_ptr<Stream> s) { adopt(lp, std::move(s)); });
    if (!l) {
      ADD_FAILURE() << l.error().Text();
      return;
    }
    listener_ = std::move(*l);
  }

  ~Harness() {
    listener_.reset();
    std::latch done(ptrdiff_t(group_.Size()));
    for (size_t i = 0; i < group_.Size(); i++)
      group_.At(i).Post([this, i, &done] {
        states_[i].convs.clear();  // aborts what is still open
        done.count_down();
      });
    done.wait();
  }

  uint16_t Port() const { return listener_ ? listener_->Port() : 0; }
  TcpLoopListener::Counters Stats() const { return listener_->Stats(); }
  transport::DialConfig DialCfg() const { return Dial(Port()); }

  // Called on the conversation's loop.
  void Forget(size_t idx, Conv* c) { states_[idx].convs.erase(c); }

  Obs obs;

 private:
  void adopt(loop::Loop& lp, std::unique_ptr<Stream> s) {
    size_t idx = 0;
    while (&group_.At(idx) != &lp) idx++;
    EXPECT_EQ(s->kind(), "tcp");
    auto c = std::make_unique<Conv>(*this, idx, std::move(s));
    Conv* raw = c.get();
    states_[idx].convs.emplace(raw, std::move(c));
    {
      std::lock_guard lk(obs.mu);
      obs.perLoop[idx]++;
    }
    raw->Start();
  }

  struct LoopState {
    std::unordered_map<Conv*, std::unique_ptr<Conv>> convs;  // used on its loop only
  };

  loop::Group group_;  // first in, last out
  std::vector<LoopState> states_;
  std::unique_ptr<TcpLoopListener> listener_;
};

void Conv::OnFrame(base::Bytes p) {
  std::string_view v = p.sv();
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
  if (v == "DROP") {
    h_.Forget(idx_, this);  // destroys the stream from inside its own event
    return;
  }
  // An echo that respects back-pressure: no more input while output waits.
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
  else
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

std::unique_ptr<transport::Conn> MustDial(const transport::DialConfig& d) {
  auto c = transport::DialTCP(d);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

void ExpectEcho(transport::Conn& c, std::span<const uint8_t> payload) {
  ASSERT_TRUE(transport::WriteFrame(c, payload));
  auto f = c.Recv();
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->size(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f->data()));
}

size_t RssBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return size_t(rss) * size_t(sysconf(_SC_PAGESIZE));
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

int RawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A TLS client on a socket the test controls (to reset it, say), in plain
// GnuTLS calls.
struct RawTls {
  int fd = -1;
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  std::string priority;  // GnuTLS priority string; empty: the default

  bool Connect(uint16_t port) {
    fd = RawConnect(port);
    return fd >= 0 && Handshake();
  }
  // The client's half of the handshake on fd, connected already.
  bool Handshake() {
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    if (priority.empty())
      gnutls_set_default_priority(s);
    else if (gnutls_priority_set_direct(s, priority.c_str(), nullptr) < 0)
      return false;
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);  // not verified: a test
    gnutls_datum_t p{reinterpret_cast<unsigned char*>(const_cast<char*>(transport::kALPN)),
                     unsigned(std::strlen(transport::kALPN))};
    gnutls_alpn_set_protocols(s, &p, 1, 0);
    gnutls_transport_set_int(s, fd);
    int rv;
    do {
      rv = gnutls_handshake(s);
    } while (rv < 0 && !gnutls_error_is_fatal(rv));
    return rv >= 0;
  }
  bool Write(std::span<const uint8_t> p) {
    while (!p.empty()) {
      ssize_t n = gnutls_record_send(s, p.data(), p.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n < 0) return false;
      p = p.subspan(size_t(n));
    }
    return true;
  }
  bool ReadFull(std::span<uint8_t> p) {
    while (!p.empty()) {
      ssize_t n = gnutls_record_recv(s, p.data(), p.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      p = p.subspan(size_t(n));
    }
    return true;
  }
  // Closes with a reset: no close_notify, no FIN.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }
  ~RawTls() {
    if (s) gnutls_deinit(s);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }
};

std::vector<uint8_t> Prefix(uint32_t n) {
  std::vector<uint8_t> b(4);
  base::PutU32(b.data(), n);
  return b;
}

TEST(TcpLoop, EchoesFramesOfEverySize) {
  Harness h;
  auto c = MustDial(h.DialCfg());
  ASSERT_TRUE(c);
  for (size_t n : {size_t(0), size_t(1), size_t(64 << 10), size_t(4 << 20)}) {
    SCOPED_TRACE(n);
    ExpectEcho(*c, Pattern(n, uint8_t(n)));
  }
  // Frames that arrive together are delivered whole and in order.
  std::vector<uint8_t> burst;
  for (int i = 0; i < 100; i++) {
    auto p = Pattern(size_t(i * 37), uint8_t(i));
    auto pre = Prefix(uint32_t(p.size()));
    burst.insert(burst.end(), pre.begin(), pre.end());
    burst.insert(burst.end(), p.begin(), p.end());
  }
  ASSERT_TRUE(c->Send(burst));
  for (int i = 0; i < 100; i++) {
    auto f = c->Recv();
    ASSERT_TRUE(f) << f.error().Text();
    auto p = Pattern(size_t(i * 37), uint8_t(i));
    ASSERT_EQ(f->size(), p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), f->data()));
  }
  ASSERT_TRUE(c->Close());
  // The client's close ends the conversation cleanly.
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == 1; }));
  std::lock_guard lk(h.obs.mu);
  EXPECT_EQ(h.obs.ended, std::vector<std::string>{"EOF"});
  EXPECT_EQ(h.obs.closed[0], "ok");
}

TEST(TcpLoop, FiveHundredConcurrentConnectionsOverTwoLoops) {
  Harness h(2);
  auto dialer = transport::TcpDialer::New(h.DialCfg());
  ASSERT_TRUE(dialer);
  constexpr int kThreads = 20, kPer = 25;
  std::latch dialed(kThreads + 1), go(1);
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      std::vector<std::unique_ptr<transport::Conn>> cs;
      for (int i = 0; i < kPer; i++) {
        auto c = (*dialer)->Dial();
        if (c)
          cs.push_back(std::move(*c));
        else
          failed++;
      }
      dialed.count_down();
      go.wait();
      for (size_t i = 0; i < cs.size(); i++) {
        std::string msg = fmt::format("conn {} of thread {}", i, t);
        if (!transport::WriteFrame(*cs[i], base::AsBytes(msg))) {
          failed++;
          continue;
        }
        auto f = cs[i]->Recv();
        if (f && f->sv() == msg)
          ok++;
        else
          failed++;
      }
      for (auto& c : cs) (void)c->Close();
    });
  dialed.arrive_and_wait();
  // All 500 are open at once, each a stream on one of the loops.
  EXPECT_TRUE(h.obs.WaitFor(10s, [&] { return h.obs.perLoop[0] + h.obs.perLoop[1] == 500; }));
  EXPECT_EQ(h.Stats().streams, 500);
  {
    std::lock_guard lk(h.obs.mu);
    std::printf("connections per loop: %d %d\n", h.obs.perLoop[0], h.obs.perLoop[1]);
    EXPECT_GT(h.obs.perLoop[0], 100);  // the kernel spreads them
    EXPECT_GT(h.obs.perLoop[1], 100);
  }
  go.count_down();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, kThreads * kPer);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(h.obs.WaitFor(10s, [&] { return h.obs.closed.size() == 500; }));
  // OnClosed comes before the owner destroys the stream.
  EXPECT_TRUE(h.obs.WaitFor(5s, [&] { return h.Stats().streams == 0; }));
  EXPECT_EQ(h.Stats().handshaking, 0);
}

TEST(TcpLoop, TlsTwelveNegotiatesOnlyForwardSecretAeadSuites) {
  struct {
    const char* what;
    bool rsa;  // the server's key: static RSA needs an RSA one
    const char* priority;
    bool ok;
  } cases[] = {
      {"static RSA", true, "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+RSA", false},
      {"ECDHE, CBC, SHA-1", false,
       "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC:-MAC-ALL:+SHA1", false},
      {"ECDHE-RSA, CBC, SHA-256", true,
       "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC:"
       "-MAC-ALL:+SHA256:+SHA384",
       false},
      {"ECDHE-ECDSA, AES-GCM", false, "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM",
       true},
      {"ECDHE-RSA, ChaCha20-Poly1305", true,
       "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+CHACHA20-POLY1305", true},
      {"TLS 1.3", false, "NORMAL:-VERS-ALL:+VERS-TLS1.3", true},
  };
  for (const auto& c : cases) {
    Harness h(1, [&](TcpLoopConfig& cfg) {
      if (!c.rsa) return;
      cfg.CertFile = RsaCerts().cert;
      cfg.KeyFile = RsaCerts().key;
    });
    RawTls t;
    t.priority = c.priority;
    EXPECT_EQ(t.Connect(h.Port()), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(gnutls_cipher_get(t.s) == GNUTLS_CIPHER_AES_128_GCM ||
                  gnutls_cipher_get(t.s) == GNUTLS_CIPHER_AES_256_GCM ||
                  gnutls_cipher_get(t.s) == GNUTLS_CIPHER_CHACHA20_POLY1305,
              true)
        << c.what;
  }
}

TEST(TcpLoop, APortInUseFailsToListen) {
  Harness h;
  loop::Group g(2);
  TcpLoopConfig cfg;
  cfg.Addr = fmt::format("127.0.0.1:{}", h.Port());
  cfg.CertFile = Certs().cert;
  cfg.KeyFile = Certs().key;
  auto l = TcpLoopListener::Listen(g, cfg, [](loop::Loop&, std::unique_ptr<Stream>) {});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Text().starts_with("tcp listen: bind tcp port ")) << l.error().Text();
  cfg.Addr = "127.0.0.1:0";
  cfg.KeyFile = "/nonexistent.pem";
  l = TcpLoopListener::Listen(g, cfg, [](loop::Loop&, std::unique_ptr<Stream>) {});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Text().starts_with("load cert: ")) << l.error().Text();
  // The first listener still has every connection.
  auto c = MustDial(h.DialCfg());
  ASSERT_TRUE(c);
  ExpectEcho(*c, Pattern(10, 1));
}

TEST(TcpLoop, SessionsResume) {
  Harness h;
  auto dialer = transport::TcpDialer::New(h.DialCfg());
  ASSERT_TRUE(dialer);
  for (int i = 0; i < 3; i++) {
    auto c = (*dialer)->Dial();
    ASSERT_TRUE(c) << c.error().Text();
    ExpectEcho(**c, Pattern(100, uint8_t(i)));  // reads the ticket too
    ASSERT_TRUE((*c)->Close());
  }
  EXPECT_GE((*dialer)->Resumed(), 2);
}

// Two clients on two threads, each resuming every conversation after its
// first: the frames go as early data and come back whole.
TEST(TcpLoop, EarlyFramesFromResumedClients) {
  Harness h(2, [](TcpLoopConfig& c) { c.EarlyData = true; });
  auto run = [&](uint8_t seed) {
    auto dialer = transport::TcpDialer::New(h.DialCfg());
    ASSERT_TRUE(dialer);
    for (int i = 0; i < 5; i++) {
      auto c = (*dialer)->Dial();
      ASSERT_TRUE(c) << c.error().Text();
      auto f = Pattern(200, uint8_t(seed + i));
      ExpectEcho(**c, f);
      ASSERT_TRUE((*c)->Close());
    }
    EXPECT_EQ((*dialer)->EarlyAccepted(), 4);
  };
  std::thread other(run, 100);
  run(0);
  other.join();
}

TEST(TcpLoop, HandshakeDeadlineClosesSilentClientsOnly) {
  Harness h(2, [](TcpLoopConfig& c) { c.HandshakeTimeout = 300ms; });
  // A client that completed its handshake has no time limit.
  auto idle = MustDial(h.DialCfg());
  ASSERT_TRUE(idle);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<int> silent;
  for (int i = 0; i < 20; i++) silent.push_back(RawConnect(h.Port()));
  int partial = RawConnect(h.Port());  // starts a ClientHello, never finishes it
  uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  ASSERT_EQ(::write(partial, hello, sizeof hello), ssize_t(sizeof hello));
  silent.push_back(partial);
  // Others are served meanwhile.
  {
    auto c = MustDial(h.DialCfg());
    ASSERT_TRUE(c);
    ExpectEcho(*c, Pattern(1000, 1));
  }
  EXPECT_TRUE(h.obs.WaitFor(200ms, [&] { return h.Stats().handshaking == 21; }));
  for (int fd : silent) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t b;
    ssize_t n = ::recv(fd, &b, 1, 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    ::close(fd);
  }
  EXPECT_TRUE(h.obs.WaitFor(2s, [&] { return h.Stats().handshaking == 0; }));
  std::this_thread::sleep_for(300ms);  // well past the deadline
  ExpectEcho(*idle, Pattern(1000, 2));
}

TEST(TcpLoop, AnnouncedHugeFrameCostsNothingUntilItArrives) {
  Harness h;
  std::vector<std::unique_ptr<transport::Conn>> cs;
  for (int i = 0; i < 20; i++) {
    cs.push_back(MustDial(h.DialCfg()));
    ASSERT_TRUE(cs.back());
    ExpectEcho(*cs.back(), Pattern(10, 1));
  }
  size_t rss0 = RssBytes();
  for (auto& c : cs) ASSERT_TRUE(c->Send(Prefix(transport::kMaxFrame)));  // 256 MiB announced
  // Every prefix has arrived once each stream holds its first step; then
  // only that 16 KiB step each, not 20 × 256 MiB.
  ASSERT_TRUE(h.obs.WaitFor(10s, [&] { return h.Stats().recv_buffered >= 20 * (16 << 10); }))
      << h.Stats().recv_buffered;
  EXPECT_EQ(h.Stats().recv_buffered, 20 * (16 << 10));
  size_t rss1 = RssBytes();
  std::printf("RSS growth after 20 announced 256 MiB frames: %zu KiB\n",
              (rss1 > rss0 ? rss1 - rss0 : 0) >> 10);
  EXPECT_LT(rss1, rss0 + (16 << 20));
  // The buffer grows with what arrives, no further.
  auto part = Pattern(1 << 20, 5);
  ASSERT_TRUE(cs[0]->Send(part));
  EXPECT_TRUE(h.obs.WaitFor(5s, [&] { return h.Stats().recv_buffered >= (1 << 20); }));
  EXPECT_LE(h.Stats().recv_buffered, 19 * (16 << 10) + 2 * (1 << 20) + (16 << 10));
  // Leaving inside the frame: "unexpected EOF"; the buffers go.
  for (auto& c : cs) (void)c->Close();
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == 20; }));
  EXPECT_EQ(h.Stats().recv_buffered, 0);
  std::lock_guard lk(h.obs.mu);
  for (auto& e : h.obs.ended) EXPECT_EQ(e, "unexpected EOF");
}

TEST(TcpLoop, FrameOverTheLimitFailsTheStream) {
  Harness h;
  auto c = MustDial(h.DialCfg());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Prefix(transport::kMaxFrame + 1)));
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == 1; }));
  {
    std::lock_guard lk(h.obs.mu);
    EXPECT_EQ(h.obs.closed[0], "transport: frame too large: 268435457");
  }
  EXPECT_FALSE(c->Recv());  // the server closed the connection
}

TEST(TcpLoop, SlowReaderHoldsTheQueueAtTheHighWaterMark) {
  constexpr size_t kHigh = 1 << 20, kLow = 256 << 10, kTotal = 48 << 20;
  Harness h(2, [](TcpLoopConfig& c) {
    c.HighWater = kHigh;
    c.LowWater = kLow;
  });
  auto c = MustDial(h.DialCfg());
  ASSERT_TRUE(c);
  ASSERT_TRUE(transport::WriteFrame(*c, base::AsBytes(fmt::format("FLOOD {}", kTotal))));
  // Not reading: the kernel's buffers fill, then the queue up to the mark.
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.falses.load() > 0; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.obs.falses.load(), 1u);
  EXPECT_EQ(h.obs.writables.load(), 0u);
  EXPECT_LT(h.obs.floodSent.load(), kTotal);
  auto queued = h.Stats().send_queued;
  std::printf("stalled: %zu sent, %lld queued, max queued %zu\n", h.obs.floodSent.load(),
              (long long)queued, h.obs.maxQueued.load());
  EXPECT_GE(queued, int64_t(kHigh));
  EXPECT_LE(queued, int64_t(kHigh + kFloodFrame + 4));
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
  // The last frame may arrive before the loop thread marks the end.
  EXPECT_TRUE(h.obs.WaitFor(2s, [&] { return h.obs.floodDone.load(); }));
  EXPECT_GE(h.obs.writables.load(), 1u);
  EXPECT_LE(h.obs.maxQueued.load(), kHigh + kFloodFrame + 4);
  // An echo still works after the flood.
  ExpectEcho(*c, Pattern(5000, 9));
}

TEST(TcpLoop, CloseFlushesEverythingThenSendsCloseNotify) {
  Harness h;
  auto c = MustDial(h.DialCfg());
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
}

TEST(TcpLoop, PeerResetEndsTheStreamWithAClearError) {
  Harness h;
  RawTls t;
  ASSERT_TRUE(t.Connect(h.Port()));
  std::string msg = "FLOOD 67108864";
  auto pre = Prefix(uint32_t(msg.size()));
  ASSERT_TRUE(t.Write(pre));
  ASSERT_TRUE(t.Write(base::AsBytes(msg)));
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.falses.load() > 0; }));
  t.Reset();
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.obs.closed.size() == 1; }));
  std::lock_guard lk(h.obs.mu);
  std::printf("reset seen as: %s\n", h.obs.closed[0].c_str());
  ASSERT_EQ(h.obs.closedErr.size(), 1u);
  EXPECT_TRUE(h.obs.closedErr[0].Is(base::ErrKind::kClosed)) << h.obs.closed[0];
  EXPECT_TRUE(h.obs.closed[0].starts_with("tcp: ")) << h.obs.closed[0];
  EXPECT_EQ(h.Stats().send_queued, 0);
}

TEST(TcpLoop, OwnerMayDestroyTheStreamInsideAnEvent) {
  Harness h;
  auto c = MustDial(h.DialCfg());
  ASSERT_TRUE(c);
  ExpectEcho(*c, Pattern(10, 1));
  ASSERT_TRUE(transport::WriteFrame(*c, base::AsBytes(std::string("DROP"))));
  EXPECT_FALSE(c->Recv());  // aborted: the connection just ends
  EXPECT_TRUE(h.obs.WaitFor(5s, [&] { return h.Stats().streams == 0; }));
}

TEST(TcpLoop, ThreadCountStaysConstantWithTwoThousandIdleConnections) {
  Harness h(2, [](TcpLoopConfig& c) { c.HandshakeTimeout = 60s; });
  {
    auto warm = MustDial(h.DialCfg());
    ASSERT_TRUE(warm);
    ExpectEcho(*warm, Pattern(10, 1));
  }
  int threads0 = ThreadCount();
  size_t rss0 = RssBytes();
  constexpr int kConns = 2000, kDialers = 8;
  std::vector<std::unique_ptr<transport::Conn>> conns(kConns);
  std::vector<int> raw;
  {
    auto dialer = transport::TcpDialer::New(h.DialCfg());
    ASSERT_TRUE(dialer);
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    // Three in four finish their handshake and wait as conversations; the
    // rest are bare TCP connections waiting in their handshake.
    for (int t = 0; t < kDialers; t++)
      ts.emplace_back([&, t] {
        for (int i = t; i < kConns * 3 / 4; i += kDialers) {
          auto c = (*dialer)->Dial();
          if (c)
            conns[size_t(i)] = std::move(*c);
          else
            failed++;
        }
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(failed, 0);
    for (int i = kConns * 3 / 4; i < kConns; i++) raw.push_back(RawConnect(h.Port()));
  }
  EXPECT_TRUE(h.obs.WaitFor(20s, [&] {
    auto s = h.Stats();
    return s.streams == kConns * 3 / 4 && s.handshaking == kConns / 4;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ThreadCount(), threads0);
  size_t rss1 = RssBytes();
  std::printf("%d idle connections: threads %d -> %d, RSS +%zu KiB (client and server sides)\n",
              kConns, threads0, ThreadCount(), (rss1 > rss0 ? rss1 - rss0 : 0) >> 10);
  // They are all alive.
  ExpectEcho(*conns[0], Pattern(10, 2));
  ExpectEcho(*conns[kConns * 3 / 4 - 1], Pattern(10, 3));
  for (int fd : raw) ::close(fd);
  for (auto& c : conns)
    if (c) (void)c->Close();
}

TEST(TcpLoop, OutOfDescriptorsPausesAcceptingWithoutSpinning) {
  Harness h(1, [](TcpLoopConfig& c) { c.AcceptPause = 100ms; });
  {
    auto warm = MustDial(h.DialCfg());
    ASSERT_TRUE(warm);
    ExpectEcho(*warm, Pattern(10, 1));
  }
  // The warm-up conversation's socket is closed (it would free a descriptor).
  ASSERT_TRUE(h.obs.WaitFor(5s, [&] { return h.Stats().streams == 0; }));
  // Everything the client needs exists before the descriptors run out (the
  // sanitizers' own checks need descriptors too): its socket, unconnected,
  // and its thread, which then runs plain GnuTLS calls only.
  RawTls t;
  t.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(t.fd, 0);
  std::latch connected(1);
  std::atomic<bool> handshaken{false};
  std::thread client([&] {
    connected.wait();
    handshaken = t.Handshake();  // waits: the server cannot accept
  });
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (;;) {
    int fd = ::dup(0);
    if (fd < 0) break;
    fill.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(h.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(t.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  connected.count_down();
  std::this_thread::sleep_for(200ms);
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  auto pauses0 = h.Stats().accept_pauses;
  auto cpu0 = cpu();
  std::this_thread::sleep_for(1s);
  auto used = cpu() - cpu0;
  auto pauses = h.Stats().accept_pauses - pauses0;
  bool early = handshaken.load();
  for (int fd : fill) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  std::printf("1 s out of descriptors: %lld us of CPU, %lld pauses\n",
              (long long)std::chrono::duration_cast<std::chrono::microseconds>(used).count(),
              (long long)pauses);
  EXPECT_FALSE(early);
  EXPECT_GE(pauses, 5);  // it keeps trying, every AcceptPause
  EXPECT_LE(pauses, 15);
  EXPECT_LT(used, 300ms);  // and does not spin
  // Descriptors are back: the waiting client is accepted and served.
  client.join();
  ASSERT_TRUE(handshaken.load());
  auto msg = Pattern(100, 4);
  auto pre = Prefix(uint32_t(msg.size()));
  ASSERT_TRUE(t.Write(pre));
  ASSERT_TRUE(t.Write(msg));
  std::vector<uint8_t> back(4 + msg.size());
  ASSERT_TRUE(t.ReadFull(back));
  EXPECT_EQ(base::GetU32(back.data()), msg.size());
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), back.begin() + 4));
}

}  // namespace
