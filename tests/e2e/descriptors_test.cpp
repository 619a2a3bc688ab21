// The relay under a low descriptor limit: thousands of stored responses,
// each still replayed and resumed, before and after a restart.

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr int kRequests = 2000;
constexpr int kWorkers = 48;
// Server runs under prlimit with 512 descriptors, soft and hard; 2000 stored entries are far more
// than that, so the server cannot hold one open per entry.
const std::vector<std::string> kLowLimit = {"/usr/bin/prlimit", "--nofile=512:512"};

codec::Hash KeyFor(int i) {
  codec::Hash k{};
  for (int b = 0; b < 32; b++) k.b[size_t(b)] = uint8_t(0x5a ^ b);
  // Bytes 0 and 1 carry the low 16 bits of i, so every i below 2000 gets its own key; the other
  // bytes are the same for all.
  k.b[0] = uint8_t(i);
  k.b[1] = uint8_t(i >> 8);
  return k;
}

std::string BodyFor(int i) {
  // Two events: resuming after id i leaves only the tail event, and for i = 0 resuming from offset
  // 5 starts at the line feed after "id: 0".
  return "id: " + std::to_string(i) + "\ndata: first\n\ndata: tail " + std::to_string(i) + "\n\n";
}

class Descriptors : public TransportSuite {
 protected:
  void SetUp() override {
    TransportSuite::SetUp();
    up_.On("/ev", [](const httplib::Request& r, httplib::Response& w) {
      w.set_content(BodyFor(std::stoi(r.get_param_value("i"))), "text/event-stream");
    });
  }

  // Each call opens its own connection, so the 48 workers stay on the relay at once.
  client::Exchange Request(client::Dialer& d, int i) {
    client::Call call;
    call.path = "/ev?i=" + std::to_string(i);
    call.idemKey = KeyFor(i);
    auto payload = client::BuildRequest(call);
    if (!payload) return {};
    auto conn = d.Open();
    if (!conn) {
      client::Exchange x;
      x.brokenBy = conn.error().Text();
      return x;
    }
    return client::Run(**conn, meta::FrameType::kRequest, *payload);
  }

  client::Exchange Resume(client::Dialer& d, int i, int64_t from, const std::string& id) {
    auto conn = d.Open();
    if (!conn) return {};
    return client::Run(**conn, meta::FrameType::kResume,
                       client::ResumePayload(KeyFor(i), from, id, false));
  }

  // Every stored entry in this sample replays byte for byte and resumes by
  // offset and by event id, without another upstream call.
  void CheckStored(client::Dialer& d, size_t upstreamCalls) {
    // Samples i = 0, 97, …, 1940, which is 21 entries.
    for (int i = 0; i < kRequests; i += 97) {
      SCOPED_TRACE(i);
      auto again = Request(d, i);
      ASSERT_EQ(again.outcome, client::Exchange::kEnd) << again.brokenBy << again.error;
      EXPECT_EQ(std::string(base::AsText(again.body)), BodyFor(i));
      auto byOffset = Resume(d, i, 5, "");
      ASSERT_EQ(byOffset.outcome, client::Exchange::kEnd) << byOffset.brokenBy << byOffset.error;
      EXPECT_EQ(std::string(base::AsText(byOffset.body)), BodyFor(i).substr(5));
      auto byID = Resume(d, i, 0, std::to_string(i));
      ASSERT_EQ(byID.outcome, client::Exchange::kEnd) << byID.brokenBy << byID.error;
      EXPECT_EQ(std::string(base::AsText(byID.body)), "data: tail " + std::to_string(i) + "\n\n");
    }
    // The count must not move: every replay and resume above came from the store.
    EXPECT_EQ(UpstreamCalls(), upstreamCalls);
  }

  size_t UpstreamCalls() {
    size_t n = 0;
    for (auto& seen : up_.Seen_()) n += seen.path.starts_with("/ev?");
    return n;
  }

  // One worker for each client worker plus spare, since every kept-alive upstream connection holds
  // one.
  Upstream up_{kWorkers + 16};
};

TEST_P(Descriptors, ThousandsOfStoredResponsesUnderALowLimit) {
  auto s = std::make_unique<Server>(dir_.path, std::vector<std::string>{"-upstream", up_.URL()},
                                    true, kLowLimit);
  client::Dialer d(GetParam(), Dial(*s, dir_.path));
  std::atomic<int> next{0}, failed{0};
  std::mutex mu;
  std::string firstFailure;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++)
    workers.emplace_back([&] {
      // The atomic post-increment hands each index to exactly one worker, so each of the 2000 keys
      // is requested once.
      for (int i; (i = next++) < kRequests;) {
        auto x = Request(d, i);
        if (x.outcome == client::Exchange::kEnd && std::string(base::AsText(x.body)) == BodyFor(i)) continue;
        failed++;
        // Only firstFailure needs the lock; failed is atomic.
        std::lock_guard lk(mu);
        if (firstFailure.empty())
          firstFailure = std::to_string(i) + ": " + x.brokenBy + x.error;
      }
    });
  for (auto& t : workers) t.join();
  ASSERT_EQ(failed.load(), 0) << firstFailure << "\n" << s->Log();
  // Each key reached the upstream exactly once, so no request was served twice or dropped.
  EXPECT_EQ(UpstreamCalls(), size_t(kRequests));
  CheckStored(d, kRequests);

  // Every entry comes back after a restart under the same limit.
  s.reset();
  s = std::make_unique<Server>(dir_.path, std::vector<std::string>{"-upstream", up_.URL()}, true,
                               kLowLimit);
  client::Dialer d2(GetParam(), Dial(*s, dir_.path));
  CheckStored(d2, kRequests);
}

INSTANTIATE_TEST_SUITE_P(Transports, Descriptors, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace e2e
