// What one client can make the relay hold in memory: answers it never
// reads, request frames it sends slowly, a frame no budget could hold. The
// server runs with small budgets; its peak RSS is read from /proc, and
// honest clients are served byte for byte meanwhile.

#include <fmt/format.h>
#include <sys/resource.h>

#include <fstream>
#include <iostream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr int64_t kProcMB = 48, kConnMB = 24;
// What a process holds that no budget counts: the state of every
// connection and stream (TLS, QUIC, the conversation), allocator slack.
constexpr int64_t kUncountedMB = 48;

void RaiseNoFile() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

class Memory : public TransportSuite {
 protected:
  void SetUp() override {
    TransportSuite::SetUp();
    RaiseNoFile();
    small_ = Noise(1 << 20, 1);
    big_ = Noise(16 << 20, 2);
    up_.On("/small", [this](const httplib::Request&, httplib::Response& w) {
      w.set_content(small_, "application/octet-stream");
    });
    up_.On("/big", [this](const httplib::Request&, httplib::Response& w) {
      w.set_content(big_, "application/octet-stream");
    });
    metricsPort_ = FreePort();
    s_ = std::make_unique<Server>(
        dir_.path, std::vector<std::string>{"-upstream", up_.URL(), "-mem-mb", std::to_string(kProcMB),
                                            "-conn-mem-mb", std::to_string(kConnMB), "-metrics",
                                            "127.0.0.1:" + std::to_string(metricsPort_)});
  }

  client::Dialer Dialer() { return client::Dialer(GetParam(), Dial(*s_, dir_.path)); }

  // A whole exchange on a new conversation; its body, or why it failed.
  std::string Exchange(meta::FrameType t, const base::ByteVec& payload) {
    auto d = Dialer();
    auto conn = d.Open();
    if (!conn) return "open: " + conn.error().Text();
    auto x = client::Run(**conn, t, payload);
    if (x.outcome != client::Exchange::kEnd)
      return fmt::format("outcome {} error \"{}\" broken by \"{}\"", int(x.outcome), x.error, x.brokenBy);
    return std::string(base::AsText(x.body));
  }
  std::string Fetch(const std::string& path, const codec::Hash& key) {
    client::Call call;
    call.path = path;
    call.idemKey = key;
    return Exchange(meta::FrameType::kRequest, *client::BuildRequest(call));
  }
  std::string Resume(const codec::Hash& key) {
    return Exchange(meta::FrameType::kResume, client::ResumePayload(key, 0, "", false));
  }

  double Resumed() { return Sample(Scrape(metricsPort_), "relay_resumes_total", {{"outcome", "ok"}}); }
  int64_t PeakGrowthMB(int64_t baseKB) { return (StatusKB(s_->Pid(), "VmHWM") - baseKB) >> 10; }

  // Hostile conversations on one QUIC connection, or one TLS connection each.
  struct Hostile {
    std::unique_ptr<transport::QuicClient> qc;
    std::vector<std::unique_ptr<transport::Conn>> conns;
    std::string error;
  };
  Hostile Open(size_t n) {
    Hostile h;
    auto d = Dialer();
    if (GetParam() == "quic") {
      auto qc = transport::DialQUIC(Dial(*s_, dir_.path));
      if (!qc) {
        h.error = qc.error().Text();
        return h;
      }
      h.qc = std::move(*qc);
    }
    for (size_t i = 0; i < n; i++) {
      auto c = h.qc ? h.qc->OpenStream() : d.Open();
      if (!c) {
        h.error = fmt::format("open {}: {}", i, c.error().Text());
        return h;
      }
      h.conns.push_back(std::move(*c));
    }
    return h;
  }

  Upstream up_{16};
  std::string small_, big_;
  int metricsPort_ = 0;
  std::unique_ptr<Server> s_;
};

// Thousands of conversations resume a stored entry and read nothing: the
// answer bytes stay in the spool, not in the relay's memory, and everyone
// else is served.
TEST_P(Memory, ResumesThatNeverReadHoldNoMoreThanTheBudget) {
  // TLS: an entry larger than what the kernel's socket buffers take, or the
  // answer would leave whole.
  const bool quic = GetParam() == "quic";
  const std::string path = quic ? "/small" : "/big";
  const std::string& body = quic ? small_ : big_;
  const size_t n = quic ? 2000 : 200;
  codec::Hash stored = client::RandomKey();
  ASSERT_EQ(Fetch(path, stored), body);
  int64_t base = StatusKB(s_->Pid(), "VmRSS");
  ASSERT_GT(base, 0);

  Hostile h = Open(n);
  ASSERT_EQ(h.error, "");
  auto resume = client::ResumePayload(stored, 0, "", false);
  for (auto& c : h.conns)
    ASSERT_TRUE(transport::WriteFrame(*c, meta::WrapFrame(meta::FrameType::kResume, resume)));
  // Every hostile resume has begun to answer (counted as it starts).
  ASSERT_TRUE(Eventually([&] { return Resumed() >= double(n); }, 120s)) << Resumed();

  // An honest client meanwhile: a new answer and the stored one, whole.
  codec::Hash fresh = client::RandomKey();
  EXPECT_EQ(Fetch("/big", fresh), big_);
  EXPECT_EQ(Resume(stored), body);
  int64_t grown = PeakGrowthMB(base);
  EXPECT_RSS_GROWTH_BELOW(grown, kProcMB + kUncountedMB);
  std::cout << fmt::format("[ note ] {} conversations: RSS {} MiB, peak +{} MiB\n", n, base >> 10, grown);

  // The hostile client leaves; every entry still replays.
  h.conns.clear();
  if (h.qc) h.qc->Close();
  EXPECT_EQ(Resume(stored), body);
  EXPECT_EQ(Resume(fresh), big_);
  EXPECT_TRUE(s_->Alive());
}

// Request frames sent slowly, each announced large: what arrives is held
// only up to the budget (the rest waits in the client, pushed back by flow
// control), and a request on another connection completes.
TEST_P(Memory, SlowLargeRequestFramesStayWithinTheBudget) {
  const size_t n = 24;
  const size_t each = 16 << 20;  // of a frame announcing 20 MiB, within the budgets
  int64_t base = StatusKB(s_->Pid(), "VmRSS");
  Hostile h = Open(n);
  ASSERT_EQ(h.error, "");
  std::atomic<size_t> started{0}, finished{0};
  std::vector<std::thread> ws;
  std::string chunk(256 << 10, 'x');
  for (auto& c : h.conns)
    ws.emplace_back([&, c = c.get()] {
      uint8_t prefix[4];
      base::PutU32(prefix, 20u << 20);
      bool ok = c->Send(prefix).has_value();
      for (size_t sent = 0; ok && sent < each; sent += chunk.size()) {
        ok = c->Send(base::AsBytes(chunk)).has_value();
        if (sent == 0) started++;
      }
      finished++;
    });
  ASSERT_TRUE(Eventually([&] { return started.load() == n; }, 60s)) << started.load();
  // A relay that takes everything lets every writer finish; one that holds
  // to its budget keeps most of them waiting, and this wait runs out.
  (void)Eventually([&] { return finished.load() == n; }, 20s);
  EXPECT_EQ(Fetch("/small", client::RandomKey()), small_);
  int64_t grown = PeakGrowthMB(base);
  EXPECT_RSS_GROWTH_BELOW(grown, kProcMB + kUncountedMB);
  std::cout << fmt::format("[ note ] {} slow frames: RSS {} MiB, peak +{} MiB\n", n, base >> 10, grown);
  // Leaving ends the blocked writers.
  if (h.qc) h.qc->Close();
  for (auto& c : h.conns)
    if (int fd = c->Socket(); fd >= 0) shutdown(fd, SHUT_RDWR);
  for (auto& w : ws) w.join();
  h.conns.clear();
  EXPECT_EQ(Fetch("/small", client::RandomKey()), small_);
}

// A request frame larger than the process budget can never be held: the
// client hears why at once instead of waiting.
TEST_P(Memory, AFrameLargerThanTheBudgetGetsAClearError) {
  auto d = Dialer();
  auto conn = d.Open();
  ASSERT_TRUE(conn);
  uint8_t prefix[4];
  base::PutU32(prefix, uint32_t(kProcMB + 1) << 20);
  // The prefix alone: the server answers before any of the frame's bytes.
  ASSERT_TRUE((*conn)->Send(prefix));
  auto x = client::Receive(**conn);
  EXPECT_EQ(x.outcome, client::Exchange::kError);
  EXPECT_EQ(x.error, fmt::format("frame of {} bytes is larger than the memory budget ({} bytes)",
                                 (kProcMB + 1) << 20, kConnMB << 20));
  EXPECT_EQ(Fetch("/small", client::RandomKey()), small_);
}

// A compressed body that declares more than the budget could hold is
// refused before it is rebuilt; one that fits is rebuilt and sent on.
TEST_P(Memory, ACompressedBodyLargerThanTheBudgetGetsAClearError) {
  const int64_t big = (kConnMB + 1) << 20;
  client::Call call;
  call.method = "POST";
  call.path = "/small";
  call.encoding = 2;
  call.body.assign(size_t(big), 'z');
  call.idemKey = client::RandomKey();
  EXPECT_EQ(Exchange(meta::FrameType::kRequest, *client::BuildRequest(call)),
            fmt::format(
                "outcome {} error \"decode: body of {} bytes is larger than the memory budget ({} "
                "bytes)\" broken by \"\"",
                int(client::Exchange::kError), big, kConnMB << 20));
  call.body.resize(4 << 20);
  call.idemKey = client::RandomKey();
  EXPECT_EQ(Exchange(meta::FrameType::kRequest, *client::BuildRequest(call)), small_);
  auto seen = up_.Seen_();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().body, std::string(4 << 20, 'z'));
}

// A client that reads a large answer slowly gets every byte, while the
// relay holds no more of it than its window.
TEST_P(Memory, ASlowReaderGetsEveryByteWithFlatMemory) {
  int64_t base = StatusKB(s_->Pid(), "VmRSS");
  auto d = Dialer();
  auto conn = d.Open();
  ASSERT_TRUE(conn);
  client::Call call;
  call.path = "/big";
  call.idemKey = client::RandomKey();
  std::string got;
  client::Handlers hs = SlowReader(got);
  auto x = client::Run(**conn, meta::FrameType::kRequest, *client::BuildRequest(call), hs);
  EXPECT_EQ(x.outcome, client::Exchange::kEnd) << x.error << x.brokenBy;
  EXPECT_TRUE(got == big_) << got.size();
  int64_t grown = PeakGrowthMB(base);
  EXPECT_RSS_GROWTH_BELOW(grown, 16);
}

INSTANTIATE_TEST_SUITE_P(Transports, Memory, ::testing::Values("quic", "tcp"));

}  // namespace
}  // namespace e2e
