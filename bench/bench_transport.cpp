// Transport figures on loopback: bulk throughput of one conversation over
// QUIC and TLS-over-TCP against a plain TCP copy, 1000 concurrent
// conversations, and connection set-up rates. Prints figures only.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/transport/tunnel.h"
#include "tests/transport/loop_server.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// 256 MiB is sent as 256 pieces of 1 MiB each.
constexpr size_t kBulk = 256 << 20;
constexpr size_t kPiece = 1 << 20;

double Secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }
long PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is the peak in KiB on Linux, so this is MiB; a peak never falls, so each later
  // reading includes every earlier high.
  return ru.ru_maxrss / 1024;
}

double PlainTcpMBps() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so the kernel picks one; getsockname writes it back into a for
  // connect.
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t al = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
  // The reader drains until all of kBulk has arrived or the socket ends or fails.
  std::thread rd([&] {
    int c = accept(l, nullptr, nullptr);
    std::vector<char> buf(kPiece);
    size_t got = 0;
    while (got < kBulk) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got += size_t(n);
    }
    close(c);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> buf(kPiece, 'x');
  auto t0 = Clock::now();
  // The clock starts before the first write and stops after the reader joins, so the figure covers
  // delivery, not just buffering in the kernel.
  for (size_t sent = 0; sent < kBulk;) {
    ssize_t n = write(c, buf.data(), buf.size());
    if (n <= 0) break;
    sent += size_t(n);
  }
  rd.join();
  double s = Secs(t0);
  close(c);
  close(l);
  // MB here is 10^6 bytes.
  return kBulk / 1e6 / s;
}

struct Env {
  std::string dir, cert, key;
  Env() {
    char t[] = "/tmp/bench-transport-XXXXXX";
    dir = mkdtemp(t);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                      key + " -out " + cert +
                      " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "openssl failed\n");
      std::exit(1);
    }
  }
  ~Env() { std::filesystem::remove_all(dir); }
};

// The server on two loops; every conversation is served on a thread of its
// own with fn, each call of it marshalled onto the stream's loop.
struct Serve {
  std::unique_ptr<transport_test::LoopServer> lis;
  std::thread acc;
  std::vector<std::thread> convs;
  std::atomic<bool> stop{false};
  template <class Fn>
  Serve(const Env& e, Fn fn) {
    transport::Server s;
    s.Addr = "127.0.0.1:0";
    s.CertFile = e.cert;
    s.KeyFile = e.key;
    // The listener runs on two loops.
    auto l = transport_test::LoopServer::Listen(s, 2);
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().Text().c_str());
      std::exit(1);
    }
    lis = std::move(*l);
    acc = std::thread([this, fn] {
      while (!stop) {
        // The 100 ms wait bounds how long the acceptor takes to notice stop.
        auto a = lis->NextFor(100ms);
        if (!a) continue;
        // The conn is moved into a shared_ptr so the thread's copied lambda owns it; only the
        // acceptor thread touches convs until the destructor has joined it.
        convs.emplace_back([fn, c = std::shared_ptr<transport::Conn>(std::move(a->conn))] {
          fn(*c);
          (void)c->Close();
        });
      }
    });
  }
  // Stopping and joining the acceptor first means convs no longer grows while its threads are
  // joined.
  ~Serve() {
    stop = true;
    acc.join();
    for (auto& t : convs) t.join();
    lis.reset();
  }
  transport::DialConfig dial(const Env& e) const {
    transport::DialConfig d;
    // The port is the one the listener was given at Listen time.
    d.Addr = "127.0.0.1:" + std::to_string(lis->Port());
    d.CAFile = e.cert;
    return d;
  }
};

void Sink(transport::Conn& c) {
  size_t got = 0;
  while (got < kBulk) {
    auto f = c.Recv();
    // After kBulk bytes, Sink answers with one byte; Bulk stops its clock only when that byte
    // arrives.
    if (!f) return;
    got += f->size();
  }
  uint8_t ok[1] = {1};
  (void)transport::WriteFrame(c, ok);
}

void Echo(transport::Conn& c) {
  for (;;) {
    auto f = c.Recv();
    if (!f) return;
    // Echo answers every frame with 16 KiB, whatever the request size.
    std::vector<uint8_t> resp(16 << 10, 'r');
    if (!transport::WriteFrame(c, resp)) return;
  }
}

double Bulk(transport::Conn& c) {
  std::vector<uint8_t> piece(kPiece, 'b');
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < kBulk; sent += kPiece)
    if (!transport::WriteFrame(c, piece)) return 0;
  // Waits for Sink's acknowledgement; 0 means a send or the receive failed.
  if (!c.Recv()) return 0;
  return kBulk / 1e6 / Secs(t0);
}

// One request of 1 KiB and a 16 KiB answer on each of n conversations.
bool Exchange(transport::Conn& c) {
  std::vector<uint8_t> req(1 << 10, 'q');
  if (!transport::WriteFrame(c, req)) return false;
  auto f = c.Recv();
  // Succeeds only when the answer is exactly 16 KiB.
  return f && f->size() == (16u << 10);
}

}  // namespace

// Where a fresh QUIC connection's time goes: dial, the first exchange,
// the second one, close (medians over n connections).
void FreshPhases(const Env& env, int n) {
  Serve srv(env, Echo);
  std::vector<double> dial, first, second, closing;
  auto ms = [](Clock::time_point a) { return Secs(a) * 1e3; };
  for (int i = 0; i < n; i++) {
    auto t = Clock::now();
    auto qc = transport::DialQUIC(srv.dial(env));
    // Any failure ends the run early and prints nothing.
    if (!qc) return;
    dial.push_back(ms(t));
    t = Clock::now();
    auto s = (*qc)->OpenStream();
    if (!s || !Exchange(**s)) return;
    first.push_back(ms(t));
    t = Clock::now();
    auto s2 = (*qc)->OpenStream();
    if (!s2 || !Exchange(**s2)) return;
    second.push_back(ms(t));
    (void)(*s)->Close();
    (void)(*s2)->Close();
    t = Clock::now();
    (*qc)->Close();
    closing.push_back(ms(t));
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even count this picks the upper middle, element 15 of 30.
    return v[v.size() / 2];
  };
  std::printf("fresh QUIC connection, medians of %d: dial %.2f ms, first exchange %.2f ms, "
              "second %.2f ms, close %.2f ms\n",
              n, med(dial), med(first), med(second), med(closing));
}

int main(int argc, char** argv) {
  Env env;
  // The argument "fresh" runs only the per-phase timing of new QUIC connections.
  if (argc > 1 && std::string(argv[1]) == "fresh") {
    FreshPhases(env, 30);
    return 0;
  }
  double plain = PlainTcpMBps();
  std::printf("plain TCP loopback copy:        %8.0f MB/s\n", plain);
  {
    Serve srv(env, Sink);
    auto qc = transport::DialQUIC(srv.dial(env));
    // Dial and stream are used without a check.
    auto s = (*qc)->OpenStream();
    double q = Bulk(**s);
    std::printf("QUIC one stream, 256 MiB:       %8.0f MB/s  (%.2f of plain TCP)\n", q, q / plain);
    (void)(*s)->Close();
    // TLS over TCP is measured against the same Sink server.
    auto t = transport::DialTCP(srv.dial(env));
    double tt = t ? Bulk(**t) : 0;
    std::printf("TLS over TCP, 256 MiB:          %8.0f MB/s  (%.2f of plain TCP)\n", tt, tt / plain);
    if (t) (void)(*t)->Close();
    (*qc)->Close();
  }
  constexpr int kConc = 1000;
  {
    Serve srv(env, Echo);
    auto qc = transport::DialQUIC(srv.dial(env));
    // Taken after the dial and before any client thread starts.
    long rss0 = PeakRssMiB();
    auto t0 = Clock::now();
    std::atomic<int> ok{0};
    std::vector<std::thread> cl;
    for (int i = 0; i < kConc; i++)
      cl.emplace_back([&] {
        auto s = (*qc)->OpenStream();
        if (s && Exchange(**s)) ok++;
        if (s) (void)(*s)->Close();
      });
    for (auto& t : cl) t.join();
    std::printf("QUIC %d conversations, 1 conn: %6.2f s, %d ok, peak RSS %ld MiB (before %ld)\n", kConc,
                Secs(t0), ok.load(), PeakRssMiB(), rss0);
    (*qc)->Close();
  }
  {
    Serve srv(env, Echo);
    long rss0 = PeakRssMiB();
    auto t0 = Clock::now();
    std::atomic<int> ok{0};
    std::vector<std::thread> cl;
    for (int i = 0; i < kConc; i++)
      cl.emplace_back([&] {
        auto c = transport::DialTCP(srv.dial(env));
        if (c && Exchange(**c)) ok++;
        if (c) (void)(*c)->Close();
      });
    for (auto& t : cl) t.join();
    std::printf("TLS/TCP %d connections:       %6.2f s, %d ok, peak RSS %ld MiB (before %ld)\n", kConc,
                Secs(t0), ok.load(), PeakRssMiB(), rss0);
  }
  {
    Serve srv(env, Echo);
    auto t0 = Clock::now();
    int n = 0;
    // Runs for up to 3 seconds or 5000 connections; a failed dial ends it, and the rate is
    // successes over elapsed time.
    while (Secs(t0) < 3 && n < 5000) {
      auto qc = transport::DialQUIC(srv.dial(env));
      if (!qc) break;
      auto s = (*qc)->OpenStream();
      if (s && Exchange(**s)) n++;
      if (s) (void)(*s)->Close();
      (*qc)->Close();
    }
    std::printf("new QUIC connections + 1 exchange: %6.0f /s\n", n / Secs(t0));
    t0 = Clock::now();
    n = 0;
    while (Secs(t0) < 3 && n < 5000) {
      auto c = transport::DialTCP(srv.dial(env));
      if (!c) break;
      if (Exchange(**c)) n++;
      (void)(*c)->Close();
    }
    std::printf("TLS handshakes + 1 exchange:        %6.0f /s\n", n / Secs(t0));
  }
  return 0;
}
