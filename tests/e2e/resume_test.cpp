// Resume by offset and by event id, and recovery after a restart, against
// the real relay-server over both transports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

std::string str(const base::ByteVec& v) { return std::string(v.begin(), v.end()); }

// Twenty server-sent events with ids, then the end.
std::string events() {
  std::string s;
  for (int i = 1; i <= 20; i++)
    s += "id: " + std::to_string(i) + "\ndata: event number " + std::to_string(i) + "\n\n";
  return s;
}

class Resume : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    GenCert(dir_.path);
    up_.On("/sse", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(events(), "text/event-stream");
    });
    up_.On("/big", [](const httplib::Request&, httplib::Response& w) {
      std::string big;
      for (int i = 0; i < 5000; i++) big += "line " + std::to_string(i) + " of a big body\n";
      w.set_content(big, "text/plain");
    });
    // Writes a first piece, then trickles until the test opens the gate
    // (a departed client shows at its next failed send).
    up_.On("/gated", [this](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first-", 6);
        for (int i = 0; i < 1000 && !gate_; i++) {
          sink.write(".", 1);
          std::this_thread::sleep_for(20ms);
        }
        sink.write("second", 6);
        sink.done();
        return true;
      });
    });
    up_.On("/nohead", [this](const httplib::Request&, httplib::Response& w) {
      for (int i = 0; i < 1000 && !gate_; i++) std::this_thread::sleep_for(10ms);
      w.set_content("late", "text/plain");
    });
    up_.On("/broken", [this](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        // Far past the relay's deadline, however late a loaded machine
        // fires it; TearDown opens the gate.
        for (int i = 0; i < 500 && !gate_; i++) std::this_thread::sleep_for(20ms);
        sink.done();
        return true;
      });
    });
    Start();
  }
  void TearDown() override { gate_ = true; }

  // The gated upstreams hold until a test opens the gate, which a loaded
  // machine may take seconds to reach: only the test that wants the
  // deadline asks for a short one.
  void Start(const std::string& upstreamTimeout = "1m") {
    dialer_.reset();
    srv_.reset();  // one server at a time on the spool
    srv_ = std::make_unique<Server>(
        dir_.path,
        std::vector<std::string>{"-upstream", up_.URL(), "-upstream-timeout", upstreamTimeout});
    dialer_ = std::make_unique<client::Dialer>(GetParam(), Dial(*srv_, dir_.path));
  }

  client::Exchange Request(const std::string& path, const codec::Hash& key, bool zstd = false) {
    client::Call call;
    call.path = path;
    call.idemKey = key;
    call.acceptZstd = zstd;
    auto payload = client::BuildRequest(call);
    auto c = dialer_->Open();
    EXPECT_TRUE(c.has_value());
    if (!c) return {};
    return client::Run(**c, meta::FrameType::kRequest, *payload);
  }
  client::Exchange Resume_(const codec::Hash& key, int64_t from, std::string id = "",
                           bool zstd = false, const client::Handlers& h = {}) {
    auto c = dialer_->Open();
    EXPECT_TRUE(c.has_value());
    if (!c) return {};
    return client::Run(**c, meta::FrameType::kResume, client::ResumePayload(key, from, id, zstd),
                       h);
  }
  // Opens the gate once the resume info is in: what it reports is settled
  // before the entry can move on, however slowly the resume got there.
  client::Handlers GateAtInfo() {
    client::Handlers h;
    h.info = [this](const meta::ResumeInfo&) {
      gate_ = true;
      return true;
    };
    return h;
  }
  // Starts a request and drops it after the head frame.
  void StartAndLeave(const std::string& path, const codec::Hash& key) {
    client::Call call;
    call.path = path;
    call.idemKey = key;
    auto payload = client::BuildRequest(call);
    auto c = dialer_->Open();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(transport::WriteFrame(**c, meta::WrapFrame(meta::FrameType::kRequest, *payload)));
    if (path != "/nohead") {
      ASSERT_TRUE((*c)->Recv().has_value());
    } else {
      for (int i = 0; i < 500 && up_.Count(path) == 0; i++) std::this_thread::sleep_for(10ms);
    }
    (*c)->Close();
    c->reset();
    dialer_->Reset();  // a QUIC stream goes with its connection
  }

  // The request log is written after each conversation ends: wait for n.
  std::vector<nlohmann::json> LogLines(size_t n) { return WaitForRecords(srv_->RequestLog(), n); }

  TempDir dir_;
  Upstream up_;
  std::atomic<bool> gate_{false};
  std::unique_ptr<Server> srv_;
  std::unique_ptr<client::Dialer> dialer_;
};

TEST_P(Resume, ByOffsetFromACompleteEntry) {
  auto key = client::RandomKey();
  auto full = Request("/sse", key);
  ASSERT_EQ(full.outcome, client::Exchange::kEnd);
  std::string body = str(full.body);
  struct {
    int64_t from, want;
  } cases[] = {{-5, 0}, {10, 10}, {int64_t(body.size()), int64_t(body.size())},
               {int64_t(body.size()) + 100, int64_t(body.size())}};
  for (auto& c : cases) {
    auto x = Resume_(key, c.from);
    ASSERT_EQ(x.outcome, client::Exchange::kEnd) << c.from << x.brokenBy;
    ASSERT_TRUE(x.hasInfo);
    EXPECT_EQ(x.info.Status, 200);
    EXPECT_EQ(x.info.Written, int64_t(body.size()));
    EXPECT_TRUE(x.info.Complete);
    EXPECT_TRUE(x.info.Error.empty());
    EXPECT_NE(x.info.Headers.sv().find("Content-Type:text/event-stream"), std::string::npos);
    EXPECT_EQ(x.frames[0], meta::FrameType::kResumeInfo);
    EXPECT_EQ(str(x.body), body.substr(size_t(c.want))) << c.from;
    if (c.want == int64_t(body.size())) {
      // At the end: resume info, head frame and FrameEnd only.
      EXPECT_EQ(x.frames,
                (std::vector<meta::FrameType>{meta::FrameType::kResumeInfo,
                                              meta::FrameType::kResponse, meta::FrameType::kEnd}));
    }
  }
  auto lines = LogLines(1 + std::size(cases));
  ASSERT_EQ(lines.size(), 1 + std::size(cases));
  EXPECT_EQ(lines.back()["method"], "RESUME");
  EXPECT_EQ(lines.back()["path"], "key=" + base::Hex(std::span(key.data(), 4)));
  EXPECT_EQ(lines.back()["enc"], "resume");
  EXPECT_EQ(lines.back()["status"], 200);
  EXPECT_EQ(up_.Count("/sse"), 1u);
}

TEST_P(Resume, ByEventID) {
  auto key = client::RandomKey();
  auto full = Request("/sse", key);
  ASSERT_EQ(full.outcome, client::Exchange::kEnd);
  std::string body = str(full.body);
  std::string after7 = "id: 7\ndata: event number 7\n\n";
  size_t off7 = body.find(after7) + after7.size();
  // A known id overrides even a larger offset.
  auto x = Resume_(key, int64_t(body.size()), "7");
  EXPECT_EQ(str(x.body), body.substr(off7));
  // An unknown id leaves the offset in force.
  x = Resume_(key, 5, "nope");
  EXPECT_EQ(str(x.body), body.substr(5));
}

TEST_P(Resume, UnknownKeyAsksForTheRequestAndLeavesNothing) {
  auto key = client::RandomKey();
  auto x = Resume_(key, 0);
  EXPECT_EQ(x.outcome, client::Exchange::kResend);
  EXPECT_EQ(x.frames, std::vector<meta::FrameType>{meta::FrameType::kResend});
  EXPECT_EQ(up_.Count("/sse"), 0u);
  auto full = Request("/sse", key);  // creates a fresh entry and calls the upstream
  EXPECT_EQ(full.outcome, client::Exchange::kEnd);
  EXPECT_EQ(up_.Count("/sse"), 1u);
  auto lines = LogLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.front()["enc"], "resume-miss");
  EXPECT_EQ(lines.front()["status"], 409);
}

TEST_P(Resume, CompressedEntryNeedsZstd) {
  auto key = client::RandomKey();
  auto full = Request("/big", key, true);
  ASSERT_EQ(full.outcome, client::Exchange::kEnd);
  ASSERT_EQ(full.encoding, 2);
  std::string body = str(full.body);
  auto x = Resume_(key, 1000, "", false);
  EXPECT_EQ(x.outcome, client::Exchange::kResend);
  EXPECT_TRUE(srv_->WaitLog("续传客户端不支持下行压缩，要求重发（key=" +
                            base::Hex(std::span(key.data(), 4)) + "）"));
  x = Resume_(key, 1000, "", true);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd);
  EXPECT_EQ(x.encoding, 2);
  EXPECT_EQ(str(x.body), body.substr(1000));
}

TEST_P(Resume, LiveEntryWaitsForNewBytes) {
  auto key = client::RandomKey();
  StartAndLeave("/gated", key);
  ASSERT_TRUE(srv_->WaitLog("客户端断开，条目转入幂等区"));
  // Beyond the written count: clamped, then waits.
  auto x = Resume_(key, int64_t(1) << 40, "", false, GateAtInfo());
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy;
  EXPECT_FALSE(x.info.Complete);
  EXPECT_GE(x.info.Written, 6);
  EXPECT_TRUE(str(x.body).ends_with("second"));
  auto full = Request("/gated", key);  // replay of the finished entry
  std::string all = str(full.body);
  EXPECT_TRUE(all.starts_with("first-"));
  EXPECT_TRUE(all.ends_with(str(x.body)));
  EXPECT_LE(int64_t(all.size() - x.body.size()), x.info.Written);
}

TEST_P(Resume, EntryWithoutHeadYet) {
  auto key = client::RandomKey();
  StartAndLeave("/nohead", key);
  for (int i = 0; i < 200 && up_.Count("/nohead") == 0; i++) std::this_thread::sleep_for(10ms);
  auto x = Resume_(key, 0, "", false, GateAtInfo());
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy;
  EXPECT_EQ(x.info.Status, 0);
  EXPECT_TRUE(x.info.Headers.empty());
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(str(x.body), "late");
}

TEST_P(Resume, EntryThatFailedCarriesItsError) {
  Start("1s");
  auto key = client::RandomKey();
  auto first = Request("/broken", key);
  ASSERT_EQ(first.outcome, client::Exchange::kError);
  auto x = Resume_(key, 2);
  ASSERT_EQ(x.outcome, client::Exchange::kError);
  EXPECT_TRUE(x.info.Complete);
  EXPECT_NE(x.info.Error.find("deadline"), std::string::npos) << x.info.Error;
  EXPECT_EQ(str(x.body), "rtial");
  EXPECT_EQ(x.error, "upstream: " + x.info.Error);
  auto lines = LogLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back()["status"], 502);
}

TEST_P(Resume, RestartKeepsFinishedAndDetachedEntries) {
  auto done = client::RandomKey();
  auto sse = client::RandomKey();
  auto detached = client::RandomKey();
  auto attached = client::RandomKey();
  auto full = Request("/big", done);
  ASSERT_EQ(full.outcome, client::Exchange::kEnd);
  ASSERT_EQ(Request("/sse", sse).outcome, client::Exchange::kEnd);
  StartAndLeave("/gated", detached);  // detached while its pump waits
  ASSERT_TRUE(srv_->WaitLog("客户端断开，条目转入幂等区"));
  // One client still attached to a live entry in "tmp".
  client::Call call;
  call.path = "/gated";
  call.idemKey = attached;
  auto payload = client::BuildRequest(call);
  auto live = dialer_->Open();
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(transport::WriteFrame(**live, meta::WrapFrame(meta::FrameType::kRequest, *payload)));
  ASSERT_TRUE((*live)->Recv().has_value());

  srv_->Kill(SIGKILL);
  live->reset();
  dialer_.reset();
  gate_ = true;
  Start();

  EXPECT_TRUE(fs::is_empty(srv_->Spool() / "tmp"));
  auto replay = Request("/big", done);
  EXPECT_EQ(replay.body, full.body);
  auto r = Resume_(done, 0);
  EXPECT_EQ(r.body, full.body);
  // The detached entry was still being received: it comes back with what
  // its sidecar recorded, then says the response was cut, never that it ended.
  r = Resume_(detached, 0);
  EXPECT_EQ(r.outcome, client::Exchange::kError);
  EXPECT_TRUE(r.info.Complete);
  EXPECT_EQ(r.info.Error, "spool: response interrupted by a restart");
  EXPECT_EQ(r.error, "upstream: spool: response interrupted by a restart");
  EXPECT_EQ(int64_t(r.body.size()), r.info.Written);
  EXPECT_TRUE(str(r.body).starts_with("first-"));
  auto cut = Request("/gated", detached);
  EXPECT_EQ(cut.outcome, client::Exchange::kError);
  EXPECT_EQ(cut.body, r.body);
  EXPECT_EQ(up_.Count("/gated"), 2u) << "the cut response is replayed, not fetched again";
  // The attached one was in "tmp": gone.
  EXPECT_EQ(Resume_(attached, 0).outcome, client::Exchange::kResend);
  // Event ids resolve again after the index was rebuilt.
  std::string body = events();
  std::string after3 = "id: 3\ndata: event number 3\n\n";
  r = Resume_(sse, 0, "3");
  EXPECT_EQ(str(r.body), body.substr(body.find(after3) + after3.size()));
  EXPECT_EQ(up_.Count("/big"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Resume, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace e2e
