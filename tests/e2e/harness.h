// End-to-end fixtures: a generated certificate, the real relay-server
// binary on free loopback ports, and a scriptable HTTP upstream.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/client/client.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls every 20 ms until pred holds, for limit at most. The server writes
// its request log, statistics file and sidecars after the client has its
// answer: tests wait for them instead of reading once.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The request log's records; a last line still without its line feed is
// being written and left out.
inline std::vector<nlohmann::json> ReadRecords(const fs::path& log) {
  std::vector<nlohmann::json> out;
  const std::string text = ReadAll(log);
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    if (nl > start) out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
  return out;
}

// Waits until the records satisfy pred; returns the records last read.
template <class Pred>
std::vector<nlohmann::json> WaitForRecordsWhere(const fs::path& log, Pred pred) {
  std::vector<nlohmann::json> recs;
  Eventually([&] {
    recs = ReadRecords(log);
    return pred(recs);
  });
  return recs;
}

// Waits until the log holds at least n records.
inline std::vector<nlohmann::json> WaitForRecords(const fs::path& log, size_t n) {
  return WaitForRecordsWhere(log, [n](const auto& recs) { return recs.size() >= n; });
}

// Waits until the statistics file counts at least n requests; returns it
// parsed, or null when it never did.
inline nlohmann::json WaitForStats(const fs::path& stats, int64_t n) {
  nlohmann::json st;
  bool ok = Eventually([&] {
    st = nlohmann::json::parse(ReadAll(stats), nullptr, false);
    return st.is_object() && st.value("requests", int64_t(0)) >= n;
  });
  return ok ? st : nlohmann::json{};
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "relay-e2e-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A self-signed certificate for localhost and 127.0.0.1.
inline void GenCert(const fs::path& dir) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout '" + (dir / "key.pem").string() + "' -out '" +
                    (dir / "cert.pem").string() +
                    "' -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
}

// For -client-ca: a client CA (ca.pem, ca-key.pem), a client certificate
// that it signed (good.pem, good-key.pem) and a self-signed one of the same
// name (rogue.pem, rogue-key.pem).
inline void GenClientCerts(const fs::path& dir) {
  const std::string d = "'" + dir.string() + "/";
  const std::string req = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -keyout " + d;
  for (std::string rest :
       {"ca-key.pem' -out " + d + "ca.pem' -subj /CN=relay-test-client-ca",
        "good-key.pem' -out " + d + "good.pem' -subj /CN=client -CA " + d + "ca.pem' -CAkey " +
            d + "ca-key.pem' -addext basicConstraints=CA:FALSE -addext extendedKeyUsage=clientAuth",
        "rogue-key.pem' -out " + d + "rogue.pem' -subj /CN=client"}) {
    std::string cmd = req + rest + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
  }
}

// A suite run once per transport ("quic", "tcp"): one certificate made for
// the whole suite, copied into each test's own folder.
class TransportSuite : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    certDir_ = new TempDir();
    GenCert(certDir_->path);
  }
  static void TearDownTestSuite() {
    delete certDir_;
    certDir_ = nullptr;
  }
  void SetUp() override {
    fs::copy(certDir_->path / "cert.pem", dir_.path / "cert.pem");
    fs::copy(certDir_->path / "key.pem", dir_.path / "key.pem");
  }

  static inline TempDir* certDir_ = nullptr;
  TempDir dir_;  // outlives the servers a suite keeps in its own members
};

// A port free for both TCP and UDP on 127.0.0.1, from below the kernel's
// ephemeral range: a port the kernel hands to outgoing sockets could be
// taken by another test's client between the choice and the bind, or after
// a server was killed, so that a redial meets a silent socket, not a refusal.
inline int FreePort() {
  int lo = 10000, hi = 32767;
  if (std::ifstream r("/proc/sys/net/ipv4/ip_local_port_range"); r) {
    int first = 0, last = 0;
    if (r >> first >> last && first > lo + 1000) hi = first - 1;
  }
  static std::atomic<uint64_t> salt{uint64_t(getpid()) * 2654435761u};
  for (int tries = 0; tries < 200; tries++) {
    int port = lo + int((salt.fetch_add(7919) * 11400714819323198485ull >> 33) % uint64_t(hi - lo));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    int t = socket(AF_INET, SOCK_STREAM, 0);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    close(t);
    if (ok) return port;
  }
  throw std::runtime_error("no free port");
}

// Starts args[0] with stderr appended to errPath.
// Everything is prepared before fork: the child of a process with threads may
// not allocate (another thread may have held the allocator's lock at the fork,
// and the child would hang before exec; seen under AddressSanitizer).
inline pid_t SpawnWithLog(const std::vector<std::string>& args, const fs::path& errPath) {
  std::vector<char*> av;
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  const std::string err = errPath.string();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 2);
    execv(av[0], av.data());
    _exit(127);
  }
  return pid;
}

// One request as the upstream saw it.
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
};

// A scriptable HTTP upstream on loopback.
class Upstream {
 public:
  // threads: workers beyond the library's 8, for tests with many concurrent
  // upstream connections (each kept-alive one holds a worker).
  explicit Upstream(int threads = 0) {
    if (threads > 0) srv_.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    srv_.set_logger([this](const httplib::Request& r, const httplib::Response&) {});
    auto record = [this](const httplib::Request& r) {
      std::lock_guard lk(mu_);
      seen_.push_back({r.method, r.target, r.body, r.headers});
    };
    auto any = [this, record](const httplib::Request& r, httplib::Response& w) {
      record(r);
      Handler h;
      {
        std::lock_guard lk(mu_);
        auto it = handlers_.find(r.path);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) {
        h(r, w);
      } else {
        w.status = 200;
        w.set_content("hello " + r.method + " " + r.path, "text/plain");
      }
    };
    srv_.Get(".*", any);
    srv_.Post(".*", any);
    srv_.Put(".*", any);
    srv_.Delete(".*", any);
    srv_.Patch(".*", any);
    srv_.Options(".*", any);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); i++) std::this_thread::sleep_for(2ms);
  }
  ~Upstream() {
    srv_.stop();
    th_.join();
  }

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void On(const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[path] = std::move(h);
  }
  std::vector<Seen> Seen_() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t Count(const std::string& path) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& s : seen_)
      if (s.path == path) n++;
    return n;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Seen> seen_;
};

// The real relay-server process.
class Server {
 public:
  // launcher: a command that runs the server, e.g. {"/usr/bin/prlimit", "--nofile=512:512"}.
  Server(const fs::path& dir, std::vector<std::string> extra = {}, bool waitReady = true,
         std::vector<std::string> launcher = {})
      : dir_(dir) {
    port_ = FreePort();
    errPath_ = dir / ("server-" + std::to_string(port_) + ".err");
    std::vector<std::string> args = launcher;
    args.insert(args.end(), {RELAY_SERVER_BIN,
                                     "-listen", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", (dir / "cert.pem").string(),
                                     "-key", (dir / "key.pem").string(),
                                     "-spool-dir", (dir / "spool").string(),
                                     "-log", (dir / "log" / "requests.jsonl").string()});
    args.insert(args.end(), extra.begin(), extra.end());
    Start(args, waitReady);
  }
  ~Server() { Kill(SIGKILL); }

  void Start(const std::vector<std::string>& args, bool waitReady) {
    args_ = args;
    pid_ = SpawnWithLog(args, errPath_);
    if (waitReady) WaitLog("就绪");
  }
  // Kills it and starts it again with the same options and address; waits
  // until it serves.
  void Restart() {
    Kill(SIGKILL);
    size_t ready = readyCount();
    pid_ = SpawnWithLog(args_, errPath_);
    Eventually([&] { return readyCount() > ready; });
  }

  // Waits until the operational log holds text (10 s at most).
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Exit status once the process ends by itself (-1 on time-out).
  int Wait(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  void Kill(int sig) {
    if (pid_ > 0) {
      kill(pid_, sig);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Still running (not exited, not killed).
  bool Alive() const {
    int st = 0;
    return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == 0;
  }
  pid_t Pid() const { return pid_; }

  std::string Log() const { return ReadAll(errPath_); }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  fs::path Spool() const { return dir_ / "spool"; }
  fs::path RequestLog() const { return dir_ / "log" / "requests.jsonl"; }
  fs::path StatsFile() const { return dir_ / "log" / "server-stats.json"; }

 private:
  size_t readyCount() {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("就绪"); at != std::string::npos; at = log.find("就绪", at + 1)) n++;
    return n;
  }

  fs::path dir_;
  fs::path errPath_;
  std::vector<std::string> args_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One scrape of a -metrics listener on 127.0.0.1: each sample line of the
// text exposition by its series, name{labels} as written.
inline std::map<std::string, double> Scrape(int port) {
  std::map<std::string, double> out;
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(5s);
  auto r = c.Get("/metrics");
  if (!r || r->status != 200) return out;
  std::istringstream in(r->body);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.rfind(' ');
    if (line.empty() || line[0] == '#' || sp == std::string::npos) continue;
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// The value of name{labels} (labels in any order), or -1 when absent.
inline double Sample(const std::map<std::string, double>& m, const std::string& name,
                     std::map<std::string, std::string> labels = {}) {
  std::string key = name;
  if (!labels.empty()) {
    key += '{';
    for (auto& [k, v] : labels) key += k + "=\"" + v + "\",";
    key.back() = '}';
  }
  auto it = m.find(key);
  return it == m.end() ? -1 : it->second;
}

// Kilobytes of a process's status field (VmRSS, VmHWM), or -1.
inline int64_t StatusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// AddressSanitizer's shadow memory and quarantine grow a server's RSS with
// every allocation it has made, freed or not, so RSS bounds hold only in
// builds without it; there the tests still check every byte they get.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRssBounds = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kRssBounds = false;
#else
inline constexpr bool kRssBounds = true;
#endif
#else
inline constexpr bool kRssBounds = true;
#endif
#define EXPECT_RSS_GROWTH_BELOW(grown, limit)                                              \
  EXPECT_LT(grown, ::e2e::kRssBounds ? int64_t(limit) : std::numeric_limits<int64_t>::max()) \
      << "peak RSS grew by " << (grown) << " MiB"

// A client that takes each piece of the body into got, 2 ms apart: the
// relay must hold the rest back.
inline client::Handlers SlowReader(std::string& got) {
  client::Handlers hs;
  hs.body = [&got](std::span<const uint8_t> p) {
    got.append(base::AsText(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing, not a synchronisation
    return true;
  };
  return hs;
}

// Starts a process's VmHWM again from its present RSS.
inline bool ResetPeakRSS(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// n bytes no compressor can shrink.
inline std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

inline transport::DialConfig Dial(const Server& s, const fs::path& dir) {
  transport::DialConfig dc;
  dc.Addr = s.Addr();
  dc.CAFile = (dir / "cert.pem").string();
  dc.ServerName = "localhost";
  return dc;
}

}  // namespace e2e
