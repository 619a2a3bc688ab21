// What an operator meets at start and when the upstream fails: a relay that
// could never serve refuses to start, and an upstream outage shows on the
// server's own stderr.
#include <gtest/gtest.h>

#include <future>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class Startup : public TransportSuite {};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_P(Startup, UpstreamWithoutHttpSchemeOrHostIsRefused) {
  struct Case {
    std::string upstream;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:3431", false},
           {"htp://127.0.0.1:3431", false},
           {"ftp://127.0.0.1:3431", false},
           {"http://", false},
           {"http:///base", false},
           {"https://:8080/base", false},
           {"http://user@:8080", false},
           {"HTTP://127.0.0.1:3431", true},
           {"https://up.example/base/", true},
           {"http://[::1]:3431", true},
       }) {
    SCOPED_TRACE(c.upstream);
    Server s(dir_.path, {"-upstream", c.upstream}, false);
    if (c.ok) {
      EXPECT_TRUE(s.WaitLog("就绪")) << s.Log();
      continue;
    }
    EXPECT_EQ(s.Wait(), 1) << s.Log();
    EXPECT_NE(s.Log().find("-upstream \"" + c.upstream + "\" 不是可用的上游 URL"),
              std::string::npos)
        << s.Log();
    EXPECT_EQ(s.Log().find("就绪"), std::string::npos) << s.Log();
  }
}

// An upper-case scheme is accepted at start, so it must work as well.
TEST_P(Startup, UpperCaseSchemeServes) {
  Upstream up;
  up.On("/hi", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("hi", "text/plain");
  });
  std::string url = up.URL();
  url.replace(0, 4, "HTTP");
  Server s(dir_.path, {"-upstream", url});
  client::Dialer d(GetParam(), Dial(s, dir_.path));
  client::Call call;
  call.path = "/hi";
  call.idemKey = client::RandomKey();
  auto c = d.Open();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto x = client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call));
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.error;
  EXPECT_EQ(std::string(x.body.begin(), x.body.end()), "hi");
}

// A second relay on the same spool folder used to empty the first one's
// active region under its running answers.
TEST_P(Startup, SpoolFolderOfARunningRelayIsRefused) {
  Upstream up;
  std::atomic<bool> gate{false}, started{false};
  up.On("/slow", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first-", 6);
      started = true;
      for (int i = 0; i < 1500 && !gate; i++) std::this_thread::sleep_for(20ms);
      sink.write("last", 4);
      sink.done();
      return true;
    });
  });
  struct Open {
    std::atomic<bool>& g;
    ~Open() { g = true; }  // lets the handler end whatever fails below
  } open{gate};

  Server first(dir_.path, {"-upstream", up.URL()});
  auto d = std::make_shared<client::Dialer>(GetParam(), Dial(first, dir_.path));
  auto running = std::async(std::launch::async, [d] {
    client::Call call;
    call.path = "/slow";
    call.idemKey = client::RandomKey();
    auto c = d->Open();
    if (!c) return client::Exchange{};
    return client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call));
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  auto active = [&] {
    std::vector<fs::path> out;
    for (auto& f : fs::directory_iterator(first.Spool() / "tmp")) out.push_back(f.path());
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !active().empty(); }));
  const auto before = active();

  Server second(dir_.path,
                {"-upstream", up.URL(), "-log", (dir_.path / "second.jsonl").string()}, false);
  EXPECT_EQ(second.Wait(), 1) << second.Log();
  EXPECT_NE(second.Log().find("is in use by another running relay"), std::string::npos)
      << second.Log();
  EXPECT_EQ(active(), before);

  gate = true;
  auto x = running.get();
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.error << x.brokenBy;
  EXPECT_EQ(std::string(x.body.begin(), x.body.end()), "first-last");

  // Once the first has stopped, the folder is free again.
  first.Kill(SIGKILL);
  Server third(dir_.path, {"-upstream", up.URL()});
  EXPECT_TRUE(third.Alive()) << third.Log();
}

TEST_P(Startup, UpstreamFailureIsLoggedOncePerCause) {
  Server s(dir_.path, {"-upstream", "http://127.0.0.1:" + std::to_string(FreePort())});
  client::Dialer d(GetParam(), Dial(s, dir_.path));
  for (int i = 0; i < 3; i++) {
    client::Call call;
    call.path = "/down";
    call.idemKey = client::RandomKey();
    auto c = d.Open();
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto x = client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call));
    ASSERT_EQ(x.outcome, client::Exchange::kError);
  }
  // The log line is written before the client gets the error.
  const std::string log = s.Log();
  EXPECT_EQ(Count(log, "上游请求失败："), 1u) << log;
  EXPECT_NE(log.find("/down\": "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Transports, Startup, ::testing::Values("quic", "tcp"));

}  // namespace
}  // namespace e2e
