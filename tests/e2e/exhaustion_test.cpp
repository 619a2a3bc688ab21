// Clients that hold resources without using them: idle TCP connections
// that never handshake, and more conversations than the process may have
// threads. Neither stops other clients nor the server.

#include <poll.h>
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

void RaiseNoFile() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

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
    auto x = client::Run(**conn, meta::FrameRequest, *payload);
    return x.outcome == client::Exchange::kEnd && std::string(base::AsText(x.body)) == "hello GET /ok";
  }

  Upstream up_;
};

TEST_P(Exhaustion, IdleTcpConnectionsAreClosedAfterTheHandshakeDeadline) {
  RaiseNoFile();
  Server s(dir_.path, {"-upstream", up_.URL()});
  std::vector<int> idle;
  for (int i = 0; i < 2000; i++) {
    int fd = RawConnect(s.Port());
    if (fd < 0) break;
    idle.push_back(fd);
  }
  ASSERT_GE(idle.size(), 1000u);
  // Others are served while the idle ones wait for their handshake.
  EXPECT_TRUE(Works(s, GetParam()));
  // The deadline is 5 s; a loaded machine gets a wide margin.
  EXPECT_EQ(WaitClosed(idle, std::chrono::seconds(40)), idle.size());
  for (int fd : idle) close(fd);
  EXPECT_TRUE(Works(s, GetParam()));
  EXPECT_TRUE(s.Alive());
}

// A pids cgroup caps the server's threads far below what the idle clients
// ask for; the work it cannot start is refused, the process stays.
TEST_P(Exhaustion, OutOfThreadsRefusesWorkNotTheProcess) {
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
    std::ofstream(cg / "pids.max") << now + 24;
    std::vector<int> idle;
    for (int i = 0; i < 200; i++)
      if (int fd = RawConnect(s.Port()); fd >= 0) idle.push_back(fd);
    EXPECT_TRUE(s.WaitLog("[tcp] conversation refused: out of threads", 20s)) << s.Log();
    EXPECT_EQ(WaitClosed(idle, std::chrono::seconds(40)), idle.size());
    for (int fd : idle) close(fd);
    ASSERT_TRUE(s.Alive());
    // Threads parked by the flood leave after 10 s idle; then the cap has
    // room for a request again.
    bool served = false;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!served && std::chrono::steady_clock::now() < until) {
      served = Works(s, GetParam());
      if (!served) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(served) << s.Log();
    EXPECT_TRUE(s.Alive());
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Exhaustion, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace e2e
