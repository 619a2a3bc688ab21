// A graceful stop: SIGTERM or SIGINT lets running answers finish within the
// drain period, turns new conversations away, ends what is left so that
// clients know at once and can resume, and exits 0; a second signal stops
// at once.
#include <gtest/gtest.h>

#include <future>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class Stop : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    GenCert(dir_.path);
    // Writes a first piece, then trickles until the gate opens or 20 s pass.
    up_.On("/slow", [this](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first-", 6);
        started_ = true;
        for (int i = 0; i < 1000 && !gate_; i++) {
          sink.write(".", 1);
          std::this_thread::sleep_for(20ms);
        }
        sink.write("last", 4);
        sink.done();
        return true;
      });
    });
  }
  void TearDown() override { gate_ = true; }

  // Sends a request on a conversation of its own and reads the answer on
  // another thread.
  std::future<client::Exchange> Start(Server& s, const std::string& path, const codec::Hash& key) {
    auto d = std::make_shared<client::Dialer>(GetParam(), Dial(s, dir_.path));
    return std::async(std::launch::async, [d, path, key] {
      client::Call call;
      call.path = path;
      call.idemKey = key;
      auto c = d->Open();
      if (!c) return client::Exchange{};
      return client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call));
    });
  }

  TempDir dir_;
  Upstream up_;
  std::atomic<bool> gate_{false}, started_{false};
};

TEST_P(Stop, RunningAnswersFinishNewOnesAreTurnedAwayThenExitZero) {
  Server s(dir_.path, {"-upstream", up_.URL()});
  auto running = Start(s, "/slow", client::RandomKey());
  ASSERT_TRUE(Eventually([&] { return started_.load(); }));
  ASSERT_EQ(kill(s.Pid(), SIGTERM), 0);
  ASSERT_TRUE(s.WaitLog("收到 SIGTERM")) << s.Log();
  // A conversation that comes now is closed without an answer.
  auto late = Start(s, "/ok", client::RandomKey()).get();
  EXPECT_NE(late.outcome, client::Exchange::kEnd);
  EXPECT_EQ(up_.Count("/ok"), 0u);
  gate_ = true;
  auto x = running.get();
  EXPECT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  EXPECT_TRUE(std::string(base::AsText(x.body)).ends_with("last"));
  EXPECT_EQ(s.Wait(20s), 0) << s.Log();
  EXPECT_NE(s.Log().find("已停止"), std::string::npos);
}

TEST_P(Stop, AtTheDrainDeadlineClientsLearnAtOnceAndCanResumeAfterARestart) {
  auto key = client::RandomKey();
  std::future<client::Exchange> running;
  {
    Server s(dir_.path, {"-upstream", up_.URL(), "-drain", "1s"});
    running = Start(s, "/slow", key);
    ASSERT_TRUE(Eventually([&] { return started_.load(); }));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(s.Pid(), SIGINT), 0);
    EXPECT_EQ(s.Wait(20s), 0) << s.Log();
    // Told by CONNECTION_CLOSE or close_notify, not by its own time-outs.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    auto x = running.get();
    EXPECT_NE(x.outcome, client::Exchange::kEnd);
    EXPECT_NE(s.Log().find("可续传"), std::string::npos) << s.Log();
  }
  gate_ = true;
  Server again(dir_.path, {"-upstream", up_.URL()});
  client::Dialer d(GetParam(), Dial(again, dir_.path));
  auto c = d.Open();
  ASSERT_TRUE(c.has_value());
  auto r = client::Run(**c, meta::FrameType::kResume, client::ResumePayload(key, 0, "", false));
  ASSERT_TRUE(r.hasInfo) << "the entry was kept for a resume: outcome " << int(r.outcome);
  EXPECT_TRUE(std::string(base::AsText(r.body)).starts_with("first-"));
}

TEST_P(Stop, ASecondSignalStopsAtOnce) {
  Server s(dir_.path, {"-upstream", up_.URL()});
  auto running = Start(s, "/slow", client::RandomKey());
  ASSERT_TRUE(Eventually([&] { return started_.load(); }));
  ASSERT_EQ(kill(s.Pid(), SIGTERM), 0);
  ASSERT_TRUE(s.WaitLog("收到 SIGTERM"));
  ASSERT_EQ(kill(s.Pid(), SIGTERM), 0);
  // Well within the 30 s drain period.
  EXPECT_EQ(s.Wait(10s), 0) << s.Log();
  EXPECT_NE(s.Log().find("再次收到 SIGTERM"), std::string::npos);
  EXPECT_NE(running.get().outcome, client::Exchange::kEnd);
}

// A connection a client holds ready (no byte of a request sent yet) is not
// a running answer: the stop closes it at once instead of draining for it.
TEST_P(Stop, AConversationWithoutAnyRequestByteDoesNotHoldTheStop) {
  Server s(dir_.path, {"-upstream", up_.URL()});
  client::Dialer d(GetParam(), Dial(s, dir_.path));
  auto held = d.Open();
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(kill(s.Pid(), SIGTERM), 0);
  // Well within the 30 s drain period.
  EXPECT_EQ(s.Wait(10s), 0) << s.Log();
  EXPECT_EQ(s.Log().find("未完成的会话"), std::string::npos) << s.Log();
  EXPECT_FALSE((*held)->Recv().has_value());
}

INSTANTIATE_TEST_SUITE_P(Transports, Stop, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace e2e
