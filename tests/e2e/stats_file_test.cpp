// The statistics file of the real relay-server: written in the background,
// complete when the process ends by a signal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class StatsFile : public TransportSuite {
 protected:
  int64_t Requests() {
    auto st = nlohmann::json::parse(ReadAll(srv_->StatsFile()), nullptr, false);
    return st.is_object() ? st.value("requests", int64_t(-1)) : -1;
  }

  Upstream up_;
  std::unique_ptr<Server> srv_;
};

TEST_P(StatsFile, FollowsRequestsAndIsCompleteAfterATerminatingSignal) {
  srv_ = std::make_unique<Server>(dir_.path, std::vector<std::string>{"-upstream", up_.URL()});
  client::Dialer dialer(GetParam(), Dial(*srv_, dir_.path));
  auto send = [&](int i) {
    client::Call call;
    call.path = "/s" + std::to_string(i);
    call.idemKey = client::RandomKey();
    auto c = dialer.Open();
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto x = client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call));
    ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  };
  send(0);
  EXPECT_EQ(WaitForStats(srv_->StatsFile(), 1)["requests"], 1);

  // A quick run of requests, then the signal as soon as the last is
  // counted: the file written on the way out holds every one.
  constexpr int kMore = 5;
  for (int i = 1; i <= kMore; i++) send(i);
  ASSERT_EQ(WaitForRecords(srv_->RequestLog(), 1 + kMore).size(), size_t(1 + kMore));
  srv_->Kill(SIGTERM);
  EXPECT_EQ(Requests(), 1 + kMore);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(srv_->StatsFile().parent_path()))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"requests.jsonl", "server-stats.json"}))
      << "no temporary file left";
}

// Log rotation: the log is moved away, SIGHUP makes the server write its
// next lines to a new file at the old path, and the server goes on.
TEST_P(StatsFile, HangupReopensTheRequestLog) {
  srv_ = std::make_unique<Server>(dir_.path, std::vector<std::string>{"-upstream", up_.URL()});
  client::Dialer dialer(GetParam(), Dial(*srv_, dir_.path));
  auto send = [&](const std::string& path) {
    client::Call call;
    call.path = path;
    call.idemKey = client::RandomKey();
    auto c = dialer.Open();
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto x = client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call));
    ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  };
  send("/before");
  ASSERT_EQ(WaitForRecords(srv_->RequestLog(), 1).size(), 1u);
  fs::path moved = srv_->RequestLog().string() + ".1";
  fs::rename(srv_->RequestLog(), moved);
  ASSERT_EQ(kill(srv_->Pid(), SIGHUP), 0);
  // The reopen happens on the server's own time: retry until a line lands
  // in the new file (the old one may take a few before it).
  bool reopened = Eventually([&] {
    send("/after");
    return fs::exists(srv_->RequestLog()) && !ReadAll(srv_->RequestLog()).empty();
  });
  EXPECT_TRUE(reopened);
  EXPECT_TRUE(srv_->Alive());
  EXPECT_NE(ReadAll(srv_->RequestLog()).find("\"path\":\"/after\""), std::string::npos);
  EXPECT_NE(ReadAll(moved).find("\"path\":\"/before\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, StatsFile, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace e2e
