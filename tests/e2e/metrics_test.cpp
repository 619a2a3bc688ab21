// The -metrics listener of the real relay-server: what a few requests over
// both transports leave in the Prometheus exposition, /healthz, and a
// start that cannot bind the address.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Each test gets its own temporary folder, and SetUp generates a certificate into it before the
// test body starts a Server on that folder.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override { GenCert(dir_.path); }
  TempDir dir_;
};

TEST_F(Metrics, CountRequestsBytesAndUpstreamTimesOverBothTransports) {
  Upstream up;
  // A long run of one byte compresses well, so the zstd answer over TCP must cross in fewer wire
  // bytes than its 100000 raw bytes, as the checks near the end require.
  const std::string big(100000, 'x');  // compresses: wire bytes below raw
  up.On("/big",
        [&](const httplib::Request&, httplib::Response& w) { w.set_content(big, "text/plain"); });
  int mport = FreePort();
  // The metrics listener takes a free loopback port of its own, apart from the relay's
  // client-facing address, and the test reaches it over plain HTTP.
  Server srv(dir_.path, {"-upstream", up.URL(), "-metrics", "127.0.0.1:" + std::to_string(mport)});

  httplib::Client hc("127.0.0.1", mport);
  // /healthz is asked before any exchange, and a failed fetch prints the server's log to show why
  // the listener never answered.
  auto h = hc.Get("/healthz");
  ASSERT_TRUE(h) << srv.Log();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "ok");
  // This runs before any dial, so a nonzero sample here would mean the counter did not start from
  // zero.
  EXPECT_EQ(Sample(Scrape(mport), "relay_up_raw_bytes_total", {{"transport", "quic"}}), 0)
      << "counters start from zero";

  client::Dialer quic("quic", Dial(srv, dir_.path)), tcp("tcp", Dial(srv, dir_.path));
  // One new conversation per call; a failed open records a test failure and returns a
  // default-built Exchange instead of ending the test.
  auto run = [](client::Dialer& d, meta::FrameType t, const base::ByteVec& payload) {
    auto c = d.Open();
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? client::Run(**c, t, payload) : client::Exchange{};
  };
  client::Call a;
  a.path = "/a";
  a.idemKey = client::RandomKey();
  // The first exchange is an identity GET over QUIC; its key is resumed later, so it must end
  // cleanly.
  ASSERT_EQ(run(quic, meta::FrameType::kRequest, *client::BuildRequest(a)).outcome,
            client::Exchange::kEnd);
  client::Call b;
  b.method = "POST";
  b.path = "/big";
  b.body.assign(3000, 'b');
  // Encoding 2 is zstd: the 3000 raw request bytes are counted as up raw bytes, and their
  // compressed form as fewer up wire bytes.
  b.encoding = 2;  // zstd
  b.acceptZstd = true;
  b.idemKey = client::RandomKey();
  auto xb = run(tcp, meta::FrameType::kRequest, *client::BuildRequest(b));
  ASSERT_EQ(xb.outcome, client::Exchange::kEnd);
  ASSERT_EQ(xb.bodyBytes, int64_t(big.size()));
  client::Call miss;  // a delta against a base the server never saw
  miss.method = "POST";
  miss.body.assign(2000, 'm');
  // Encoding 3 is a delta against a base of 2000 'n' bytes that the server never stored, so the
  // answer is a resend; it is counted as delta-miss with status 409 and as one base-store miss.
  miss.encoding = 3;
  miss.base.assign(2000, 'n');
  miss.idemKey = client::RandomKey();
  EXPECT_EQ(run(tcp, meta::FrameType::kRequest, *client::BuildRequest(miss)).outcome,
            client::Exchange::kResend);
  // Resuming the first exchange's key replays its stored answer without another upstream call:
  // label resume, 200, and one ok resume.
  EXPECT_EQ(
      run(quic, meta::FrameType::kResume, client::ResumePayload(a.idemKey, 0, "", false)).outcome,
      client::Exchange::kEnd);
  // A fresh random key has no entry, so the resume is a miss: label resume-miss, 409, and one miss
  // resume.
  EXPECT_EQ(
      run(quic, meta::FrameType::kResume, client::ResumePayload(client::RandomKey(), 0, "", false))
          .outcome,
      client::Exchange::kResend);
  // A request is counted just before its log line is written.
  ASSERT_EQ(WaitForRecords(srv.RequestLog(), 5).size(), 5u);

  std::map<std::string, double> m;
  // Gauges settle after the answers go out, so the scrape is repeated until both transports show
  // no live conversation and two bases are stored; m keeps the last scrape for the checks below.
  ASSERT_TRUE(Eventually([&] {
    m = Scrape(mport);
    // A body becomes a base just after its answer's end went out.
    return Sample(m, "relay_conversations", {{"transport", "quic"}}) == 0 &&
           Sample(m, "relay_conversations", {{"transport", "tcp"}}) == 0 &&
           Sample(m, "relay_base_store_entries") == 2;
  })) << "live conversations back to zero, both bodies kept as bases";
  struct Want {
    std::string transport, encoding, status;
  };
  // Each of the five exchanges must land in exactly one combination of transport, encoding and
  // status, with a count of 1.
  for (const Want& w : {Want{"quic", "identity", "200"}, Want{"tcp", "zstd", "200"},
                        Want{"tcp", "delta-miss", "409"}, Want{"quic", "resume", "200"},
                        Want{"quic", "resume-miss", "409"}})
    EXPECT_EQ(Sample(m, "relay_requests_total",
                     {{"transport", w.transport}, {"encoding", w.encoding}, {"status", w.status}}),
              1)
        << w.transport << " " << w.encoding << " " << w.status;
  // Raw bytes are the request body once decoded (3000); wire bytes are its zstd form, so they fall
  // strictly between 0 and 3000.
  EXPECT_EQ(Sample(m, "relay_up_raw_bytes_total", {{"transport", "tcp"}}), 3000);
  EXPECT_GT(Sample(m, "relay_up_wire_bytes_total", {{"transport", "tcp"}}), 0);
  EXPECT_LT(Sample(m, "relay_up_wire_bytes_total", {{"transport", "tcp"}}), 3000);
  // The down counters for TCP come from the /big answer alone: 100000 raw bytes, which crossed
  // compressed because acceptZstd was set.
  EXPECT_EQ(Sample(m, "relay_down_raw_bytes_total", {{"transport", "tcp"}}), double(big.size()));
  EXPECT_GT(Sample(m, "relay_down_wire_bytes_total", {{"transport", "tcp"}}), 0);
  EXPECT_LT(Sample(m, "relay_down_wire_bytes_total", {{"transport", "tcp"}}), double(big.size()));
  // Over QUIC the GET to /a and the replay carried an answer, so only a positive down count is
  // required.
  EXPECT_GT(Sample(m, "relay_down_raw_bytes_total", {{"transport", "quic"}}), 0);
  // Two exchanges went upstream; the resume and the misses did not.
  EXPECT_EQ(Sample(m, "relay_upstream_ttfb_seconds_count"), 2);
  EXPECT_EQ(Sample(m, "relay_upstream_request_seconds_count"), 2);
  EXPECT_EQ(Sample(m, "relay_resumes_total", {{"outcome", "ok"}}), 1);
  EXPECT_EQ(Sample(m, "relay_resumes_total", {{"outcome", "miss"}}), 1);
  // The delta miss was the only base lookup: one miss, no hit, and the stored bases hold 3000
  // bytes, the POST body to /big.
  EXPECT_EQ(Sample(m, "relay_base_store_misses_total"), 1);
  EXPECT_EQ(Sample(m, "relay_base_store_hits_total"), 0);
  EXPECT_EQ(Sample(m, "relay_base_store_bytes"), 3000);
  // The idem region holds the two answered keys, those of /a and /big, and nothing has been
  // evicted yet.
  EXPECT_EQ(Sample(m, "relay_spool_entries", {{"region", "idem"}}), 2);
  EXPECT_GT(Sample(m, "relay_spool_bytes", {{"region", "idem"}}), 0);
  EXPECT_EQ(Sample(m, "relay_spool_evictions_total", {{"region", "idem"}}), 0);
}

// Another socket listens on the metrics port first, so the relay cannot bind that address.
TEST_F(Metrics, AnAddressInUseStopsTheStart) {
  int mport = FreePort();
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(mport));
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(held, 1), 0);
  std::string addr = "127.0.0.1:" + std::to_string(mport);
  // waitReady is false because the server is expected to exit during start-up, not to become
  // ready.
  Server srv(dir_.path, {"-metrics", addr}, /*waitReady=*/false);
  // Exit status 1, and the log names the listen address that failed.
  EXPECT_EQ(srv.Wait(), 1);
  EXPECT_NE(srv.Log().find("metrics: listen " + addr + ": "), std::string::npos) << srv.Log();
  // The string checked for absence must not appear: the start stopped before the server could
  // print it.
  EXPECT_EQ(srv.Log().find("就绪"), std::string::npos);
  // The held socket is closed only after the server has exited, so the port stays taken throughout
  // its start.
  close(held);
}

}  // namespace
}  // namespace e2e
