// Faults end to end: the real relay-server against broken upstreams,
// broken and hostile clients, a full spool, a kill under load; and the
// security properties of its files and log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

std::string str(const base::ByteVec& v) { return std::string(v.begin(), v.end()); }
base::ByteVec bytes(std::string_view s) { return base::ByteVec(s.begin(), s.end()); }

// A bare TCP upstream: each connection is handed to the test's function
// with the request head already read. Bounded: accept waits in short polls.
class RawUpstream {
 public:
  using Handler = std::function<void(int fd, const std::string& head)>;
  explicit RawUpstream(Handler h) : h_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  ~RawUpstream() {
    stop_ = true;
    th_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }
  std::atomic<bool> release{false};

  // Closes with RST instead of FIN.
  static void Reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  static void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      conns_.emplace_back([this, c] {
        std::string head;
        char buf[4096];
        for (int i = 0; i < 200 && head.find("\r\n\r\n") == std::string::npos; i++) {
          pollfd p{c, POLLIN, 0};
          if (poll(&p, 1, 50) <= 0) continue;
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, size_t(n));
        }
        h_(c, head);
      });
    }
  }
  Handler h_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread th_;
  std::vector<std::thread> conns_;
};

class Faults : public TransportSuite {
 protected:
  Server& Start(const std::string& upstream, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-upstream", upstream});
    srv_ = std::make_unique<Server>(dir_.path, extra);
    dialer_ = std::make_unique<client::Dialer>(GetParam(), Dial(*srv_, dir_.path));
    return *srv_;
  }
  client::Exchange Send(const client::Call& call) {
    auto payload = client::BuildRequest(call);
    auto c = dialer_->Open();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    if (!c) return {};
    return client::Run(**c, meta::FrameType::kRequest, *payload);
  }
  client::Exchange Get(const std::string& path) {
    client::Call call;
    call.path = path;
    call.idemKey = client::RandomKey();
    return Send(call);
  }
  // The server still answers a plain request.
  void ExpectServing() {
    auto x = Get("/still-here");
    ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
    EXPECT_EQ(str(x.body), "hello GET /still-here");
  }
  // With a raw upstream in place, the server still answers a resume.
  void ExpectServingFrom(RawUpstream&) {
    auto c = dialer_->Open();
    ASSERT_TRUE(c.has_value());
    auto x = client::Run(**c, meta::FrameType::kResume,
                         client::ResumePayload(client::RandomKey(), 0, "", false));
    EXPECT_EQ(x.outcome, client::Exchange::kResend) << x.brokenBy << x.error;
    EXPECT_EQ(srv_->Wait(10ms), -1);
  }
  // Raw bytes on a fresh conversation, no framing added.
  std::unique_ptr<transport::Conn> RawConn() {
    auto c = dialer_->Open();
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  Upstream up_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<client::Dialer> dialer_;
};

TEST_P(Faults, UpstreamResetMidBodyFailsThatRequestOnly) {
  RawUpstream raw([](int fd, const std::string&) {
    RawUpstream::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    RawUpstream::WriteAll(fd, std::string(5000, 'r'));
    RawUpstream::Reset(fd);
  });
  Start(raw.URL());
  auto x = Get("/reset");
  ASSERT_EQ(x.outcome, client::Exchange::kError) << x.brokenBy;
  EXPECT_TRUE(x.error.starts_with("upstream: ")) << x.error;
  EXPECT_LE(x.body.size(), 5000u);
  EXPECT_EQ(raw.Accepted(), 1);
  ExpectServingFrom(raw);
}

TEST_P(Faults, UpstreamThatNeverAnswersEndsWithItsDeadline) {
  RawUpstream raw([&](int fd, const std::string&) {
    // Holds the connection, silent, until the test ends.
    for (int i = 0; i < 300 && !raw.release; i++) std::this_thread::sleep_for(20ms);
    close(fd);
  });
  Start(raw.URL(), {"-upstream-timeout", "400ms"});
  auto t0 = std::chrono::steady_clock::now();
  auto x = Get("/silent");
  auto took = std::chrono::steady_clock::now() - t0;
  raw.release = true;
  ASSERT_EQ(x.outcome, client::Exchange::kError) << x.brokenBy;
  EXPECT_NE(x.error.find("deadline"), std::string::npos) << x.error;
  EXPECT_LT(took, 5s);
  ExpectServingFrom(raw);
}

TEST_P(Faults, UpstreamMalformedHeadIsAnUpstreamError) {
  RawUpstream raw([](int fd, const std::string&) {
    RawUpstream::WriteAll(fd, "NOT-HTTP garbage\r\n\x01\x02\r\n\r\nbody");
    close(fd);
  });
  Start(raw.URL());
  auto x = Get("/garbage");
  ASSERT_EQ(x.outcome, client::Exchange::kError) << x.brokenBy;
  EXPECT_NE(x.error.find("/garbage"), std::string::npos) << x.error;
  EXPECT_FALSE(x.hasHead);
  ExpectServingFrom(raw);
}

TEST_P(Faults, ClientVanishingMidFrameLeavesTheServerServing) {
  Start(up_.URL());
  for (int i = 0; i < 3; i++) {
    auto c = RawConn();
    ASSERT_TRUE(c);
    uint8_t head[4];
    base::PutU32(head, 1000);
    ASSERT_TRUE(c->Send(head));
    ASSERT_TRUE(c->Send(bytes(std::string(100, 'q'))));
    c.reset();
    dialer_->Reset();  // the QUIC connection goes too
  }
  ExpectServing();
}

TEST_P(Faults, ClientVanishingMidBodyLeavesTheServerServing) {
  // Regression: a TCP client leaving mid-response killed the server with
  // SIGPIPE.
  up_.On("/big", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(std::string(4 << 20, 'b'), "application/octet-stream");
  });
  Start(up_.URL());
  for (int i = 0; i < 3; i++) {
    auto c = RawConn();
    ASSERT_TRUE(c);
    client::Call call;
    call.path = "/big";
    call.idemKey = client::RandomKey();
    auto payload = client::BuildRequest(call);
    ASSERT_TRUE(transport::WriteFrame(*c, meta::WrapFrame(meta::FrameType::kRequest, *payload)));
    ASSERT_TRUE(c->Recv().has_value());
    c.reset();
    dialer_->Reset();
    ASSERT_TRUE(srv_->WaitLog("客户端断开", 10s));
  }
  ExpectServing();
  EXPECT_EQ(srv_->Wait(100ms), -1);  // still running
}

TEST_P(Faults, TruncatedTransportFrameIsDropped) {
  Start(up_.URL());
  auto c = RawConn();
  ASSERT_TRUE(c);
  client::Call call;
  call.path = "/never";
  auto payload = client::BuildRequest(call);
  auto frame = meta::WrapFrame(meta::FrameType::kRequest, *payload);
  uint8_t head[4];
  base::PutU32(head, uint32_t(frame.size()));
  ASSERT_TRUE(c->Send(head));
  ASSERT_TRUE(c->Send(std::span(frame).first(frame.size() / 2)));
  (void)c->Close();  // the end of the stream inside the frame
  EXPECT_TRUE(srv_->WaitLog("[" + GetParam() + "] recv err: ")) << srv_->Log();
  EXPECT_EQ(up_.Count("/never"), 0u);
  ExpectServing();
}

TEST_P(Faults, OversizedTransportLengthClosesTheConversation) {
  Start(up_.URL());
  auto c = RawConn();
  ASSERT_TRUE(c);
  uint8_t head[4];
  base::PutU32(head, 0x10000001);
  ASSERT_TRUE(c->Send(head));
  EXPECT_TRUE(srv_->WaitLog("[" + GetParam() + "] recv err: transport: frame too large: 268435457"));
  auto f = c->Recv();
  ASSERT_FALSE(f.has_value()) << "an answer of " << f->size() << " bytes";  // closed without one
  if (GetParam() == "quic") {  // with a FIN after reading stopped, not a reset of the stream
    EXPECT_EQ(f.error().Kind(), base::ErrKind::kEof) << f.error().Text();
  }
  ExpectServing();
}

TEST_P(Faults, IdleConversationsDoNotStarveOthers) {
  Start(up_.URL());
  std::vector<std::unique_ptr<transport::Conn>> idle;
  for (int i = 0; i < 40; i++) {
    auto c = RawConn();
    ASSERT_TRUE(c);
    // A QUIC stream exists for the server only once it carries a byte.
    uint8_t part[2] = {0, 0};
    ASSERT_TRUE(c->Send(part));
    idle.push_back(std::move(c));
  }
  // And bare TCP connections that never start TLS.
  std::vector<int> bare;
  for (int i = 0; i < 20; i++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(srv_->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    bare.push_back(s);
  }
  for (int i = 0; i < 5; i++) ExpectServing();
  for (int s : bare) close(s);
}

TEST_P(Faults, FullSpoolFailsTheAffectedRequestOnly) {
  // A 1 MiB tmpfs where mounting is allowed; else nothing to test here as
  // root (permissions do not bind root), so the test says so and skips.
  fs::path spool = dir_.path / "spool";
  fs::create_directories(spool);
  if (mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{spool};
  std::atomic<bool> release{false};
  up_.On("/huge", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(std::string(3 << 20, 'h'), "application/octet-stream");
  });
  up_.On("/slow", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first ", 6);
      for (int i = 0; i < 500 && !release; i++) std::this_thread::sleep_for(10ms);
      sink.write("last", 4);
      sink.done();
      return true;
    });
  });
  Start(up_.URL());
  // A request in flight, its first bytes already spooled (the client has
  // them), while another fills the disk.
  client::Exchange slow;
  std::string slowBody;
  std::promise<void> firstSeen;
  std::thread other([&] {
    client::Dialer d(GetParam(), Dial(*srv_, dir_.path));
    client::Call call;
    call.path = "/slow";
    call.idemKey = client::RandomKey();
    client::Handlers h;
    h.body = [&](std::span<const uint8_t> p) {
      if (slowBody.empty()) firstSeen.set_value();
      slowBody.append(p.begin(), p.end());
      return true;
    };
    auto c = d.Open();
    if (c) slow = client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call), h);
  });
  bool started = firstSeen.get_future().wait_for(10s) == std::future_status::ready;
  client::Exchange x;
  if (started) x = Get("/huge");
  release = true;
  other.join();
  ASSERT_TRUE(started) << "no byte of /slow within 10s";
  ASSERT_EQ(x.outcome, client::Exchange::kError) << x.brokenBy;
  EXPECT_NE(x.error.find("no space left on device"), std::string::npos) << x.error;
  ASSERT_EQ(slow.outcome, client::Exchange::kEnd) << slow.brokenBy << slow.error;
  EXPECT_EQ(slowBody, "first last");
  EXPECT_EQ(srv_->Wait(100ms), -1);
}

TEST_P(Faults, SpoolFilesAndFoldersArePrivate) {
  up_.On("/p", [](const httplib::Request&, httplib::Response& w) { w.set_content("p", "text/plain"); });
  Start(up_.URL());
  auto x = Get("/p");
  ASSERT_EQ(x.outcome, client::Exchange::kEnd);
  // The sidecar is written when the entry finishes, after the answer.
  EXPECT_TRUE(Eventually([&] {
    for (auto& e : fs::recursive_directory_iterator(srv_->Spool()))
      if (e.path().extension() == ".meta") return true;
    return false;
  }));
  auto mode = [](const fs::path& p) {
    struct stat st;
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(srv_->Spool()), 0700u);
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(srv_->Spool())) {
    if (e.is_directory()) {
      EXPECT_EQ(mode(e.path()), 0700u) << e.path();
    } else {
      EXPECT_EQ(mode(e.path()), 0600u) << e.path();
      files++;
    }
  }
  EXPECT_GE(files, 2u);
}

TEST_P(Faults, SecretsStayOutOfTheOperationalLog) {
  up_.On("/s", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content("answer-with-SECRET-RESPONSE-77", "text/plain");
  });
  Start(up_.URL());
  client::Call call;
  call.method = "POST";
  call.path = "/s";
  call.headers = {{"Authorization", "Bearer SECRET-TOKEN-31337"}, {"Cookie", "sid=SECRET-COOKIE-42"}};
  call.body = bytes("SECRET-BODY-1234");
  // Keyless too, which logs a warning about its key.
  auto a = Send(call);
  call.idemKey = client::RandomKey();
  auto b = Send(call);
  ASSERT_EQ(a.outcome, client::Exchange::kEnd);
  ASSERT_EQ(b.outcome, client::Exchange::kEnd);
  // And one that fails in decoding, one that cannot be built.
  call.encoding = 2;
  call.headers.push_back({"X-Bad", "SECRET-IN-BAD\r\nX: y"});
  (void)Send(call);
  EXPECT_TRUE(srv_->WaitLog("warn: request without IdemKey"));
  std::string log = srv_->Log();
  for (const char* secret : {"SECRET-TOKEN", "SECRET-COOKIE", "SECRET-BODY", "SECRET-RESPONSE",
                             "SECRET-IN-BAD"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
}

TEST_P(Faults, MoreInjectionNeverReachesTheUpstream) {
  // Cases beyond the e2e suite's: NUL in a value, DEL and tab in the path,
  // an empty name or method, an absolute URL. (A LF or a colon in a name
  // cannot be expressed: the header block splits them into more lines.)
  Start(up_.URL());
  struct {
    std::string method, path;
    std::pair<std::string, std::string> header;
  } cases[] = {
      {"GET", "/", {"X", std::string("a\0b", 3)}},
      {"GET", "/a\x7f", {"X", "1"}},
      {"GET", "/a\tb", {"X", "1"}},
      {"GET", "/", {"", "1"}},
      {"", "/", {"X", "1"}},
      {"GET", "http://evil.example/", {"X", "1"}},
  };
  for (auto& c : cases) {
    client::Call call;
    call.method = c.method;
    call.path = c.path;
    call.headers = {c.header};
    call.idemKey = client::RandomKey();
    auto x = Send(call);
    EXPECT_EQ(x.outcome, client::Exchange::kError) << c.path << " " << c.header.first;
  }
  EXPECT_EQ(up_.Seen_().size(), 0u);
  // A Host of the client's never replaces the configured one.
  client::Call call;
  call.path = "/h";
  call.headers = {{"Host", "evil.example"}};
  call.idemKey = client::RandomKey();
  (void)Send(call);
  auto seen = up_.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("Host"), 1u);
  EXPECT_NE(seen[0].headers.find("Host")->second, "evil.example");
}

INSTANTIATE_TEST_SUITE_P(Transports, Faults, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

// SIGKILL under load, then a restart over the same spool: every entry that
// had finished or had been detached replays byte for byte.
class Restart : public Faults {};

std::string bodyOf(const std::string& path) {
  std::string s;
  for (int i = 0; s.size() < 300000; i++) s += path + ":" + std::to_string(i) + "\n";
  return s;
}

TEST_P(Restart, KillUnderLoadKeepsFinishedAndDetachedEntries) {
  std::atomic<bool> release{false};
  up_.On("/done", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content(bodyOf(r.target), "text/plain");
  });
  // Detached entries: half their body, then a stall that outlives the kill.
  up_.On("/left", [&](const httplib::Request& r, httplib::Response& w) {
    std::string b = bodyOf(r.target);
    w.set_chunked_content_provider("text/plain", [&, b](size_t, httplib::DataSink& sink) {
      sink.write(b.data(), b.size() / 2);
      // The server sees its client gone only when a send fails: keep a
      // trickle going, stored but never completed, until the kill.
      for (int i = 0; i < 1000 && !release; i++) {
        if (!sink.write(".", 1)) return false;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    });
  });
  Start(up_.URL());
  struct Req {
    client::Call call;
    std::string want;
    bool detached;
  };
  std::vector<Req> reqs;
  for (int i = 0; i < 8; i++) {
    Req r;
    r.detached = i % 2;
    r.call.path = std::string(r.detached ? "/left" : "/done") + "?i=" + std::to_string(i);
    r.call.idemKey = client::RandomKey();
    r.call.acceptZstd = i % 4 == 0;
    r.want = bodyOf(r.call.path);
    if (r.detached) r.want = r.want.substr(0, r.want.size() / 2) + std::string(1000, '.');
    reqs.push_back(std::move(r));
  }
  // Load beside it: requests that are running when the kill comes.
  std::atomic<bool> stopLoad{false};
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  };
  std::thread load;
  Joiner joiner{load, stopLoad};
  load = std::thread([&] {
    // A QUIC client notices the killed server only by its idle time-out.
    auto dc = Dial(*srv_, dir_.path);
    dc.IdleTimeout = 1s;
    client::Dialer d(GetParam(), dc);
    for (int i = 0; i < 200 && !stopLoad; i++) {
      client::Call call;
      call.path = "/done?load=" + std::to_string(i);
      call.idemKey = client::RandomKey();
      auto c = d.Open();
      if (!c) break;
      (void)client::Run(**c, meta::FrameType::kRequest, *client::BuildRequest(call));
    }
  });
  for (auto& r : reqs) {
    if (!r.detached) {
      auto x = Send(r.call);
      ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy;
      ASSERT_EQ(str(x.body), r.want);
      continue;
    }
    auto c = RawConn();
    ASSERT_TRUE(c);
    ASSERT_TRUE(transport::WriteFrame(
        *c, meta::WrapFrame(meta::FrameType::kRequest, *client::BuildRequest(r.call))));
    ASSERT_TRUE(c->Recv().has_value());
    c.reset();
    dialer_->Reset();
    std::string k = base::Hex(std::span(r.call.idemKey.data(), 4));
    ASSERT_TRUE(srv_->WaitLog("客户端断开，条目转入幂等区 key=" + k));
  }
  // Finished entries have their sidecars once the pump is done.
  EXPECT_TRUE(Eventually([&] {
    size_t metas = 0;
    for (auto& e : fs::directory_iterator(srv_->Spool() / "idem"))
      if (e.path().extension() == ".meta") metas++;
    return metas >= reqs.size();
  }));
  srv_->Kill(SIGKILL);
  stopLoad = true;
  load.join();
  release = true;
  // Written before the kill, so the same bytes come back after it.

  srv_ = std::make_unique<Server>(dir_.path, std::vector<std::string>{"-upstream", up_.URL()});
  dialer_ = std::make_unique<client::Dialer>(GetParam(), Dial(*srv_, dir_.path));
  size_t before = up_.Seen_().size();
  for (auto& r : reqs) {
    auto c = RawConn();
    ASSERT_TRUE(c);
    auto x = client::Run(*c, meta::FrameType::kResume,
                         client::ResumePayload(r.call.idemKey, 0, "", true));
    ASSERT_TRUE(x.hasInfo) << r.call.path << " " << x.brokenBy << x.error;
    std::string got = str(x.body);
    if (r.detached) {
      // What its sidecar recorded before the kill (the count at its detach),
      // byte for byte.
      EXPECT_GT(got.size(), 0u) << r.call.path;
      EXPECT_EQ(int64_t(got.size()), x.info.Written) << r.call.path;
      EXPECT_EQ(got, r.want.substr(0, got.size())) << r.call.path;
    } else {
      EXPECT_EQ(x.outcome, client::Exchange::kEnd) << r.call.path;
      EXPECT_EQ(got, r.want) << r.call.path;
    }
  }
  EXPECT_EQ(up_.Seen_().size(), before);  // replays, not upstream calls
}

INSTANTIATE_TEST_SUITE_P(Transports, Restart, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

// A damaged sidecar never stops the server from starting, and a count the
// file does not hold is never served as a whole answer.
TEST(Restore, SidecarClaimingMoreThanTheFileStillStarts) {
  TempDir dir;
  GenCert(dir.path);
  fs::create_directories(dir.path / "spool" / "idem");
  std::string key(64, 'a');
  std::ofstream(dir.path / "spool" / "idem" / (key.substr(0, 32) + ".dat")) << "id: 1\n\n";
  std::ofstream(dir.path / "spool" / "idem" / (key.substr(0, 32) + ".meta"))
      << "{\"key\":\"" << key << "\",\"status\":200,\"written\":1000000000000}";
  Upstream up;
  Server srv(dir.path, {"-upstream", up.URL()}, false);
  ASSERT_TRUE(srv.WaitLog("就绪"));
  EXPECT_EQ(srv.Wait(100ms), -1);
  // The entry is what the file holds, cut short: the bytes on disk, then
  // the restart error, never a clean end.
  codec::Hash k;
  std::fill(std::begin(k.b), std::end(k.b), uint8_t(0xaa));
  for (const char* t : {"quic", "tcp"}) {
    SCOPED_TRACE(t);
    client::Dialer d(t, Dial(srv, dir.path));
    auto c = d.Open();
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto x = client::Run(**c, meta::FrameType::kResume, client::ResumePayload(k, 0, "", false));
    ASSERT_TRUE(x.hasInfo) << x.brokenBy << x.error;
    EXPECT_EQ(x.info.Written, 7);
    EXPECT_EQ(str(x.body), "id: 1\n\n");
    EXPECT_EQ(x.outcome, client::Exchange::kError) << x.brokenBy;
    EXPECT_EQ(x.error, "upstream: spool: response interrupted by a restart");
    EXPECT_EQ(std::count(x.frames.begin(), x.frames.end(), meta::FrameType::kEnd), 0);
  }
  auto recs = WaitForRecords(srv.RequestLog(), 2);
  ASSERT_EQ(recs.size(), 2u);
  for (auto& r : recs) EXPECT_EQ(r["status"], 502) << r.dump();
}

}  // namespace
}  // namespace e2e
