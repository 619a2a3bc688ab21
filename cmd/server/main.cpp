// relay-server: options, start-up, and the event loops that serve.
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <thread>

#include "cmd/server/conversation.h"
#include "cmd/server/pump.h"
#include "cmd/server/relay.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "relay_version.h"

namespace {

std::string homeDir() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "";  // not reported: paths become relative to the working folder
}

std::string today() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char b[16];
  strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

// Every open conversation, upstream connection and hot spool file costs a
// descriptor; the soft limit of 1,024 a service manager gives is far below
// what the hard limit allows.
void raiseNoFile() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  // An unlimited hard limit is still capped by the kernel's nr_open.
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
    base::Logf("warn: cannot raise the descriptor limit: {}", std::strerror(errno));
}

std::string joinPath(std::initializer_list<std::string> parts) {
  std::filesystem::path p;
  for (const auto& s : parts)
    if (!s.empty()) p /= s;
  return p.lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  // A client that leaves mid-response must cost a failed write, not the
  // process: TLS over TCP writes with plain send().
  signal(SIGPIPE, SIG_IGN);
  raiseNoFile();
  // Request bodies of a few MiB would otherwise get fresh mmap'd pages (or
  // heap the allocator just trimmed) each time, and first-touch page
  // faults then cost more than decoding them. Larger ones still map.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  relay::cfg c;
  base::FlagSet fs(argc > 0 ? argv[0] : "relay-server");
  fs.String(&c.listen, "listen", "0.0.0.0:28443", "隧道监听（QUIC 与 TCP 同端口）");
  fs.String(&c.upstream, "upstream", "http://127.0.0.1:3431", "上游 base URL（同机回环最优）");
  fs.String(&c.upHost, "uphost", "localhost", "转发时覆盖的 Host 头");
  fs.String(&c.cert, "cert", "", "TLS 证书（fullchain）");
  fs.String(&c.key, "key", "", "TLS 私钥");
  fs.Int64(&c.cacheMB, "cache-mb", 256, "基版本缓存上限（MB，内存）");
  fs.String(&c.spoolDir, "spool-dir", "/var/lib/kestrel-ferry/spool", "流式 spool 根目录");
  fs.Int64(&c.tmpMB, "tmp-mb", 512, "活跃区字节预算（MB）");
  fs.Int64(&c.idemMB, "idem-mb", 2048, "幂等区字节预算（MB）");
  fs.Dur(&c.upstreamTimout, "upstream-timeout", 10min, "上游请求超时");
  fs.String(&c.logPath, "log", "", "逐请求日志");
  fs.String(&c.statsPath, "stats", "", "汇总统计");
  fs.Int64(&c.workers, "workers", 0, "事件循环线程数（0：每核一个）");
  bool showVersion = false;
  fs.Bool(&showVersion, "version", false, "print the version and exit");
  fs.Parse(argc, argv);
  if (showVersion) {
    fmt::print("relay-server {}\n", RELAY_VERSION_TEXT);
    return 0;
  }

  if (c.cert.empty() || c.key.empty()) base::Fatal("必须提供 -cert 与 -key");

  std::string home = homeDir();
  if (c.logPath.empty())
    c.logPath = joinPath({home, ".kestrel-ferry", "server-" + today() + ".jsonl"});
  if (c.statsPath.empty()) {
    std::string dir = std::filesystem::path(c.logPath).parent_path().string();
    c.statsPath = joinPath({dir, "server-stats.json"});
  }

  // The process ends by a signal, and the statistics file is rewritten in
  // the background: a watcher takes the signals that end it, writes the last
  // snapshot, then lets the signal end the process as before. SIGHUP only
  // reopens the request log, as log rotation expects. Blocked before any
  // thread starts, so every later thread inherits the mask.
  sigset_t stopSigs;
  sigemptyset(&stopSigs);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSigs, sig);
  pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);
  auto col = stats::Collector::New(c.logPath, c.statsPath);
  if (!col) base::Fatal(fmt::format("stats: {}", col.error().Text()));
  std::thread([stopSigs, cl = col->get()] {
    int sig = 0;
    for (;;) {
      if (sigwait(&stopSigs, &sig) != 0) continue;
      if (sig != SIGHUP) break;
      if (auto st = cl->Reopen(); !st) base::Logf("reopen log: {}", st.error().Text());
    }
    cl->Flush();
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stopSigs, nullptr);
    raise(sig);
    std::_Exit(128 + sig);
  }).detach();

  // Budgets wrap like a 64-bit shift; the spool applies its own defaults.
  auto mib = [](int64_t v) { return int64_t(uint64_t(v) << 20); };
  auto mgr = spool::Manager::New(c.spoolDir, mib(c.tmpMB), mib(c.idemMB));
  if (!mgr) base::Fatal(fmt::format("spool: {}", mgr.error().Text()));

  base::Log("relay-server 启动");
  base::Logf("  隧道监听    {}（QUIC + TCP/TLS 同端口）", c.listen);
  base::Logf("  上游        {} (Host: {})", c.upstream, c.upHost);
  base::Logf("  基版本缓存  {} MB（内存，内容寻址）", c.cacheMB);
  base::Logf("  spool       {}（tmp {}MB / idem {}MB）", c.spoolDir, c.tmpMB, c.idemMB);
  base::Logf("  上游超时    {}（不随客户端断开取消）", base::FormatDuration(c.upstreamTimout));
  base::Logf("  日志        {}", c.logPath);

  int64_t budget = mib(c.cacheMB);
  if (budget <= 0) budget = int64_t(512) << 20;
  auto st = store::Store::New(budget);
  // Never destroyed: the process ends by a signal or an exit, and a loop
  // must not be torn down under the conversations it runs.
  auto* loops = new loop::Group(size_t(std::clamp<int64_t>(c.workers, 0, 1024)));
  auto* ups = new relay::Upstreams(*loops);

  relay::server s;
  s.c = c;
  s.store = st.get();
  s.spool = mgr->get();
  s.up = ups;
  s.col = col->get();

  transport::Server ts;
  ts.Addr = c.listen;
  ts.CertFile = c.cert;
  ts.KeyFile = c.key;
  ts.Loops = loops;
  ts.OnStream = [&s](loop::Loop& l, std::unique_ptr<transport::Stream> stream) {
    relay::converse(s, l, std::move(stream));
  };
  auto ln = ts.Listen();
  if (!ln) base::Fatal(fmt::format("listen: {}", ln.error().Text()));

  base::Log("就绪");
  // The loops serve; this thread only waits for the end.
  for (;;) pause();
}
