// The relay core's own pieces: request checks, and conversations served on
// a real loopback listener, without the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/server/conversation.h"
#include "cmd/server/relay.h"
#include "internal/downlink/downlink.h"
#include "internal/loop/loop.h"
#include "tests/transport/test_util.h"
#include "tools/client/client.h"

namespace {

TEST(UpstreamURL, SchemeMatchesInAnyCase) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://up.example", true},   {"https://up.example/x", true},
      {"HTTP://up.example", true},   {"HtTpS://127.0.0.1:8080/", true},
      {"ftp://up.example", false},   {"http:/up.example", false},
      {"httpx://up.example", false}, {"http", false},
      {"", false},                   {" http://up.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(relay::httpURL(c.url), c.ok) << c.url;
}

// A spool, a collector and a TLS listener on one loop: enough for resumes
// of entries the test stores itself.
class Conversations : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/server-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto mgr = spool::Manager::New((dir_ / "spool").string(), 0, 0);
    ASSERT_TRUE(mgr) << mgr.error().Text();
    mgr_ = std::move(*mgr);
    auto col = stats::Collector::New((dir_ / "log.jsonl").string(), (dir_ / "stats.json").string());
    ASSERT_TRUE(col) << col.error().Text();
    col_ = std::move(*col);
    s_.spool = mgr_.get();
    s_.col = col_.get();
    transport::Server ts = transport_test::LoopbackServer();
    ts.Loops = &loops_;
    ts.OnStream = [this](loop::Loop& l, std::unique_ptr<transport::Stream> st) {
      relay::converse(s_, l, std::move(st));
    };
    auto ln = ts.Listen();
    ASSERT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
  }
  void TearDown() override {
    if (ln_) ln_->Cancel();
    std::filesystem::remove_all(dir_);
  }

  // A complete entry stored compressed.
  void Store(const codec::Hash& key, const std::string& body) {
    auto acq = mgr_->Acquire(key);
    ASSERT_TRUE(acq) << acq.error().Text();
    auto e = acq->first;
    ASSERT_TRUE(e->EnableCompression());
    e->SetHead(200, {});
    ASSERT_TRUE(e->Append(base::AsBytes(body)));
    e->Finish({});
    ASSERT_TRUE(e->IsComplete());
    ASSERT_TRUE(e->Compressed());
  }

  client::Exchange Resume(const codec::Hash& key) {
    client::Dialer d("tcp", transport_test::Dial(ln_->Port()));
    auto conn = d.Open();
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return {};
    return client::Run(**conn, meta::FrameType::kResume, client::ResumePayload(key, 0, "", true));
  }

  std::filesystem::path dir_;
  std::unique_ptr<spool::Manager> mgr_;
  std::unique_ptr<stats::Collector> col_;
  relay::server s_;
  loop::Group loops_{1};
  std::unique_ptr<transport::Listener> ln_;
};

// A compressed stream whose compressor cannot write its end is cut: the
// client must not see FrameEnd, or it would take a cut body for whole.
TEST_F(Conversations, ACompressorThatFailsToCloseSendsNoEnd) {
  std::string body;
  for (int i = 0; i < 4000; i++) body += "line " + std::to_string(i) + " of a compressible body\n";
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "close fails" : "close succeeds");
    codec::Hash key = client::RandomKey();
    Store(key, body);
    if (fail) downlink::FailNextCloseForTest();
    auto x = Resume(key);
    EXPECT_TRUE(x.hasHead);
    EXPECT_EQ(x.encoding, 2);
    bool ended =
        std::find(x.frames.begin(), x.frames.end(), meta::FrameType::kEnd) != x.frames.end();
    if (fail) {
      EXPECT_FALSE(ended);
      EXPECT_EQ(x.outcome, client::Exchange::kBroken);
      // The stored entry is untouched: a resume gets it whole.
      auto again = Resume(key);
      EXPECT_EQ(again.outcome, client::Exchange::kEnd) << again.error << again.brokenBy;
      EXPECT_EQ(std::string(base::AsText(again.body)), body);
    } else {
      EXPECT_TRUE(ended);
      EXPECT_EQ(x.outcome, client::Exchange::kEnd) << x.error << x.brokenBy;
      EXPECT_EQ(std::string(base::AsText(x.body)), body);
    }
  }
}

}  // namespace
