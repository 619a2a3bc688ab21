// linkemu: a bad link between the load tool and a server, on loopback.
//
//   linkemu -listen 127.0.0.1:P -to 127.0.0.1:Q -delay 50ms -rate 1000000
//           -queue 100000 -loss 0.02 -seed 1
//
// Forwards TCP and UDP on the same port number. Each direction (up: client
// to server, down: server to client) is one link shared by every flow: a
// bottleneck that serialises at -rate bytes per second behind a queue of at
// most -queue bytes, then a fixed one-way -delay. UDP datagrams that find the
// queue full are dropped (tail drop), and each is lost at random with
// probability -loss before it gets there. TCP is carried as a byte stream per
// accepted connection, cut into 1448-byte segments through the same link; a
// user-space relay of a byte stream cannot lose segments, so a full queue
// stops reading the sender instead, and the TCP handshake is modelled only as
// one round trip before the client's first byte enters the link, unless that
// byte came in the SYN (TCP Fast Open, where net.ipv4.tcp_fastopen has bit 2
// set): then it enters at once. Each
// direction's option can be set alone with -delay-up, -rate-down, etc.
// On SIGTERM or SIGINT it prints its counters as one JSON line and exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Nanos = int64_t;
constexpr size_t kSegment = 1448;

Nanos Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Die(const std::string& msg) {
  fprintf(stderr, "linkemu: %s\n", msg.c_str());
  exit(2);
}

Nanos ParseDuration(const std::string& s) {
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  std::string unit = end ? end : "";
  double mult = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : -1;
  if (end == s.c_str() || mult < 0 || v < 0) Die("bad duration " + s);
  return Nanos(v * mult);
}

sockaddr_in ParseAddr(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) Die("bad address " + s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(atoi(s.c_str() + colon + 1)));
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1) Die("bad address " + s);
  return a;
}

struct DirOpts {
  Nanos delay = 0;
  double rate = 0;      // bytes per second; 0: unlimited
  size_t queue = 1 << 20;  // bytes
  double loss = 0;      // UDP only
};

struct Counters {
  uint64_t udp_pkts = 0, udp_bytes = 0, udp_lost = 0, udp_dropped = 0, udp_dropped_bytes = 0;
  uint64_t tcp_bytes = 0, tcp_segments = 0, tcp_syn_data = 0;
};

struct Conn;
struct UdpSession;

// One unit on the link: a UDP datagram, a TCP segment, or a TCP end of stream.
struct Item {
  Nanos deliver_at = 0;
  std::vector<uint8_t> data;
  std::shared_ptr<Conn> conn;      // TCP: written to conn's far side
  std::shared_ptr<UdpSession> udp;  // UDP
  bool eof = false;
};

// One direction: serialisation behind a byte-bounded queue, then delay.
struct Link {
  DirOpts o;
  Nanos busy_until = 0;  // when the bottleneck has sent everything admitted
  std::deque<Item> inflight;
  Counters c;
  std::mt19937_64 rng;

  // Bytes admitted but not yet serialised.
  size_t Backlog(Nanos now) const {
    if (o.rate <= 0 || busy_until <= now) return 0;
    return size_t(double(busy_until - now) * o.rate / 1e9);
  }
  size_t Room(Nanos now) const {
    size_t b = Backlog(now);
    return b >= o.queue ? 0 : o.queue - b;
  }
  // When Room reaches at least `want`.
  Nanos RoomAt(Nanos now, size_t want) const {
    if (Room(now) >= want || o.rate <= 0) return now;
    double need = double(o.queue >= want ? o.queue - want : 0);
    return busy_until - Nanos(need / o.rate * 1e9) + 1;
  }
  void Admit(Nanos now, Item it, size_t bytes) {
    Nanos start = std::max(now, busy_until);
    busy_until = start + (o.rate > 0 ? Nanos(double(bytes) / o.rate * 1e9) : 0);
    it.deliver_at = busy_until + o.delay;
    inflight.push_back(std::move(it));
  }
};

// A TCP connection: a client-side socket and the dialed server-side one.
struct Conn {
  int fd[2] = {-1, -1};             // 0: client side, 1: server side
  bool readable[2] = {false, false};
  bool read_done[2] = {false, false};   // EOF or error read from fd[i]
  bool write_done[2] = {false, false};  // shut down writing on fd[i]
  bool connected = false;            // server side
  std::vector<uint8_t> pending[2];   // delivered but not yet written to fd[i]
  bool pending_eof[2] = {false, false};
  Nanos admit_from = 0;              // the client's first byte waits one round trip
  bool dead = false;
};

struct UdpSession {
  sockaddr_in client{};
  int fd = -1;  // connected to the server
};

struct Tag {
  enum Kind { kTcpListen, kUdpListen, kTimer, kSignal, kConn, kUdp } kind;
  std::shared_ptr<Conn> conn = nullptr;
  int side = 0;
  std::shared_ptr<UdpSession> udp = nullptr;
};

class Emu {
 public:
  Emu(sockaddr_in listen, sockaddr_in to, DirOpts up, DirOpts down, uint64_t seed) : to_(to) {
    link_[0].o = up;
    link_[1].o = down;
    link_[0].rng.seed(seed * 2 + 1);
    link_[1].rng.seed(seed * 2 + 2);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int tfo = 256;
    setsockopt(tcp_, IPPROTO_TCP, TCP_FASTOPEN, &tfo, sizeof tfo);
    if (bind(tcp_, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0 || ::listen(tcp_, 1024) != 0)
      Die(std::string("tcp listen: ") + strerror(errno));
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    BigBuffers(udp_);
    if (bind(udp_, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0)
      Die(std::string("udp listen: ") + strerror(errno));
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    sigprocmask(SIG_BLOCK, &s, nullptr);
    sig_ = signalfd(-1, &s, SFD_NONBLOCK | SFD_CLOEXEC);
    Watch(tcp_, EPOLLIN, {Tag::kTcpListen});
    Watch(udp_, EPOLLIN | EPOLLET, {Tag::kUdpListen});
    Watch(timer_, EPOLLIN, {Tag::kTimer});
    Watch(sig_, EPOLLIN, {Tag::kSignal});
  }

  void Run() {
    epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(ep_, evs, 64, -1);
      if (n < 0 && errno != EINTR) Die("epoll_wait");
      for (int i = 0; i < n; i++) Handle(static_cast<Tag*>(evs[i].data.ptr), evs[i].events);
      Pump();
      Reap();
    }
    Print();
  }

 private:
  void BigBuffers(int fd) {
    int sz = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  }

  void Watch(int fd, uint32_t ev, Tag t) {
    auto tag = std::make_unique<Tag>(std::move(t));
    epoll_event e{};
    e.events = ev;
    e.data.ptr = tag.get();
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) Die("epoll_ctl");
    tags_[fd] = std::move(tag);
  }
  void Unwatch(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    tags_.erase(fd);
  }

  void Handle(Tag* t, uint32_t ev) {
    switch (t->kind) {
      case Tag::kTcpListen: Accept(); break;
      case Tag::kUdpListen: ReadUdpClients(); break;
      case Tag::kTimer: {
        uint64_t x;
        while (read(timer_, &x, sizeof x) > 0) {}
        break;
      }
      case Tag::kSignal: stop_ = true; break;
      case Tag::kUdp: ReadUdpServer(t->udp); break;
      case Tag::kConn: {
        Conn& c = *t->conn;
        if (t->side == 1 && !c.connected && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(c.fd[1], SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            c.dead = true;
            break;
          }
          c.connected = true;
        }
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) c.readable[t->side] = true;
        if (ev & EPOLLOUT) Flush(t->conn, t->side);
        break;
      }
    }
  }

  void Accept() {
    for (;;) {
      int cfd = accept4(tcp_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd < 0) return;
      int sfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_shared<Conn>();
      c->fd[0] = cfd;
      c->fd[1] = sfd;
      // Data in the SYN spares the client the handshake's round trip.
      tcp_info ti{};
      socklen_t tl = sizeof ti;
      bool syn_data = getsockopt(cfd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 &&
                      (ti.tcpi_options & TCPI_OPT_SYN_DATA);
      if (syn_data) link_[0].c.tcp_syn_data++;
      c->admit_from = syn_data ? Now() : Now() + link_[0].o.delay + link_[1].o.delay;
      if (connect(sfd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0) c->connected = true;
      else if (errno != EINPROGRESS) {
        close(cfd);
        close(sfd);
        continue;
      }
      Watch(cfd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {Tag::kConn, c, 0});
      Watch(sfd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {Tag::kConn, c, 1});
      conns_.push_back(c);
    }
  }

  void Enqueue(int dir, std::vector<uint8_t> data, std::shared_ptr<UdpSession> s) {
    Link& l = link_[dir];
    Nanos now = Now();
    size_t n = data.size();
    if (l.o.loss > 0 && std::uniform_real_distribution<double>(0, 1)(l.rng) < l.o.loss) {
      l.c.udp_lost++;
      return;
    }
    if (l.Backlog(now) + n > l.o.queue) {
      l.c.udp_dropped++;
      l.c.udp_dropped_bytes += n;
      return;
    }
    Item it;
    it.data = std::move(data);
    it.udp = std::move(s);
    l.Admit(now, std::move(it), n);
  }

  void ReadUdpClients() {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) return;
      uint64_t key = (uint64_t(from.sin_addr.s_addr) << 16) | from.sin_port;
      auto& s = sessions_[key];
      if (!s) {
        s = std::make_shared<UdpSession>();
        s->client = from;
        s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        BigBuffers(s->fd);
        connect(s->fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        Watch(s->fd, EPOLLIN | EPOLLET, {Tag::kUdp, nullptr, 0, s});
      }
      Enqueue(0, std::vector<uint8_t>(buf, buf + n), s);
    }
  }

  void ReadUdpServer(const std::shared_ptr<UdpSession>& s) {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(s->fd, buf, sizeof buf, 0);
      if (n < 0) return;
      Enqueue(1, std::vector<uint8_t>(buf, buf + n), s);
    }
  }

  // Reads TCP bytes into the link while it has room; returns the earliest
  // time a blocked reader could go on (0: none blocked).
  Nanos ReadTcp(Nanos now) {
    Nanos wake = 0;
    auto later = [&](Nanos t) { if (wake == 0 || t < wake) wake = t; };
    bool progress = true;
    while (progress) {
      progress = false;
      for (auto& cp : conns_) {
        Conn& c = *cp;
        for (int side = 0; side < 2; side++) {
          if (c.dead || !c.readable[side] || c.read_done[side]) continue;
          if (side == 1 && !c.connected) continue;
          if (side == 0 && now < c.admit_from) {
            later(c.admit_from);
            continue;
          }
          Link& l = link_[side];  // client side feeds the up link
          size_t room = l.Room(now);
          // The far side's writer is behind: wait for it instead of buffering.
          if (c.pending[1 - side].size() > l.o.queue) continue;
          if (room < kSegment) {
            later(l.RoomAt(now, kSegment));
            continue;
          }
          uint8_t buf[16384];
          size_t want = std::min(room, sizeof buf);
          ssize_t n = read(c.fd[side], buf, want);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) c.readable[side] = false;
            else c.dead = true;
            continue;
          }
          if (n == 0) {
            c.read_done[side] = true;
            Item it;
            it.conn = cp;
            it.eof = true;
            l.Admit(now, std::move(it), 0);
            continue;
          }
          progress = true;
          for (ssize_t off = 0; off < n; off += kSegment) {
            size_t len = std::min<size_t>(kSegment, size_t(n - off));
            Item it;
            it.conn = cp;
            it.data.assign(buf + off, buf + off + len);
            l.c.tcp_bytes += len;
            l.c.tcp_segments++;
            l.Admit(now, std::move(it), len);
          }
        }
      }
    }
    return wake;
  }

  void Deliver(int dir, Item& it) {
    if (it.udp) {
      auto& s = *it.udp;
      ssize_t n = dir == 0 ? send(s.fd, it.data.data(), it.data.size(), 0)
                           : sendto(udp_, it.data.data(), it.data.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&s.client), sizeof s.client);
      if (n >= 0) {
        link_[dir].c.udp_pkts++;
        link_[dir].c.udp_bytes += it.data.size();
      }
      return;
    }
    int out = 1 - dir;  // up data is written to the server side
    Conn& c = *it.conn;
    if (c.dead) return;
    if (it.eof) c.pending_eof[out] = true;
    else c.pending[out].insert(c.pending[out].end(), it.data.begin(), it.data.end());
    Flush(it.conn, out);
  }

  void Flush(const std::shared_ptr<Conn>& cp, int side) {
    Conn& c = *cp;
    if (c.dead || (side == 1 && !c.connected)) return;
    auto& p = c.pending[side];
    while (!p.empty()) {
      ssize_t n = write(c.fd[side], p.data(), p.size());
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
        return;
      }
      p.erase(p.begin(), p.begin() + n);
    }
    if (c.pending_eof[side] && !c.write_done[side]) {
      shutdown(c.fd[side], SHUT_WR);
      c.write_done[side] = true;
    }
  }

  // Delivers what is due, reads what may enter, and arms the timer.
  void Pump() {
    Nanos now = Now();
    for (int dir = 0; dir < 2; dir++) {
      auto& q = link_[dir].inflight;
      while (!q.empty() && q.front().deliver_at <= now) {
        Item it = std::move(q.front());
        q.pop_front();
        Deliver(dir, it);
      }
    }
    Nanos wake = ReadTcp(now);
    for (int dir = 0; dir < 2; dir++) {
      auto& q = link_[dir].inflight;
      if (!q.empty() && (wake == 0 || q.front().deliver_at < wake)) wake = q.front().deliver_at;
    }
    itimerspec ts{};
    if (wake != 0) {
      if (wake <= now) wake = now + 1;
      ts.it_value.tv_sec = wake / 1000000000;
      ts.it_value.tv_nsec = wake % 1000000000;
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &ts, nullptr);
  }

  // Closes connections that failed or finished both ways.
  void Reap() {
    for (size_t i = 0; i < conns_.size();) {
      Conn& c = *conns_[i];
      bool done = c.write_done[0] && c.write_done[1];
      if (c.dead || done) {
        for (int s = 0; s < 2; s++) {
          Unwatch(c.fd[s]);
          close(c.fd[s]);
        }
        c.dead = true;
        conns_[i] = conns_.back();
        conns_.pop_back();
      } else {
        i++;
      }
    }
  }

  void Print() {
    auto dir = [](const Counters& c) {
      char b[512];
      snprintf(b, sizeof b,
               "{\"udp_pkts\":%llu,\"udp_bytes\":%llu,\"udp_lost\":%llu,\"udp_dropped\":%llu,"
               "\"udp_dropped_bytes\":%llu,\"tcp_bytes\":%llu,\"tcp_segments\":%llu,"
               "\"tcp_syn_data\":%llu}",
               (unsigned long long)c.udp_pkts, (unsigned long long)c.udp_bytes,
               (unsigned long long)c.udp_lost, (unsigned long long)c.udp_dropped,
               (unsigned long long)c.udp_dropped_bytes, (unsigned long long)c.tcp_bytes,
               (unsigned long long)c.tcp_segments, (unsigned long long)c.tcp_syn_data);
      return std::string(b);
    };
    printf("{\"up\":%s,\"down\":%s,\"udp_sessions\":%zu}\n", dir(link_[0].c).c_str(),
           dir(link_[1].c).c_str(), sessions_.size());
    fflush(stdout);
  }

  sockaddr_in to_;
  Link link_[2];
  int ep_ = -1, tcp_ = -1, udp_ = -1, timer_ = -1, sig_ = -1;
  bool stop_ = false;
  std::map<int, std::unique_ptr<Tag>> tags_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::map<uint64_t, std::shared_ptr<UdpSession>> sessions_;
};

[[noreturn]] void Usage(int code = 2) {
  fprintf(code ? stderr : stdout,
          "usage: linkemu -listen HOST:PORT -to HOST:PORT [-delay D] [-rate BYTES/S] [-queue BYTES]\n"
          "               [-loss P] [-seed N]\n"
          "  each of -delay -rate -queue -loss applies to both directions; a suffix -up\n"
          "  (client to server) or -down sets one direction only. -rate 0: unlimited.\n");
  exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, to;
  DirOpts d[2];
  uint64_t seed = 1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    while (a.size() > 1 && a[0] == '-' && a[1] == '-') a.erase(0, 1);
    std::string v;
    if (auto eq = a.find('='); eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (a == "-h" || a == "-help") {
      Usage(0);
    } else if (i + 1 < argc) {
      v = argv[++i];
    } else {
      Usage();
    }
    std::string name = a, which;
    for (const char* sfx : {"-up", "-down"})
      if (name.size() > strlen(sfx) && name.ends_with(sfx)) {
        which = sfx;
        name.resize(name.size() - strlen(sfx));
      }
    auto set = [&](auto fn) {
      if (which != "-down") fn(d[0]);
      if (which != "-up") fn(d[1]);
    };
    if (name == "-listen") listen = v;
    else if (name == "-to") to = v;
    else if (name == "-seed") seed = strtoull(v.c_str(), nullptr, 10);
    else if (name == "-delay") set([&](DirOpts& o) { o.delay = ParseDuration(v); });
    else if (name == "-rate") set([&](DirOpts& o) { o.rate = atof(v.c_str()); });
    else if (name == "-queue") set([&](DirOpts& o) { o.queue = size_t(atoll(v.c_str())); });
    else if (name == "-loss") set([&](DirOpts& o) { o.loss = atof(v.c_str()); });
    else Usage();
  }
  if (listen.empty() || to.empty()) Usage();
  signal(SIGPIPE, SIG_IGN);
  Emu e(ParseAddr(listen), ParseAddr(to), d[0], d[1], seed);
  e.Run();
  return 0;
}
