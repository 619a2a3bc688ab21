// Cluster mode against a real redis-server and real relay-server nodes:
// liveness keys, claims of new keys (taken over from a dead owner, released
// on eviction only while still their own), a node that serves alone while
// Redis is gone or hangs, then re-joins; and conversations forwarded to the
// key's owner: replay, join and resume across nodes, and an owner killed
// mid-stream.
#include <gtest/gtest.h>

#include <iostream>

#include "internal/codec/dcz.h"
#include "tests/e2e/redis.h"

namespace e2e {
namespace {

// Redis names a claim or a base by a digest, never by the hash itself.
std::string redisName(std::string_view prefix, std::string_view use, const codec::Hash& h) {
  std::string in(use);
  in.append(reinterpret_cast<const char*>(h.data()), h.size());
  return std::string(prefix) + codec::Sum(base::AsBytes(in)).String();
}
std::string claimKey(const codec::Hash& k) { return redisName("relay:key:", "claim", k); }
std::string baseKey(const codec::Hash& b) { return redisName("relay:base:", "base", b); }

std::string str(const base::ByteVec& v) { return std::string(v.begin(), v.end()); }

// Twenty server-sent events with ids.
std::string events() {
  std::string s;
  for (int i = 1; i <= 20; i++)
    s += "id: " + std::to_string(i) + "\ndata: event " + std::to_string(i) + "\n\n";
  return s;
}

class Cluster : public ::testing::TestWithParam<std::string> {
 protected:
  struct Node {
    std::unique_ptr<Server> srv;
    std::unique_ptr<client::Dialer> dialer;
    int metrics = 0;
  };

  void SetUp() override {
    GenCert(dir_.path);
    up_.On("/big", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(600 << 10, 'b'), "application/octet-stream");
    });
    up_.On("/huge", [this](const httplib::Request&, httplib::Response& w) {
      w.set_content(huge_, "application/octet-stream");
    });
    up_.On("/sse", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(events(), "text/event-stream");
    });
    // A first piece, then a trickle until the test opens the gate.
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
  }
  void TearDown() override { gate_ = true; }

  // certs: where the node's cert.pem and key.pem come from (default: the
  // one certificate every node shares).
  Node& Start(const std::string& name, std::vector<std::string> extra = {}, fs::path certs = {}) {
    fs::path d = dir_.path / name;
    fs::create_directories(d);
    if (certs.empty()) certs = dir_.path;
    fs::copy(certs / "cert.pem", d / "cert.pem");
    fs::copy(certs / "key.pem", d / "key.pem");
    Node& n = nodes_[name];
    n.metrics = FreePort();
    std::vector<std::string> args{
        "-upstream", up_.URL(), "-cluster", redis_.URL(),
        "-node-id",  name,      "-metrics", "127.0.0.1:" + std::to_string(n.metrics)};
    args.insert(args.end(), extra.begin(), extra.end());
    n.srv = std::make_unique<Server>(d, args);
    n.dialer = std::make_unique<client::Dialer>(GetParam(), Dial(*n.srv, d));
    return n;
  }

  client::Exchange Get(Node& n, const std::string& path, const codec::Hash& key) {
    client::Call call;
    call.path = path;
    call.idemKey = key;
    auto c = n.dialer->Open();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    if (!c) return {};
    return client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call));
  }

  client::Exchange Resume(Node& n, const codec::Hash& key, int64_t from, const std::string& id = "",
                          const client::Handlers& h = {}) {
    auto c = n.dialer->Open();
    EXPECT_TRUE(c.has_value());
    if (!c) return {};
    return client::Run(**c, meta::FrameType::kResume, client::ResumePayload(key, from, id, false),
                       h);
  }

  double Claims(Node& n, const std::string& outcome) {
    return Sample(Scrape(n.metrics), "relay_cluster_claims_total", {{"outcome", outcome}});
  }

  TempDir dir_;
  Upstream up_;
  Redis redis_{dir_.path};
  std::map<std::string, Node> nodes_;
  std::atomic<bool> gate_{false};
  std::string huge_;  // set by a test before it asks for /huge
};

INSTANTIATE_TEST_SUITE_P(Transports, Cluster, ::testing::Values("tcp", "quic"));

// What only Redis and the nodes do: the client's transport does not matter.
class ClusterRedis : public Cluster {};
INSTANTIATE_TEST_SUITE_P(Tcp, ClusterRedis, ::testing::Values("tcp"));

TEST_P(ClusterRedis, LivenessClaimsAndTakeOverFromADeadOwner) {
  Node& a = Start("A");
  Node& b = Start("B");
  for (auto* n : {&a, &b}) {
    const std::string name = n == &a ? "A" : "B";
    ASSERT_TRUE(Eventually([&] {
      return redis_.Cmd({"GET", "relay:node:" + name}) == n->srv->Addr();
    })) << n->srv->Log();
    int64_t ttl = std::stoll(redis_.Cmd({"PTTL", "relay:node:" + name}));
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 3000);
  }

  auto k1 = client::RandomKey(), k2 = client::RandomKey();
  ASSERT_EQ(Get(a, "/one", k1).outcome, client::Exchange::kEnd);
  ASSERT_EQ(Get(a, "/two", k2).outcome, client::Exchange::kEnd);
  EXPECT_EQ(redis_.Cmd({"GET", claimKey(k1)}), "A");
  int64_t claimTTL = std::stoll(redis_.Cmd({"TTL", claimKey(k1)}));
  EXPECT_GT(claimTTL, 3600) << "claims outlive the liveness keys by far";
  EXPECT_EQ(Claims(a, "mine"), 2);

  // B sees A's live claim and leaves the key to A.
  ASSERT_EQ(Get(b, "/one", k1).outcome, client::Exchange::kEnd);
  EXPECT_EQ(Claims(b, "other"), 1);
  EXPECT_TRUE(b.srv->WaitLog("转发至节点 A（" + a.srv->Addr() + "）")) << b.srv->Log();
  EXPECT_EQ(redis_.Cmd({"GET", claimKey(k1)}), "A");
  EXPECT_EQ(up_.Count("/one"), 1u);

  // A dies: once its liveness key expires, B takes its keys over.
  a.srv->Kill(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return redis_.Cmd({"EXISTS", "relay:node:A"}) == "0"; }, 10s));
  ASSERT_EQ(Get(b, "/two", k2).outcome, client::Exchange::kEnd);
  EXPECT_EQ(redis_.Cmd({"GET", claimKey(k2)}), "B");
  EXPECT_EQ(Claims(b, "taken_over"), 1);
  EXPECT_TRUE(b.srv->WaitLog("接管 key=")) << b.srv->Log();
}

TEST_P(ClusterRedis, EvictionReleasesOnlyClaimsStillOwn) {
  // A 1 MiB idempotent region holds one 600 KiB response: each new one
  // evicts the one before.
  Node& a = Start("A", {"-idem-mb", "1"});
  auto k1 = client::RandomKey(), k2 = client::RandomKey(), k3 = client::RandomKey();
  ASSERT_EQ(Get(a, "/big", k1).outcome, client::Exchange::kEnd);
  ASSERT_EQ(Get(a, "/big", k2).outcome, client::Exchange::kEnd);
  ASSERT_TRUE(Eventually([&] { return redis_.Cmd({"EXISTS", claimKey(k1)}) == "0"; }))
      << "k1's claim is released when its entry is evicted";
  // Another node took k2 over meanwhile: its claim must survive k2's eviction.
  ASSERT_EQ(redis_.Cmd({"SET", claimKey(k2), "Z"}), "OK");
  ASSERT_EQ(Get(a, "/big", k3).outcome, client::Exchange::kEnd);
  ASSERT_TRUE(
      Eventually([&] { return Sample(Scrape(a.metrics), "relay_cluster_releases_total") >= 2; }));
  EXPECT_EQ(redis_.Cmd({"GET", claimKey(k2)}), "Z");
  EXPECT_EQ(redis_.Cmd({"GET", claimKey(k3)}), "A");
}

TEST_P(ClusterRedis, NodesServeAloneWhileRedisIsGoneOrHangsAndRejoin) {
  Node& a = Start("A");
  Node& b = Start("B");
  ASSERT_TRUE(Eventually([&] { return redis_.Cmd({"EXISTS", "relay:node:B"}) == "1"; }));

  up_.On("/load", [](const httplib::Request&, httplib::Response& w) {
    std::this_thread::sleep_for(20ms);  // keeps requests in flight through the outage
    w.set_content("ok", "text/plain");
  });
  // A bounded load, four clients over both nodes; Redis is killed while it
  // runs and started again a little later.
  constexpr int kClients = 4, kEach = 15, kRequests = kClients * kEach;
  std::atomic<int> done{0}, ended{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; t++)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        auto x = Get((t + i) % 2 ? b : a, "/load", client::RandomKey());
        ended += x.outcome == client::Exchange::kEnd;
        done++;
      }
    });
  Eventually([&] { return done >= kRequests / 10; });
  redis_.Kill(SIGKILL);
  for (auto* n : {&a, &b}) EXPECT_TRUE(n->srv->WaitLog("不可达")) << n->srv->Log();
  Eventually([&] { return done >= kRequests / 2; });
  redis_.Start();
  for (auto& c : clients) c.join();
  EXPECT_EQ(ended, kRequests);
  EXPECT_EQ(up_.Seen_().size(), size_t(kRequests));
  for (auto* n : {&a, &b}) {
    EXPECT_GE(Claims(*n, "alone"), 1);
    EXPECT_GE(Sample(Scrape(n->metrics), "relay_cluster_redis_down_total"), 1);
    ASSERT_TRUE(n->srv->WaitLog("重新加入")) << n->srv->Log();
    EXPECT_EQ(Sample(Scrape(n->metrics), "relay_cluster_redis_up"), 1);
  }
  auto k = client::RandomKey();
  ASSERT_EQ(Get(b, "/after", k).outcome, client::Exchange::kEnd);
  EXPECT_EQ(redis_.Cmd({"GET", claimKey(k)}), "B")
      << "claims resume once Redis is back; B's claims: mine " << Claims(b, "mine") << ", alone "
      << Claims(b, "alone") << "\n"
      << b.srv->Log();

  // A Redis that hangs holds a request up no longer than the claim's wait.
  // Claims sent while the outage above was being noticed may have timed out
  // too: count from here.
  double timeouts = Sample(Scrape(a.metrics), "relay_cluster_claim_timeouts_total");
  redis_.Signal(SIGSTOP);
  auto x = Get(a, "/hung", client::RandomKey());
  redis_.Signal(SIGCONT);
  EXPECT_EQ(x.outcome, client::Exchange::kEnd);
  EXPECT_EQ(Sample(Scrape(a.metrics), "relay_cluster_claim_timeouts_total"), timeouts + 1);
  EXPECT_TRUE(a.srv->WaitLog("未答，本节点先单独服务")) << a.srv->Log();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_P(Cluster, ReplayAndJoinAcrossNodesCallTheUpstreamOnce) {
  Node& a = Start("A");
  Node& b = Start("B");
  Node& c = Start("C");
  // Replay: the same key on B after A answered it.
  auto k = client::RandomKey();
  auto first = Get(a, "/sse", k);
  ASSERT_EQ(first.outcome, client::Exchange::kEnd);
  auto again = Get(b, "/sse", k);
  ASSERT_EQ(again.outcome, client::Exchange::kEnd) << b.srv->Log();
  EXPECT_EQ(str(again.body), events());
  EXPECT_EQ(up_.Count("/sse"), 1u);
  EXPECT_TRUE(b.srv->WaitLog("转发至节点 A")) << b.srv->Log();

  // Join: the same key on C while A still streams it.
  auto j = client::RandomKey();
  client::Exchange onA, onC;
  std::thread ta([&] { onA = Get(a, "/gated", j); });
  ASSERT_TRUE(Eventually([&] { return up_.Count("/gated") == 1; }));
  std::thread tc([&] { onC = Get(c, "/gated", j); });
  ASSERT_TRUE(c.srv->WaitLog("转发至节点 A")) << c.srv->Log();
  gate_ = true;
  ta.join();
  tc.join();
  ASSERT_EQ(onA.outcome, client::Exchange::kEnd);
  ASSERT_EQ(onC.outcome, client::Exchange::kEnd) << c.srv->Log();
  EXPECT_EQ(str(onC.body), str(onA.body));
  EXPECT_EQ(up_.Count("/gated"), 1u);
  EXPECT_EQ(Sample(Scrape(c.metrics), "relay_cluster_forwards_total"), 1);
}

TEST_P(Cluster, ForwardsAreCountedPerPeerOnBothNodes) {
  Node& a = Start("A");
  Node& b = Start("B");
  auto k = client::RandomKey();
  ASSERT_EQ(Get(a, "/sse", k).outcome, client::Exchange::kEnd);
  ASSERT_EQ(Get(b, "/sse", k).outcome, client::Exchange::kEnd) << b.srv->Log();
  auto onB = Scrape(b.metrics);
  EXPECT_EQ(Sample(onB, "relay_cluster_peer_forwards_total", {{"peer", "A"}, {"outcome", "ok"}}),
            1);
  EXPECT_EQ(Sample(onB, "relay_cluster_peer_forward_seconds_count", {{"peer", "A"}}), 1);
  EXPECT_EQ(Sample(Scrape(a.metrics), "relay_cluster_forwarded_in_total", {{"peer", "B"}}), 1);

  // A gone before its liveness key: B serves the next key itself.
  auto k2 = client::RandomKey();
  ASSERT_EQ(Get(a, "/sse", k2).outcome, client::Exchange::kEnd);
  a.srv->Kill(SIGKILL);
  ASSERT_EQ(Get(b, "/sse", k2).outcome, client::Exchange::kEnd) << b.srv->Log();
  EXPECT_EQ(Sample(Scrape(b.metrics), "relay_cluster_peer_forwards_total",
                   {{"peer", "A"}, {"outcome", "unreachable"}}),
            1)
      << b.srv->Log();
}

TEST_P(Cluster, BrokenDownloadFromAResumesOnBByOffsetAndEventID) {
  Node& a = Start("A");
  Node& b = Start("B");
  auto k = client::RandomKey();
  // The client leaves A after the head: A keeps the rest for a resume.
  {
    client::Call call;
    call.path = "/sse";
    call.idemKey = k;
    auto conn = a.dialer->Open();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(transport::WriteFrame(
        **conn, meta::WrapFrame(meta::FrameType::kRequest, *client::BuildRequest(call))));
    ASSERT_TRUE((*conn)->Recv().has_value());
    (*conn)->Close();
    a.dialer->Reset();
  }
  const std::string all = events();
  const size_t afterFive = all.find("id: 6");
  struct {
    int64_t from;
    std::string id;
    size_t want;
  } cases[] = {{0, "", 0}, {37, "", 37}, {0, "5", afterFive}};
  for (const auto& tc : cases) {
    auto x = Resume(b, k, tc.from, tc.id);
    ASSERT_EQ(x.outcome, client::Exchange::kEnd) << tc.from << " " << tc.id << b.srv->Log();
    EXPECT_TRUE(x.hasInfo);
    EXPECT_EQ(str(x.body), all.substr(tc.want)) << tc.from << " " << tc.id;
  }
  EXPECT_EQ(up_.Count("/sse"), 1u);
}

// A client that reads slowly through a forward gets every byte, and neither
// node holds the answer in memory: the forwarding node stops reading from
// the owner while the client's stream is full.
TEST_P(Cluster, ASlowReaderThroughAForwardGetsEveryByteWithFlatMemory) {
  huge_ = Noise(32 << 20, 3);
  Node& a = Start("A");
  Node& b = Start("B");
  auto k = client::RandomKey();
  auto stored = Get(b, "/huge", k);
  ASSERT_EQ(stored.outcome, client::Exchange::kEnd) << b.srv->Log();
  ASSERT_TRUE(str(stored.body) == huge_) << stored.body.size();

  std::map<std::string, int64_t> base;
  for (auto& [name, n] : nodes_) {
    ASSERT_TRUE(ResetPeakRSS(n.srv->Pid())) << name;
    base[name] = StatusKB(n.srv->Pid(), "VmRSS");
    ASSERT_GT(base[name], 0) << name;
  }
  // A resume asked of A: B holds the key, so A forwards it there.
  std::string got;
  client::Handlers hs = SlowReader(got);
  auto x = Resume(a, k, 0, "", hs);
  EXPECT_EQ(x.outcome, client::Exchange::kEnd) << x.error << x.brokenBy << a.srv->Log();
  EXPECT_TRUE(got == huge_) << got.size() << " of " << huge_.size();
  EXPECT_EQ(Sample(Scrape(a.metrics), "relay_cluster_forwards_total"), 1) << a.srv->Log();
  for (auto& [name, n] : nodes_) {
    int64_t grown = (StatusKB(n.srv->Pid(), "VmHWM") - base[name]) >> 10;
    EXPECT_RSS_GROWTH_BELOW(grown, 16) << " on " << name;
    std::cout << "[ note ] " << name << ": peak RSS +" << grown << " MiB\n";
  }
}

TEST_P(Cluster, OwnerKilledMidStreamThenResendAndTheRequestSucceeds) {
  Node& a = Start("A");
  Node& b = Start("B");
  Node& c = Start("C");
  auto k = client::RandomKey();
  // A owns k and streams it; B relays it to a second client.
  client::Exchange onA, onB;
  std::thread ta([&] { onA = Get(a, "/gated", k); });
  ASSERT_TRUE(Eventually([&] { return up_.Count("/gated") == 1; }));
  std::thread tb([&] { onB = Get(b, "/gated", k); });
  ASSERT_TRUE(b.srv->WaitLog("转发至节点 A")) << b.srv->Log();
  ASSERT_TRUE(Eventually([&] {
    return Sample(Scrape(b.metrics), "relay_cluster_forwards_total") == 1;
  })) << "B's relay reaches A before A dies";
  a.srv->Kill(SIGKILL);
  ta.join();
  tb.join();
  EXPECT_EQ(onA.outcome, client::Exchange::kBroken);
  EXPECT_EQ(onB.outcome, client::Exchange::kBroken)
      << "a broken forward breaks the client's stream";

  // The client resumes on C: nobody live holds the rest.
  auto r = Resume(c, k, 0);
  EXPECT_EQ(r.outcome, client::Exchange::kResend) << c.srv->Log();
  gate_ = true;
  auto full = Get(c, "/gated", k);
  ASSERT_EQ(full.outcome, client::Exchange::kEnd) << c.srv->Log();
  EXPECT_TRUE(str(full.body).starts_with("first-"));
  EXPECT_TRUE(str(full.body).ends_with("second"));
  EXPECT_TRUE(Eventually([&] { return redis_.Cmd({"GET", claimKey(k)}) == "C"; }))
      << "the node that served it holds the key now";
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// B runs one loop, so that it keeps one connection to A.
TEST_P(ClusterRedis, ForwardsShareOneKeptConnectionWhoseMarkTheOwnerTrusts) {
  Node& a = Start("A");
  Node& b = Start("B", {"-workers", "1"});
  constexpr int kForwards = 20;
  for (int i = 0; i < kForwards; i++) {
    auto k = client::RandomKey();
    ASSERT_EQ(Get(a, "/sse", k).outcome, client::Exchange::kEnd);
    auto via = Get(b, "/sse", k);
    ASSERT_EQ(via.outcome, client::Exchange::kEnd) << b.srv->Log();
    EXPECT_EQ(str(via.body), events());
  }
  EXPECT_EQ(up_.Count("/sse"), size_t(kForwards)) << "each key ran upstream once, on A";
  auto onB = Scrape(b.metrics);
  EXPECT_EQ(Sample(onB, "relay_cluster_peer_dials_total", {{"peer", "A"}}), 1);
  EXPECT_EQ(Sample(onB, "relay_cluster_peer_connections", {{"peer", "A"}}), 1);
  EXPECT_EQ(Sample(onB, "relay_cluster_peer_forwards_total", {{"peer", "A"}, {"outcome", "ok"}}),
            kForwards);
  // The mark counted on A: B's certificate passed on the QUIC connection.
  EXPECT_EQ(Sample(Scrape(a.metrics), "relay_cluster_forwarded_in_total", {{"peer", "B"}}),
            kForwards);
}

TEST_P(ClusterRedis, AKeptConnectionToARestartedOwnerBreaksAsBeforeThenIsDialledAgain) {
  Node& a = Start("A");
  Node& b = Start("B", {"-workers", "1"});
  auto dials = [&] {
    return Sample(Scrape(b.metrics), "relay_cluster_peer_dials_total", {{"peer", "A"}});
  };
  // A stream relayed through B when A restarts: the client's stream breaks.
  auto k = client::RandomKey();
  client::Exchange onA, onB;
  std::thread ta([&] { onA = Get(a, "/gated", k); });
  ASSERT_TRUE(Eventually([&] { return up_.Count("/gated") == 1; }));
  std::thread tb([&] { onB = Get(b, "/gated", k); });
  ASSERT_TRUE(Eventually([&] {
    return Sample(Scrape(b.metrics), "relay_cluster_peer_forward_seconds_count", {{"peer", "A"}}) ==
           1;
  })) << b.srv->Log();
  a.srv->Restart();
  ta.join();
  tb.join();
  EXPECT_EQ(onB.outcome, client::Exchange::kBroken) << b.srv->Log();
  EXPECT_TRUE(b.srv->WaitLog("转发中断"));

  // The next forward dials the new A.
  auto k2 = client::RandomKey();
  ASSERT_EQ(Get(a, "/sse", k2).outcome, client::Exchange::kEnd) << a.srv->Log();
  ASSERT_EQ(Get(b, "/sse", k2).outcome, client::Exchange::kEnd) << b.srv->Log();
  EXPECT_EQ(up_.Count("/sse"), 1u);
  EXPECT_EQ(dials(), 2);

  // A restarts while the kept connection is idle: B does not know it broke,
  // tries it, and dials once more for the same request.
  a.srv->Restart();
  auto k3 = client::RandomKey();
  ASSERT_EQ(Get(a, "/sse", k3).outcome, client::Exchange::kEnd) << a.srv->Log();
  auto via = Get(b, "/sse", k3);
  ASSERT_EQ(via.outcome, client::Exchange::kEnd) << b.srv->Log();
  EXPECT_EQ(str(via.body), events());
  EXPECT_EQ(up_.Count("/sse"), 2u) << "served by A, not again by B";
  EXPECT_EQ(dials(), 3);
}

TEST_P(ClusterRedis, AKeptConnectionClosesWhenItsNodesLivenessKeyGoes) {
  Node& a = Start("A");
  Node& b = Start("B", {"-workers", "1"});
  auto k = client::RandomKey();
  ASSERT_EQ(Get(a, "/sse", k).outcome, client::Exchange::kEnd);
  ASSERT_EQ(Get(b, "/sse", k).outcome, client::Exchange::kEnd) << b.srv->Log();
  auto kept = [&] {
    return Sample(Scrape(b.metrics), "relay_cluster_peer_connections", {{"peer", "A"}});
  };
  ASSERT_EQ(kept(), 1);
  // A hangs: it stops renewing its key, and nothing waits on the connection.
  kill(a.srv->Pid(), SIGSTOP);
  EXPECT_TRUE(Eventually([&] { return redis_.Cmd({"EXISTS", "relay:node:A"}) == "0"; }));
  EXPECT_TRUE(Eventually([&] { return kept() == 0; })) << b.srv->Log();
  kill(a.srv->Pid(), SIGCONT);
}

TEST_P(ClusterRedis, ForwardCarriesTheBodyAndAMarkedRequestIsNeverForwardedAgain) {
  Node& a = Start("A");
  Node& b = Start("B");
  auto post = [&](Node& n, const codec::Hash& key,
                  std::vector<std::pair<std::string, std::string>> hs) {
    client::Call call;
    call.method = "POST";
    call.path = "/post";
    call.headers = std::move(hs);
    call.body.assign(5000, 'p');
    call.encoding = 2;  // zstd: forwarded as the client sent it
    call.idemKey = key;
    auto c = n.dialer->Open();
    EXPECT_TRUE(c.has_value());
    return c ? client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call))
             : client::Exchange{};
  };
  const std::string mark = "Kestrel-Ferry-Forwarded-By";

  // A holds the claim but not the entry: B's forward makes A call the upstream.
  auto k = client::RandomKey();
  ASSERT_EQ(redis_.Cmd({"SET", claimKey(k), "A"}), "OK");
  ASSERT_EQ(post(b, k, {{"X-Test", "1"}}).outcome, client::Exchange::kEnd) << b.srv->Log();
  auto seen = up_.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, std::string(5000, 'p'));
  EXPECT_EQ(seen[0].headers.count(mark), 0u) << "the owner takes the mark off";
  EXPECT_EQ(seen[0].headers.count("X-Test"), 1u);
  EXPECT_EQ(Sample(Scrape(b.metrics), "relay_cluster_forwards_total"), 1);

  // Z is live but unreachable. A plain client cannot mark its request: its
  // "mark" is one of its headers, and the request tries Z like any other,
  // then is served here.
  ASSERT_EQ(redis_.Cmd({"SET", "relay:node:Z", "127.0.0.1:1", "PX", "60000"}), "OK");
  auto forged = client::RandomKey(), plain = client::RandomKey();
  ASSERT_EQ(redis_.Cmd({"SET", claimKey(forged), "Z"}), "OK");
  ASSERT_EQ(redis_.Cmd({"SET", claimKey(plain), "Z"}), "OK");
  ASSERT_EQ(post(a, forged, {{"X-Test", "2"}, {mark, "B"}}).outcome, client::Exchange::kEnd);
  EXPECT_TRUE(a.srv->WaitLog("转发至节点 Z")) << "a forged mark is not honoured: " << a.srv->Log();
  EXPECT_TRUE(Eventually([&] { return redis_.Cmd({"GET", claimKey(forged)}) == "A"; }));
  ASSERT_EQ(post(a, plain, {}).outcome, client::Exchange::kEnd) << a.srv->Log();
  EXPECT_TRUE(a.srv->WaitLog("连接节点失败")) << a.srv->Log();
  EXPECT_TRUE(Eventually([&] { return redis_.Cmd({"GET", claimKey(plain)}) == "A"; }));
  seen = up_.Seen_();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.count(mark), 0u);
  ASSERT_EQ(seen[1].headers.count(mark), 1u) << "the client's header reaches the upstream";
  EXPECT_EQ(seen[1].headers.find(mark)->second, "B");
  EXPECT_EQ(seen[2].headers.count(mark), 0u);
}

// Two full chains (cert.pem: the leaf, then the CA; key.pem) in a/ and x/
// under dir, both leaves of the same name signed by the one CA (ca.pem).
void genSiblings(const fs::path& dir) {
  const std::string d = "'" + dir.string() + "/";
  const std::string req =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 ";
  std::vector<std::string> cmds = {req + "-keyout " + d + "ca-key.pem' -out " + d +
                                   "ca.pem' -subj /CN=relay-test-cluster-ca"};
  for (const char* n : {"a", "x"}) {
    fs::create_directories(dir / n);
    const std::string leaf = d + n + "/";
    cmds.push_back(req + "-keyout " + leaf + "key.pem' -out " + leaf +
                   "leaf.pem' -subj /CN=localhost -CA " + d + "ca.pem' -CAkey " + d +
                   "ca-key.pem' -addext basicConstraints=CA:FALSE" +
                   " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  }
  for (auto& c : cmds)
    if (system((c + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + c);
  for (const char* n : {"a", "x"}) {
    std::ofstream(dir / n / "cert.pem") << ReadAll(dir / n / "leaf.pem") << ReadAll(dir / "ca.pem");
  }
}

// Redis is not trusted: an owner that Redis names is dialled only at a
// numeric address and only when its certificate is the cluster's; a mark
// counts only from a node whose client certificate is.
TEST_P(ClusterRedis, AnOwnerOrMarkThatTheClusterDoesNotTrustIsNotFollowed) {
  // A and X: leaves of the same name from the same CA, each -cert a full
  // chain. A trusts only its own leaf; X trusts the CA.
  const fs::path certs = dir_.path / "siblings";
  genSiblings(certs);
  Node& a = Start("A", {}, certs / "a");
  Node& x =
      Start("X", {"-cluster-ca", (certs / "ca.pem").string(), "-cluster-server-name", "localhost"},
            certs / "x");
  ASSERT_TRUE(Eventually([&] { return redis_.Cmd({"GET", "relay:node:X"}) == x.srv->Addr(); }))
      << x.srv->Log();
  const std::string mark = "Kestrel-Ferry-Forwarded-By";

  // Redis names X for a request and a resume: A treats X as unreachable.
  auto k = client::RandomKey(), r = client::RandomKey();
  ASSERT_EQ(redis_.Cmd({"SET", claimKey(k), "X"}), "OK");
  ASSERT_EQ(redis_.Cmd({"SET", claimKey(r), "X"}), "OK");
  auto got = Get(a, "/one", k);
  ASSERT_EQ(got.outcome, client::Exchange::kEnd) << a.srv->Log();
  EXPECT_TRUE(a.srv->WaitLog("连接节点失败")) << a.srv->Log();
  EXPECT_TRUE(Eventually([&] { return redis_.Cmd({"GET", claimKey(k)}) == "A"; }));
  EXPECT_EQ(Resume(a, r, 0).outcome, client::Exchange::kResend) << a.srv->Log();
  EXPECT_EQ(Sample(Scrape(a.metrics), "relay_cluster_forwards_total"), 0);

  // A name in Redis is refused without a look-up, and said once.
  ASSERT_EQ(redis_.Cmd({"SET", "relay:node:H", "localhost:" + std::to_string(a.srv->Port()), "PX",
                        "60000"}),
            "OK");
  for (int i = 0; i < 2; i++) {
    auto h = client::RandomKey();
    ASSERT_EQ(redis_.Cmd({"SET", claimKey(h), "H"}), "OK");
    ASSERT_EQ(Get(a, "/named", h).outcome, client::Exchange::kEnd) << a.srv->Log();
    EXPECT_TRUE(Eventually([&] { return redis_.Cmd({"GET", claimKey(h)}) == "A"; }));
  }
  const std::string log = a.srv->Log();
  const std::string refused = "隧道地址 localhost:";
  ASSERT_NE(log.find(refused), std::string::npos) << log;
  EXPECT_EQ(log.find(refused, log.find(refused) + 1), std::string::npos) << "logged once: " << log;
  EXPECT_EQ(log.find("转发至节点 H"), std::string::npos) << log;

  // X forwards to A with its mark, but A does not trust X's certificate:
  // the mark reaches the upstream as one of the client's headers.
  auto m = client::RandomKey();
  ASSERT_EQ(redis_.Cmd({"SET", claimKey(m), "A"}), "OK");
  ASSERT_EQ(Get(x, "/marked", m).outcome, client::Exchange::kEnd) << x.srv->Log();
  EXPECT_TRUE(x.srv->WaitLog("转发至节点 A")) << x.srv->Log();
  bool seenMark = false;
  for (auto& s : up_.Seen_())
    if (s.path == "/marked") {
      ASSERT_EQ(s.headers.count(mark), 1u);
      EXPECT_EQ(s.headers.find(mark)->second, "X");
      seenMark = true;
    }
  EXPECT_TRUE(seenMark);
  EXPECT_EQ(up_.Count("/marked"), 1u);
}

TEST_P(ClusterRedis, RedisHoldsNoKeyNorBaseHash) {
  Node& a = Start("A");
  Node& b = Start("B");
  auto k = client::RandomKey();
  client::Call call;
  call.method = "POST";
  call.path = "/chat";
  std::string body(4000, 'q');
  call.body.assign(body.begin(), body.end());
  call.idemKey = k;
  auto conn = a.dialer->Open();
  ASSERT_TRUE(conn.has_value());
  ASSERT_EQ(client::Run(**conn, meta::FrameType::kRequest, *client::BuildRequest(call)).outcome,
            client::Exchange::kEnd);
  ASSERT_EQ(Get(b, "/chat", k).outcome, client::Exchange::kEnd) << "a replay through B";
  const auto base = codec::Sum(base::AsBytes(body));
  ASSERT_TRUE(Eventually([&] { return redis_.Cmd({"GET", baseKey(base)}) == "A"; }));
  ASSERT_EQ(redis_.Cmd({"GET", claimKey(k)}), "A");
  const std::string secrets[] = {k.String(), base.String()};
  auto all = redis_.KeysAndValues();
  ASSERT_GE(all.size(), 4u);  // two nodes, a claim, a base
  for (auto& [key, value] : all)
    for (auto& sec : secrets) {
      EXPECT_EQ(key.find(sec), std::string::npos) << key;
      EXPECT_EQ(value.find(sec), std::string::npos) << key << " = " << value;
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_P(Cluster, DeltaAgainstABaseAnotherNodeHoldsIsAHit) {
  Node& a = Start("A");
  Node& b = Start("B");
  std::string turn1(8000, 'c'), turn2 = turn1 + std::string(500, 'd');
  auto call = [&](Node& n, const std::string& body, const std::string* base) {
    client::Call c;
    c.method = "POST";
    c.path = "/chat";
    c.body.assign(body.begin(), body.end());
    if (base) {
      c.encoding = 3;  // dcz against the previous turn
      c.base.assign(base->begin(), base->end());
    }
    c.idemKey = client::RandomKey();
    auto conn = n.dialer->Open();
    EXPECT_TRUE(conn.has_value());
    return conn ? client::Run(**conn, meta::FrameType::kRequest, *client::BuildRequest(c))
                : client::Exchange{};
  };
  ASSERT_EQ(call(a, turn1, nullptr).outcome, client::Exchange::kEnd);
  const auto base = codec::Sum(base::AsBytes(turn1));
  ASSERT_TRUE(Eventually([&] { return redis_.Cmd({"GET", baseKey(base)}) == "A"; }));
  // B lacks the base; A holds it: no resend.
  auto x = call(b, turn2, &turn1);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << b.srv->Log();
  EXPECT_TRUE(b.srv->WaitLog("转发至节点 A")) << b.srv->Log();
  auto seen = up_.Seen_();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, turn2);
  // A base nobody holds is still a resend.
  std::string other(3000, 'o');
  EXPECT_EQ(call(b, turn2, &other).outcome, client::Exchange::kResend);
}

}  // namespace
}  // namespace e2e
