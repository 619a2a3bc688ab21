// Clients that hold resources without using them (idle TCP connections
// that never handshake), thousands of conversations at once, and a process
// that may not start a single thread more: none stops other clients or the
// server, whose thread count does not follow the load.

#include <poll.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

int RawConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits until every fd reads end of stream or an error; the count closed.
size_t WaitClosed(const std::vector<int>& fds, std::chrono::seconds limit) {
  std::vector<bool> done(fds.size());
  size_t n = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (n < fds.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    std::vector<size_t> idx;
    for (size_t i = 0; i < fds.size(); i++)
      if (!done[i]) {
        p.push_back({fds[i], POLLIN, 0});
        idx.push_back(i);
      }
    if (poll(p.data(), p.size(), 200) <= 0) continue;
    for (size_t j = 0; j < p.size(); j++) {
      if (!p[j].revents) continue;
      char b[256];
      ssize_t r = recv(p[j].fd, b, sizeof b, MSG_DONTWAIT);
      if (r <= 0 && !(r < 0 && errno == EAGAIN)) {
        done[idx[j]] = true;
        n++;
      }
    }
  }
  return n;
}

// The descriptors this process may hold.
size_t RaiseNoFile() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return size_t(rl.rlim_cur);
}

size_t Threads(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

// Requests sent on many conversations before any answer is read; the
// upstream holds every answer until released, so all are in the server at
// once.
struct Flood {
  std::vector<std::unique_ptr<transport::Conn>> conns;
  std::string error;

  // keys > 0: the conversations share that many keys, so they join that
  // many upstream exchanges (the test upstream accepts only a few
  // connections at a time).
  Flood(client::Dialer& d, size_t n, const std::string& path, size_t keys = 0) {
    std::vector<codec::Hash> shared(keys);
    for (auto& k : shared) k = client::RandomKey();
    for (size_t i = 0; i < n; i++) {
      client::Call call;
      call.path = path;
      call.idemKey = keys ? shared[i % keys] : client::RandomKey();
      auto payload = client::BuildRequest(call);
      auto conn = d.Open();
      if (!conn) {
        error = "open " + std::to_string(i) + ": " + conn.error().Text();
        return;
      }
      if (auto st =
              transport::WriteFrame(**conn, meta::WrapFrame(meta::FrameType::kRequest, *payload));
          !st) {
        error = "send " + std::to_string(i) + ": " + st.error().Text();
        return;
      }
      conns.push_back(std::move(*conn));
    }
  }

  // How many answers came whole and right; the first wrong one in `wrong`.
  size_t Answers(const std::string& want) {
    size_t ok = 0;
    for (auto& c : conns) {
      auto x = client::Receive(*c);
      if (x.outcome == client::Exchange::kEnd && std::string(base::AsText(x.body)) == want)
        ok++;
      else if (wrong.empty())
        wrong = fmt::format("outcome {} status {} error \"{}\" broken by \"{}\" body \"{}\"",
                            int(x.outcome), x.status, x.error, x.brokenBy,
                            std::string(base::AsText(x.body)).substr(0, 100));
    }
    return ok;
  }
  std::string wrong;
};

class Exhaustion : public TransportSuite {
 protected:
  bool Works(Server& s, const std::string& kind) {
    client::Dialer d(kind, Dial(s, dir_.path));
    client::Call call;
    call.path = "/ok";
    call.idemKey = client::RandomKey();
    auto payload = client::BuildRequest(call);
    auto conn = d.Open();
    if (!payload || !conn) return false;
    auto x = client::Run(**conn, meta::FrameType::kRequest, *payload);
    return x.outcome == client::Exchange::kEnd && std::string(base::AsText(x.body)) == "hello GET /ok";
  }

  // Workers for the flood's upstream connections, each held while kept alive.
  Upstream up_{256};
};

TEST_P(Exhaustion, IdleTcpConnectionsAreClosedAfterTheHandshakeDeadline) {
  size_t want = std::min<size_t>(10000, RaiseNoFile() - 256);
  Server s(dir_.path, {"-upstream", up_.URL()});
  std::vector<int> idle;
  for (size_t i = 0; i < want; i++) {
    int fd = RawConnect(s.Port());
    if (fd < 0) break;
    idle.push_back(fd);
  }
  ASSERT_GE(idle.size(), std::min<size_t>(want, 5000));
  // Others are served while the idle ones wait for their handshake.
  EXPECT_TRUE(Works(s, GetParam()));
  // The deadline is 5 s; a loaded machine gets a wide margin.
  EXPECT_EQ(WaitClosed(idle, std::chrono::seconds(40)), idle.size());
  for (int fd : idle) close(fd);
  EXPECT_TRUE(Works(s, GetParam()));
  EXPECT_TRUE(s.Alive());
}

// Thousands of conversations in the server at once, QUIC streams on one
// connection or TLS connections, cost no thread.
TEST_P(Exhaustion, ThousandsOfConversationsAtOnceOnAConstantThreadCount) {
  RaiseNoFile();
  std::atomic<bool> release{false};
  up_.On("/hold", [&](const httplib::Request&, httplib::Response& w) {
    for (int i = 0; i < 3000 && !release; i++) std::this_thread::sleep_for(10ms);
    w.set_content("held", "text/plain");
  });
  Server s(dir_.path, {"-upstream", up_.URL()});
  ASSERT_TRUE(Works(s, GetParam()));
  size_t before = Threads(s.Pid());
  client::Dialer d(GetParam(), Dial(s, dir_.path));
  const size_t n = GetParam() == "quic" ? 5000 : 1000;
  Flood f(d, n, "/hold", 16);
  ASSERT_EQ(f.error, "");
  // The exchanges have reached the upstream, which holds them: every
  // conversation waits in the server for its head.
  EXPECT_TRUE(Eventually([&] { return up_.Count("/hold") >= 16; }, 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Threads(s.Pid()), before);
  release = true;
  EXPECT_EQ(f.Answers("held"), n) << f.wrong;
  EXPECT_EQ(Threads(s.Pid()), before);
  EXPECT_TRUE(Works(s, GetParam()));
}

// A pids cgroup lets the server start no thread beyond those it has at
// start: it serves a flood of idle connections and conversations anyway.
TEST_P(Exhaustion, NoThreadToSpareStillServes) {
  fs::path cg = "/sys/fs/cgroup/pids/relay-e2e-" + std::to_string(getpid());
  std::error_code ec;
  if (!fs::create_directory(cg, ec) || ec)
    GTEST_SKIP() << "no writable pids cgroup here: " << ec.message();
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove(p, e);
    }
  } cleanup{cg};
  RaiseNoFile();
  {
    Server s(dir_.path, {"-upstream", up_.URL()});
    std::ofstream(cg / "cgroup.procs") << s.Pid();
    int now = std::stoi(ReadAll(cg / "pids.current"));
    std::ofstream(cg / "pids.max") << now;
    std::vector<int> idle;
    for (int i = 0; i < 200; i++)
      if (int fd = RawConnect(s.Port()); fd >= 0) idle.push_back(fd);
    client::Dialer d(GetParam(), Dial(s, dir_.path));
    Flood f(d, 300, "/flood", 30);
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.Answers("hello GET /flood"), 300u) << f.wrong;
    EXPECT_TRUE(Works(s, GetParam())) << s.Log();
    EXPECT_EQ(WaitClosed(idle, std::chrono::seconds(40)), idle.size());
    for (int fd : idle) close(fd);
    EXPECT_TRUE(Works(s, GetParam())) << s.Log();
    EXPECT_TRUE(s.Alive());
    EXPECT_LE(std::stoi(ReadAll(cg / "pids.current")), now);
    std::ofstream(cg / "pids.max") << "max";
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Exhaustion, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace e2e
