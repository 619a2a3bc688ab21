// relay-agent: a local HTTP/1.1 endpoint that carries every request over
// the relay's tunnel. Applications point their base URL at it and gain
// delta uploads, replay and resume without changing a line.
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "relay_version.h"
#include "tools/agent/agent.h"
#include "tools/agent/http.h"
#include "tools/agent/metrics.h"

namespace {

using namespace std::chrono_literals;

// Flag values as parsed; main checks and clamps them before copying most of them into
// agent::Config, so a field here may differ from what the agent finally uses.
struct Options {
  std::string listen, relay, transport, ca, pin, serverName, cert, key, metrics;
  bool insecure = false, downZstd = true;
  int64_t cacheMB = 64, retries = 5, maxBodyMB = 128, zstdLevel = 3;
  base::Duration backoff{}, idle{}, dialTimeout{}, quicIdle{}, quicRetry{};
};

// The address is split at its last colon so that an IPv6 literal keeps its port: "[::1]:8480"
// gives host "::1" and port "8480", while ":8480" leaves the host empty, which with AI_PASSIVE
// binds the wildcard address. Only the first getaddrinfo result is used, and any failure ends the
// process through base::Fatal.
int listenOn(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) base::Fatal("listen address needs a port: " + addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rv = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res))
    base::Fatal(fmt::format("listen {}: {}", addr, gai_strerror(rv)));
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a restarted agent bind the port while connections from the previous run
  // still sit in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0)
    base::Fatal(fmt::format("listen {}: {}", addr, std::strerror(errno)));
  freeaddrinfo(res);
  return fd;
}

// Runs on its own detached thread for one accepted socket, which it owns and closes. It answers
// requests in turn for as long as each ResponseWriter reports the connection reusable.
void serveConn(agent::Agent* a, int fd, size_t maxBody, base::Duration idle,
               const std::string* listen) {
  int one = 1;
  // Disables Nagle so that small pieces, such as streamed events, leave at once instead of waiting
  // for more data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // An idle keep-alive connection gives its thread back after a while.
  timeval tv{};
  // Whole seconds with a floor of one: an -idle of 500ms truncates to 0, and a zero SO_RCVTIMEO
  // would mean no timeout at all, so it becomes 1s.
  tv.tv_sec =
      std::max<long>(1, long(std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  agent::HttpConn hc(fd);
  for (;;) {
    agent::HttpRequest req;
    std::string why;
    auto r = hc.ReadRequest(&req, &why, maxBody);
    if (r == agent::HttpConn::Read::kClosed) break;
    // A request that could not be read is answered with keepAlive forced off, so the writer never
    // offers the connection for reuse, and then the connection is closed: kTooLarge gives 413,
    // kUnsupported 501 and anything else 400.
    if (r != agent::HttpConn::Read::kOk) {
      req.keepAlive = false;
      agent::ResponseWriter w(hc, req);
      int status = r == agent::HttpConn::Read::kTooLarge      ? 413
                   : r == agent::HttpConn::Read::kUnsupported ? 501
                                                              : 400;
      w.Simple(status, "relay-agent: " + why);
      break;
    }
    agent::ResponseWriter w(hc, req);
    // Checked before the request reaches the agent. After the 403 the loop goes on only when the
    // writer says the connection can carry another request.
    if (std::string no = agent::LocalOnly(req, *listen); !no.empty()) {
      w.Simple(403, "relay-agent: " + no);
      if (!w.reusable()) break;
      continue;
    }
    a->Serve(req, w);
    if (!w.reusable()) break;
  }
  ::close(fd);
}

}  // namespace

// Usage errors exit with status 2 and print the flag summary; an unloadable client certificate
// exits with 1.
int main(int argc, char** argv) {
  Options o;
  base::FlagSet fs("relay-agent");
  fs.String(&o.listen, "listen", "127.0.0.1:8480",
            "local HTTP address for applications (keep it on loopback)");
  fs.String(&o.relay, "relay", "", "relay address host:port (required)");
  fs.String(&o.transport, "transport", "auto",
            "quic, tcp, or auto (QUIC first, TLS over TCP when UDP fails)");
  fs.String(&o.ca, "ca", "",
            "CA file (PEM) to verify the relay's certificate; empty: system store");
  fs.String(&o.pin, "pin", "",
            "instead of -ca: sha256//<base64> of the SHA-256 of the relay's public key\n"
            "    \t(SubjectPublicKeyInfo), as curl's --pinnedpubkey; several separated by ';'");
  fs.Bool(&o.insecure, "insecure", false, "skip verification of the relay's certificate");
  fs.String(&o.serverName, "server-name", "",
            "name to verify the relay against (default: host of -relay)");
  fs.String(&o.cert, "cert", "",
            "client certificate (PEM) for a relay that requires one (its -client-ca)");
  fs.String(&o.key, "key", "", "the private key of -cert (PEM)");
  fs.Int64(&o.cacheMB, "cache-mb", 64, "memory for bodies kept as delta bases (MB)");
  fs.Int64(&o.retries, "retries", 5, "consecutive failed attempts before a request gives up");
  fs.Dur(&o.backoff, "backoff", 200ms,
         "first wait before a retry, doubled per failure (at most 3s)");
  fs.Dur(&o.dialTimeout, "dial-timeout", 5s,
         "longest wait for a tunnel connection (auto: then TCP)");
  fs.Dur(&o.quicRetry, "quic-retry", 30s, "auto: after QUIC failed, stay on TCP this long");
  fs.Dur(&o.quicIdle, "quic-idle", 30s,
         "a QUIC connection silent this long is dropped and resumed");
  fs.Bool(&o.downZstd, "down-zstd", true, "accept zstd-compressed responses on the tunnel");
  fs.Int64(&o.zstdLevel, "zstd-level", 3, "zstd level for request bodies");
  fs.Int64(&o.maxBodyMB, "max-body-mb", 128, "largest request body accepted (MB)");
  fs.Dur(&o.idle, "idle", 5min, "close application connections idle for this long");
  fs.String(&o.metrics, "metrics", "",
            "Prometheus listener host:port (/metrics, /healthz); empty: none");
  fs.Func("cc", transport::QuicCongestionControl(), "QUIC congestion control: cubic, bbr, bbr2 or reno", transport::SetQuicCongestionControl);
  bool showVersion = false;
  fs.Bool(&showVersion, "version", false, "print the version and exit");
  fs.Parse(argc, argv);
  if (showVersion) {
    fmt::print("relay-agent {}\n", RELAY_VERSION_TEXT);
    return 0;
  }
  if (o.relay.empty()) {
    fmt::print(stderr, "relay-agent: -relay is required\n\n{}", fs.Usage());
    return 2;
  }
  if (o.transport != "auto" && o.transport != "quic" && o.transport != "tcp") {
    fmt::print(stderr, "relay-agent: -transport must be quic, tcp or auto\n\n{}", fs.Usage());
    return 2;
  }

  if (!o.pin.empty() && (!o.ca.empty() || o.insecure)) {
    fmt::print(stderr, "relay-agent: -pin replaces -ca and -insecure; give one\n\n{}", fs.Usage());
    return 2;
  }
  if (!o.pin.empty() && !transport::ValidPin(o.pin)) {
    fmt::print(stderr, "relay-agent: -pin wants sha256//<base64 of 32 bytes>\n\n{}", fs.Usage());
    return 2;
  }

  if (o.cert.empty() != o.key.empty()) {
    fmt::print(stderr, "relay-agent: -cert and -key go together\n\n{}", fs.Usage());
    return 2;
  }
  if (!o.cert.empty()) {
    // Loaded now, so that a wrong file stops the agent instead of failing
    // every request.
    transport::DialConfig probe;
    probe.Addr = o.relay;
    probe.Insecure = true;
    probe.CertFile = o.cert;
    probe.KeyFile = o.key;
    if (auto d = transport::TcpDialer::New(probe); !d) {
      fmt::print(stderr, "relay-agent: {}\n", d.error().Text());
      return 1;
    }
  }

  agent::Config c;
  c.relay = o.relay;
  c.transport = o.transport;
  c.caFile = o.ca;
  c.pin = o.pin;
  c.insecure = o.insecure;
  c.serverName = o.serverName;
  c.certFile = o.cert;
  c.keyFile = o.key;
  // Negative sizes become 0, and the shift turns MB into bytes: 64 gives 67108864.
  c.cacheBytes = size_t(std::max<int64_t>(0, o.cacheMB)) << 20;
  c.retries = int(std::clamp<int64_t>(o.retries, 0, 100));
  c.backoff = o.backoff;
  c.dialTimeout = o.dialTimeout;
  c.quicIdle = o.quicIdle;
  c.quicRetry = o.quicRetry;
  c.downZstd = o.downZstd;
  // Out-of-range levels are pulled back into 1..19, so 0 becomes 1 and 22 becomes 19.
  c.zstdLevel = int(std::clamp<int64_t>(o.zstdLevel, 1, 19));
  c.warm = true;
  // At least 1 MiB and at most 255 MiB: -max-body-mb 0 gives 1 MiB and 1000 gives 255 MiB.
  size_t maxBody = std::min<size_t>(size_t(std::max<int64_t>(1, o.maxBodyMB)) << 20, 255u << 20);

  // Signals go to one watcher thread; every other thread blocks them.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  // Blocked here before any thread starts, because new threads inherit the mask. The listed
  // signals then reach the process only through sigwait in the watcher.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static agent::Agent a(c);  // lives until _exit: detached threads use it
  int lfd = listenOn(o.listen);
  if (!o.metrics.empty()) {
    static auto m = agent::StartMetrics(o.metrics, a);  // lives until _exit, like a
    if (!m) base::Fatal("metrics: " + m.error().Text());
    base::Logf("metrics on http://{}/metrics", o.metrics);
  }
  if (c.insecure) base::Log("warning: the relay's certificate is not verified (-insecure)");

  // The set is captured by value, and a, being static, is reached without a capture. SIGUSR1 logs
  // a summary and SIGUSR2 breaks the tunnels. INT, TERM and HUP stop the agent and _Exit without
  // running destructors, which keeps the detached connection threads from seeing freed objects.
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        base::Log(a.Summary());
      } else if (sig == SIGUSR2) {
        a.BreakTunnels();
      } else {
        base::Logf("exiting on signal {}; {}", sig, a.Summary());
        a.Stop();
        std::_Exit(0);
      }
    }
  }).detach();

  base::Logf("relay-agent listening on {}, relay {} ({})", o.listen, o.relay, o.transport);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a connection reset before it was taken is no reason to pause, so it
      // is retried at once.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      base::Logf("accept: {}", std::strerror(errno));
      std::this_thread::sleep_for(100ms);  // e.g. out of descriptors: let some close
      continue;
    }
    // The pointer to o.listen stays valid because main never returns: the loop only ends by _Exit
    // from the watcher.
    std::thread(serveConn, &a, fd, maxBody, o.idle, &o.listen).detach();
  }
}
