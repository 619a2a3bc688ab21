// Early data (TLS 1.3 0-RTT) against the real relay-server over both
// transports: a request that arrives twice as early data runs the upstream
// once, a refused one goes again after the handshake, and early data that
// is no request or resume frame fails as such a first frame always does.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Early = transport::QuicClient::Early;

// Conversations each on a connection of its own, so that every one after
// the first may resume: a TCP dialer's, or one QUIC connection each.
class Client {
 public:
  Client(std::string kind, transport::DialConfig cfg) : kind_(std::move(kind)), cfg_(std::move(cfg)) {}

  client::Exchange Converse(meta::FrameType type, std::span<const uint8_t> payload) {
    client::Exchange x;
    if (kind_ == "tcp") {
      if (!tcp_) tcp_ = std::move(*transport::TcpDialer::New(cfg_));
      auto c = tcp_->Dial();
      if (!c) return x.brokenBy = c.error().Text(), x;
      x = client::Run(**c, type, payload);
      (void)(*c)->Close();  // the ticket it got is kept for the next
      return x;
    }
    auto q = transport::DialQUIC(cfg_);
    if (!q) return x.brokenBy = q.error().Text(), x;
    auto s = (*q)->OpenStream();
    if (!s) return x.brokenBy = s.error().Text(), x;
    x = client::Run(**s, type, payload);
    // The answer may come in before the client has seen the handshake end.
    Early e = Early::kPending;
    Eventually([&] { return (e = (*q)->EarlyData()) != Early::kPending; }, 2s);
    quicEarly_ += e == Early::kAccepted;
    quicRejected_ += e == Early::kRejected;
    // The next connection resumes from this one's ticket.
    Eventually([&] { return (*q)->TicketsReceived() > 0; }, 2s);
    (*q)->Close();
    return x;
  }

  client::Exchange Request(const std::string& path, const codec::Hash& key = {}) {
    client::Call call;
    call.path = path;
    call.idemKey = key;
    auto p = client::BuildRequest(call);
    return Converse(meta::FrameType::kRequest, *p);
  }

  // First frames the server took as early data.
  int64_t EarlyAccepted() const { return tcp_ ? tcp_->EarlyAccepted() : quicEarly_; }
  int64_t QuicRejected() const { return quicRejected_; }

 private:
  std::string kind_;
  transport::DialConfig cfg_;
  std::shared_ptr<transport::TcpDialer> tcp_;
  int64_t quicEarly_ = 0, quicRejected_ = 0;
};

std::string str(const base::ByteVec& v) { return std::string(v.begin(), v.end()); }

class EarlyData : public TransportSuite {
 protected:
  void SetUp() override {
    TransportSuite::SetUp();
    up_.On("/once", [this](const httplib::Request&, httplib::Response& w) {
      w.set_content("call " + std::to_string(++calls_), "text/plain");
    });
  }
  Upstream up_;
  std::atomic<int> calls_{0};
};

TEST_P(EarlyData, SameEarlyRequestTwiceCallsUpstreamOnce) {
  Server s(dir_.path, {"-upstream", up_.URL()});
  transport::DialConfig cfg = Dial(s, dir_.path);
  cfg.TestReuseTicket = true;  // both conversations resume from one ticket: a replay
  Client c(GetParam(), cfg);
  ASSERT_EQ(c.Request("/warm").outcome, client::Exchange::kEnd);  // a full handshake, a ticket

  codec::Hash key = client::RandomKey();
  client::Exchange a = c.Request("/once", key);
  client::Exchange b = c.Request("/once", key);
  ASSERT_EQ(a.outcome, client::Exchange::kEnd) << a.brokenBy << a.error;
  ASSERT_EQ(b.outcome, client::Exchange::kEnd) << b.brokenBy << b.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(str(a.body), "call 1");
  EXPECT_EQ(str(b.body), str(a.body));
  EXPECT_EQ(up_.Count("/once"), 1u);
  EXPECT_EQ(c.EarlyAccepted(), 2);
}

TEST_P(EarlyData, RefusedEarlyDataGoesAgainAfterTheHandshake) {
  std::string addr;
  std::optional<Client> c;
  {
    Server s(dir_.path, {"-upstream", up_.URL()});
    addr = s.Addr();
    c.emplace(GetParam(), Dial(s, dir_.path));
    ASSERT_EQ(c->Request("/warm").outcome, client::Exchange::kEnd);
  }
  // A new process has a new ticket key, and here takes no early data at all.
  Server s2(dir_.path, {"-upstream", up_.URL(), "-listen", addr, "-early-data=false"});
  client::Exchange x = c->Request("/once", client::RandomKey());
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  EXPECT_EQ(str(x.body), "call 1");
  EXPECT_EQ(up_.Count("/once"), 1u);
  EXPECT_EQ(c->EarlyAccepted(), 0);
  if (GetParam() == "quic") {
    EXPECT_EQ(c->QuicRejected(), 1);
  }
}

TEST_P(EarlyData, EarlyDataThatIsNoRequestIsRefused) {
  Server s(dir_.path, {"-upstream", up_.URL()});
  Client c(GetParam(), Dial(s, dir_.path));
  ASSERT_EQ(c.Request("/warm").outcome, client::Exchange::kEnd);
  const base::ByteVec junk = {'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'q', 'u', 'e', 's', 't'};
  for (meta::FrameType t : {meta::FrameType::kResponse, meta::FrameType::kEnd}) {
    client::Exchange x = c.Converse(t, junk);
    EXPECT_EQ(x.outcome, client::Exchange::kBroken) << int(t);
    EXPECT_TRUE(x.frames.empty()) << int(t);
  }
  EXPECT_EQ(c.EarlyAccepted(), 2);  // taken by TLS, refused by the relay
  EXPECT_TRUE(s.WaitLog("unexpected frame type 2")) << s.Log();
  EXPECT_TRUE(s.WaitLog("unexpected frame type 9")) << s.Log();
  EXPECT_EQ(up_.Seen_().size(), 1u);  // the warm-up only
}

INSTANTIATE_TEST_SUITE_P(Transports, EarlyData, ::testing::Values("quic", "tcp"));

}  // namespace
}  // namespace e2e
