// relay-server: options, start-up, and the event loops that serve.
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cmd/server/conversation.h"
#include "cmd/server/metrics.h"
#include "cmd/server/pump.h"
#include "cmd/server/relay.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/cluster/cluster.h"
#include "internal/loop/mem.h"
#include "internal/transport/tcp_loop.h"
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

const char* sigName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal";
}

// One of sigs, or 0 when none came within d.
int waitSignal(const sigset_t& sigs, std::chrono::milliseconds d) {
  timespec ts{time_t(d.count() / 1000), long(d.count() % 1000) * 1000000};
  int sig = sigtimedwait(&sigs, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

void reopenLog(stats::Collector* col, const std::string& path) {
  auto st = path.empty() ? col->Reopen() : col->Reopen(path);
  if (!st) base::Logf("reopen log: {}", st.error().Text());
}

// Runs until SIGTERM or SIGINT, then stops gracefully and exits 0. SIGHUP
// reopens the request log (log rotation); a default, date-stamped log name
// (logDir set) rolls over when the day changes.
[[noreturn]] void watchSignals(const sigset_t& sigs, stats::Collector* col,
                               const std::string& logDir, base::Duration drainFor,
                               loop::Group& loops, transport::Listener& ln,
                               spool::Manager& spool) {
  using namespace std::chrono_literals;
  std::string day = today();
  int sig = 0;
  for (;;) {
    sig = waitSignal(sigs, 1s);
    if (sig == SIGHUP) {
      reopenLog(col, "");
      continue;
    }
    if (sig != 0) break;
    if (!logDir.empty() && today() != day) {
      day = today();
      reopenLog(col, joinPath({logDir, "server-" + day + ".jsonl"}));
    }
  }

  // New conversations are closed unanswered from here on; running ones and
  // the upstream exchanges behind them get the drain period to finish.
  relay::Drain& d = relay::drain();
  d.stopping = true;
  for (size_t i = 0; i < loops.Size(); i++) loops.At(i).Post(relay::closeIdleHere);
  base::Logf("收到 {}：不再接受新会话，等待进行中的请求完成（最多 {}）", sigName(sig),
             base::FormatDuration(drainFor));
  auto deadline = std::chrono::steady_clock::now() + drainFor;
  while ((d.conversations > 0 || d.pumps > 0) && std::chrono::steady_clock::now() < deadline) {
    int again = waitSignal(sigs, 50ms);
    if (again == SIGHUP) reopenLog(col, "");
    if (again == SIGINT || again == SIGTERM) {
      base::Logf("再次收到 {}：立即停止", sigName(again));
      break;
    }
  }
  if (int64_t left = d.conversations; left > 0) {
    // Their entries move to the idempotent region: a client resumes after
    // the restart instead of sending the whole request again.
    base::Logf("结束 {} 个未完成的会话（可续传）", left);
    for (size_t i = 0; i < loops.Size(); i++) loops.At(i).Post(relay::endConversationsHere);
    auto until = std::chrono::steady_clock::now() + 2s;
    while (d.conversations > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
  ln.Cancel();  // QUIC connections end with code 0 "done"
  spool.Settle();  // the entries moved or finished so far, where a restart finds them
  col->Flush();
  base::Log("已停止");
  std::_Exit(0);
}

// Why url cannot be an upstream base URL (empty when it can): an http or
// https scheme and a host, since otherwise every request would fail later.
std::string badUpstream(std::string_view url) {
  if (!relay::httpURL(url)) return "协议须为 http:// 或 https://";
  std::string_view auth = url.substr(url.find("://") + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (!auth.starts_with('[')) auth = auth.substr(0, auth.find(':'));
  if (auth.empty() || auth == "[]") return "缺少主机";
  return "";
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
  std::string clientCA;
  fs.String(&clientCA, "client-ca", "", "要求客户端证书，且须由此 CA 签发（PEM；默认不要求）");
  fs.Int64(&c.cacheMB, "cache-mb", 256, "基版本缓存上限（MB，内存）");
  fs.String(&c.spoolDir, "spool-dir", "/var/lib/kestrel-ferry/spool", "流式 spool 根目录");
  fs.Int64(&c.tmpMB, "tmp-mb", 512, "活跃区字节预算（MB）");
  fs.Int64(&c.idemMB, "idem-mb", 2048, "幂等区字节预算（MB）");
  int64_t memMB = mem::kDefaultProcBytes >> 20, connMemMB = mem::kDefaultConnBytes >> 20;
  fs.Int64(&memMB, "mem-mb", memMB, "全进程为客户端占用内存的预算（MB：待发应答、接收中的帧、解码后的请求体）");
  fs.Int64(&connMemMB, "conn-mem-mb", connMemMB, "每个连接为客户端占用内存的预算（MB）");
  fs.Dur(&c.upstreamTimeout, "upstream-timeout", 10min, "上游请求超时");
  fs.String(&c.logPath, "log", "", "逐请求日志");
  fs.String(&c.statsPath, "stats", "", "汇总统计");
  fs.Int64(&c.workers, "workers", 0, "事件循环线程数（0：每核一个）");
  fs.Dur(&c.firstFrameTimeout, "first-frame-timeout", 60s,
         "首帧完整前多久收不到任何字节即关闭会话（0：不限）");
  int64_t maxConnsPerIP = 0;
  fs.Int64(&maxConnsPerIP, "max-conns-per-ip", 0,
           "每个客户端地址同时可持有的连接数（QUIC 与 TCP 合计；0：不限）");
  fs.String(&c.metrics, "metrics", "",
            "Prometheus 指标监听 host:port（/metrics、/healthz；默认关闭）");
  fs.String(&c.cluster, "cluster", "", "集群协调 Redis：redis://host:port[/db]（默认关闭：单机）");
  std::string clusterPasswordFile;
  fs.String(&clusterPasswordFile, "cluster-password-file", "",
            "集群 Redis 密码文件（AUTH；默认无）");
  fs.String(&c.nodeID, "node-id", "", "集群中本节点的名字（默认：主机名:端口）");
  fs.String(&c.nodeAddr, "node-addr", "", "其他节点连接本节点隧道的地址（默认：-listen）");
  std::string clusterCA, clusterName;
  fs.String(&clusterCA, "cluster-ca", "", "验证其他节点证书的 CA（PEM；默认：只信任 -cert 的叶证书）");
  fs.String(&clusterName, "cluster-server-name", "",
            "验证其他节点证书时的名字（与 -cluster-ca 同用，必填）");
  bool earlyData = true;
  fs.Bool(&earlyData, "early-data", true, "接受 TLS 1.3 早期数据（0-RTT，仅限请求与续传帧）");
  base::Duration drainFor = 30s;
  fs.Dur(&drainFor, "drain", 30s, "SIGTERM/SIGINT 后等待进行中请求完成的最长时间");
  fs.Func("cc", transport::QuicCongestionControl(), "QUIC 拥塞控制：cubic、bbr、bbr2 或 reno", transport::SetQuicCongestionControl);
  bool showVersion = false;
  fs.Bool(&showVersion, "version", false, "print the version and exit");
  fs.Parse(argc, argv);
  if (showVersion) {
    fmt::print("relay-server {}\n", RELAY_VERSION_TEXT);
    return 0;
  }

  if (c.cert.empty() || c.key.empty()) base::Fatal("必须提供 -cert 与 -key");
  if (std::string why = badUpstream(c.upstream); !why.empty())
    base::Fatal(fmt::format("-upstream \"{}\" 不是可用的上游 URL：{}（例如 http://127.0.0.1:3431）",
                            c.upstream, why));
  if (memMB <= 0 || connMemMB <= 0) base::Fatal("-mem-mb 与 -conn-mem-mb 必须大于 0");
  mem::Configure(int64_t(uint64_t(memMB) << 20), int64_t(uint64_t(connMemMB) << 20));

  std::string home = homeDir();
  // The default name carries the day and rolls over at midnight.
  std::string logDir;
  if (c.logPath.empty()) {
    logDir = joinPath({home, ".kestrel-ferry"});
    c.logPath = joinPath({logDir, "server-" + today() + ".jsonl"});
  }
  if (c.statsPath.empty()) {
    std::string dir = std::filesystem::path(c.logPath).parent_path().string();
    c.statsPath = joinPath({dir, "server-stats.json"});
  }

  // Signals are taken by the main thread once the server is ready (see
  // watchSignals); blocked before any thread starts, so that every later
  // thread inherits the mask and none of them is ended by one.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sigs, sig);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto col = stats::Collector::New(c.logPath, c.statsPath);
  if (!col) base::Fatal(fmt::format("stats: {}", col.error().Text()));

  // Budgets wrap like a 64-bit shift; the spool applies its own defaults.
  auto mib = [](int64_t v) { return int64_t(uint64_t(v) << 20); };
  auto mgr = spool::Manager::New(c.spoolDir, mib(c.tmpMB), mib(c.idemMB));
  if (!mgr) base::Fatal(fmt::format("spool: {}", mgr.error().Text()));

  base::Log("relay-server 启动");
  base::Logf("  隧道监听    {}（QUIC + TCP/TLS 同端口）", c.listen);
  if (!clientCA.empty()) base::Logf("  客户端证书  必须由 {} 签发", clientCA);
  if (!earlyData) base::Log("  早期数据    关闭（0-RTT 请求等到握手完成）");
  base::Logf("  上游        {} (Host: {})", c.upstream, c.upHost);
  base::Logf("  基版本缓存  {} MB（内存，内容寻址）", c.cacheMB);
  base::Logf("  spool       {}（tmp {}MB / idem {}MB）", c.spoolDir, c.tmpMB, c.idemMB);
  base::Logf("  内存预算    进程 {} MB / 每连接 {} MB", memMB, connMemMB);
  base::Logf("  上游超时    {}（不随客户端断开取消）", base::FormatDuration(c.upstreamTimeout));
  base::Logf("  日志        {}", c.logPath);

  int64_t budget = mib(c.cacheMB);
  if (budget <= 0) budget = int64_t(512) << 20;
  auto st = store::Store::New(budget);
  // Never destroyed: the process ends by a signal or an exit, and a loop
  // must not be torn down under the conversations it runs.
  auto* loops = new loop::Group(size_t(std::clamp<int64_t>(c.workers, 0, 1024)));
  // libuv's worker pool rebuilds compressed request bodies off the loops.
  // Started now, so its threads exist before any load (or a limit on new
  // threads) and the count stays what it was at start.
  setenv("UV_THREADPOOL_SIZE", std::to_string(std::max<size_t>(2, loops->Size())).c_str(), 0);
  {
    std::promise<void> started;
    loops->At(0).Post([l = &loops->At(0), &started] {
      auto* w = new uv_work_t;
      w->data = &started;
      uv_queue_work(
          l->Uv(), w, [](uv_work_t* w) { static_cast<std::promise<void>*>(w->data)->set_value(); },
          [](uv_work_t* w, int) { delete w; });
    });
    started.get_future().wait();
  }
  // The spool's renames, sidecars and deletions run on the same pool, so a
  // loop never waits on the disk for them.
  (*mgr)->OffLoad([loops](std::move_only_function<void()> job) {
    struct work {
      uv_work_t uv;
      std::move_only_function<void()> job;
    };
    // libuv takes work only from a loop's own thread.
    auto submit = [](loop::Loop& l, std::move_only_function<void()> job) {
      auto* w = new work{{}, std::move(job)};
      w->uv.data = w;
      int rv = uv_queue_work(
          l.Uv(), &w->uv, [](uv_work_t* u) { static_cast<work*>(u->data)->job(); },
          [](uv_work_t* u, int) { delete static_cast<work*>(u->data); });
      if (rv != 0) {
        w->job();
        delete w;
      }
    };
    for (size_t i = 0; i < loops->Size(); i++)
      if (loops->At(i).InLoop()) return submit(loops->At(i), std::move(job));
    loops->At(0).Post([submit, l = &loops->At(0), job = std::move(job)]() mutable {
      submit(*l, std::move(job));
    });
  });
  auto* ups = new relay::Upstreams(*loops);

  relay::server s;
  s.config = c;
  s.store = st.get();
  s.spool = mgr->get();
  s.up = ups;
  s.col = col->get();
  if (!c.cluster.empty()) {
    if (c.nodeAddr.empty()) c.nodeAddr = c.listen;
    if (c.nodeID.empty()) {
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      auto colon = c.listen.rfind(':');
      c.nodeID = std::string(host) + ":" +
                 (colon == std::string::npos ? c.listen : c.listen.substr(colon + 1));
    }
    cluster::Config cc;
    cc.url = c.cluster;
    cc.nodeID = c.nodeID;
    cc.nodeAddr = c.nodeAddr;
    if (!clusterPasswordFile.empty()) {
      std::ifstream f(clusterPasswordFile);
      if (!f) base::Fatal(fmt::format("cluster: 读不到密码文件 {}", clusterPasswordFile));
      std::getline(f, cc.password);
      while (!cc.password.empty() && (cc.password.back() == '\r' || cc.password.back() == ' '))
        cc.password.pop_back();
    }
    // Only host, port and database: whatever else the URL holds stays out of the logs.
    auto where = cluster::ParseURL(c.cluster);
    if (!where) base::Fatal(where.error().Text());
    if (auto ok = cluster::CheckNodeAddr(c.nodeAddr); !ok)
      base::Fatal(fmt::format("cluster: -node-addr {}: want a numeric IP:port ({})", c.nodeAddr,
                              ok.error().Text()));
    base::Logf("  集群        redis://{}:{}/{}，节点 {}（隧道地址 {}）", where->host, where->port,
               where->db, c.nodeID, c.nodeAddr);
    // Liveness lives on the first loop; every loop claims on a connection of its own.
    auto co = cluster::Coordinator::Start(loops->At(0), std::move(cc));
    if (!co) base::Fatal(co.error().Text());
    (*co)->UseLoops(*loops);
    s.cluster = co->release();  // lives as long as the process, like the loops
    s.config = c;
    s.spool->OnEvict([co = s.cluster](const spool::Key& k) { co->Release(k); });
    // Nodes dial each other over QUIC (TLS over TCP where that fails) on their loops and show their
    // own certificate as a client certificate. Each trusts exactly the leaf
    // of its -cert (every node runs with the same one), or -cluster-ca with
    // -cluster-server-name: never a name that Redis supplied, nor any
    // certificate that -cert's CA signed.
    transport::DialConfig dc;
    if (clusterCA.empty()) {
      auto pin = transport::LeafPin(c.cert);
      if (!pin) base::Fatal(fmt::format("cluster: {}", pin.error().Text()));
      dc.Pin = *pin;
    } else {
      if (clusterName.empty()) base::Fatal("cluster: -cluster-ca needs -cluster-server-name");
      dc.CAFile = clusterCA;
      dc.ServerName = clusterName;
    }
    dc.CertFile = c.cert;
    dc.KeyFile = c.key;
    auto peers = transport::TcpLoopDialer::New(dc);
    if (!peers) base::Fatal(fmt::format("cluster: {}", peers.error().Text()));
    auto trust = transport::PeerTrust::New(dc);
    if (!trust) base::Fatal(fmt::format("cluster: {}", trust.error().Text()));
    // Kept for the process's life, like the loops its streams live on.
    s.peers = (new std::shared_ptr<transport::TcpLoopDialer>(std::move(*peers)))->get();
    s.peerTrust = (new std::shared_ptr<transport::PeerTrust>(std::move(*trust)))->get();
    // Each loop keeps a QUIC connection per node it relays to, with the same trust.
    // A node that died is noticed within seconds (a killed process refuses
    // TCP at once, but QUIC hears nothing): the probes of a waiting forward
    // keep a live node's connection open, a silent one ends it. An idle
    // kept connection goes after as long, and is dialled again when needed.
    auto* qc = new transport::DialConfig(dc);
    qc->ProbeTimeout = std::chrono::seconds(1);
    qc->IdleTimeout = std::chrono::seconds(5);
    s.peerDial = qc;
  }

  if (!c.metrics.empty()) {
    auto m = relay::Metrics::Start(c.metrics, s);
    if (!m) base::Fatal(fmt::format("metrics: {}", m.error().Text()));
    s.metrics = m->release();  // lives as long as the process, like the loops
    base::Logf("  指标        http://{}/metrics（端口 {}）", c.metrics, s.metrics->Port());
  }

  transport::Server ts;
  ts.Addr = c.listen;
  ts.CertFile = c.cert;
  ts.KeyFile = c.key;
  ts.ClientCAFile = clientCA;
  ts.EarlyData = earlyData;
  ts.MaxConnsPerIP = size_t(std::max<int64_t>(0, maxConnsPerIP));
  ts.AskClientCert = s.peerTrust != nullptr;  // forwarding nodes show who they are
  ts.OnRefused = [](const std::string& kind, const std::string& peer, const std::string& why) {
    base::Logf("[{}] 拒绝 {}：客户端证书未通过（{}）", kind, peer, why);
  };
  ts.Loops = loops;
  ts.OnStream = [&s](loop::Loop& l, std::unique_ptr<transport::Stream> stream) {
    relay::converse(s, l, std::move(stream));
  };
  auto ln = ts.Listen();
  if (!ln) base::Fatal(fmt::format("listen: {}", ln.error().Text()));

  base::Log("就绪");
  watchSignals(sigs, col->get(), logDir, drainFor, *loops, **ln, *s.spool);
}
