// The listener and the dialer of TLS over TCP on event loops. Per loop: an
// Acceptor on its own SO_REUSEPORT listening socket, which owns the
// connections (TcpStream, tcp_stream.h) in their handshake and hands each
// one over once it finished.
#include "internal/transport/tcp_loop.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/loop/poll.h"
#include "internal/loop/timer.h"
#include "internal/transport/internal.h"
#include "internal/transport/tcp_stream.h"

namespace transport {

using std::chrono::milliseconds;

namespace {

using loop::Poll;

constexpr int kAcceptBatch = 64;  // accepts per wake-up before other work gets a turn

// SO_REUSEPORT would let a second server of the same user on this port
// quietly take a share of its connections: fail as a plain bind would when
// anything listens on the port already.
base::Status portFree(const SockAddr& addr, bool dual) {
  auto sock = ListenSocket(addr, dual, SOCK_STREAM);
  if (!sock) return base::Fail(sock.error());
  int one = 1;
  setsockopt(sock->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // TIME_WAIT is fine
  if (::bind(sock->get(), addr.sa(), addr.len) != 0)
    return base::Fail(fmt::format("bind tcp port {}: {}", addr.port(), ErrnoText(errno)));
  return {};
}

// A listening socket of its own in the port's SO_REUSEPORT group.
base::Result<Fd> reusePortSocket(const SockAddr& addr, bool dual) {
  auto sock = ListenSocket(addr, dual, SOCK_STREAM | SOCK_NONBLOCK);
  if (!sock) return sock;
  Fd fd = std::move(*sock);
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return base::Fail("setsockopt so_reuseport: " + ErrnoText(errno));
  if (::bind(fd.get(), addr.sa(), addr.len) != 0)
    return base::Fail(fmt::format("bind tcp port {}: {}", addr.port(), ErrnoText(errno)));
  if (::listen(fd.get(), 1024) != 0) return base::Fail("listen tcp: " + ErrnoText(errno));
  // TCP Fast Open: a client holding our cookie sends its ClientHello in the
  // SYN, a round trip less on a slow link. The kernel ignores it unless
  // net.ipv4.tcp_fastopen allows the server side; failing is harmless.
  int tfo_queue = 256;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_FASTOPEN, &tfo_queue, sizeof tfo_queue);
  return fd;
}

}  // namespace

// One loop's listening socket and its connections in their handshake;
// made, used and destroyed on that loop's thread.
class TcpLoopListener::Acceptor final : public HandshakeOwner {
 public:
  Acceptor(loop::Loop& l, Fd fd, std::shared_ptr<TcpShared> sh)
      : loop_(l),
        fd_(std::move(fd)),
        sh_(std::move(sh)),
        pause_(l, [this] { poll_.Want(UV_READABLE); }) {}

  ~Acceptor() {
    poll_.Close();
    fd_.reset();
    pending_.clear();
  }

  bool Start() {
    if (!poll_.Init(loop_, fd_.get(), [this](int status, int) { onReadable(status); }))
      return false;
    poll_.Want(UV_READABLE);
    return true;
  }

  void handshakeDone(TcpStream* s, bool ok) override {
    auto it = pending_.find(s);
    std::unique_ptr<TcpStream> own = std::move(it->second);
    pending_.erase(it);
    if (!ok) return;  // closed here, silently
    own->HandOver();
    sh_->on(loop_, std::move(own));
  }

 private:
  void onReadable(int status) {
    if (status < 0) {  // libuv stopped the handle: try again later
      poll_.Stopped();
      pause();
      return;
    }
    for (int i = 0; i < kAcceptBatch; i++) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        // Linux reports a new connection's pending network error here: the
        // next one may be fine.
        if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT ||
            e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP ||
            e == ENETUNREACH || e == EPERM)
          continue;
        // Out of descriptors or memory: level-triggered readiness would spin
        // the loop, and giving up would end TCP for good. Wait a little.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          pause();
          return;
        }
        poll_.Want(0);  // the socket itself broke: this loop stops accepting, silently
        return;
      }
      sh_->accepted.fetch_add(1, std::memory_order_relaxed);
      std::unique_ptr<ConnLimiter::Slot> slot;
      if (sh_->cfg.PerIP) {
        SockAddr peer;
        peer.len = sizeof peer.ss;
        if (getpeername(c, peer.sa(), &peer.len) == 0)
          slot = ConnLimiter::Take(sh_->cfg.PerIP, peer.sa());
        if (!slot) {
          ::close(c);  // over its address's limit
          continue;
        }
      }
      auto s = TcpStream::Create(loop_, sh_, Fd(c), this);
      if (!s) continue;
      s->slot = std::move(slot);
      TcpStream* raw = s.get();
      pending_.emplace(raw, std::move(s));
      raw->BeginHandshake();  // may end in handshakeDone at once
    }
  }

  void pause() {
    poll_.Want(0);
    pause_.Start(sh_->cfg.AcceptPause);
    sh_->accept_pauses.fetch_add(1, std::memory_order_relaxed);
  }

  loop::Loop& loop_;
  Fd fd_;
  std::shared_ptr<TcpShared> sh_;
  Poll poll_;
  loop::Timer pause_;
  std::unordered_map<TcpStream*, std::unique_ptr<TcpStream>> pending_;
};

base::Result<std::unique_ptr<TcpLoopListener>> TcpLoopListener::Listen(loop::Group& g,
                                                                       TcpLoopConfig cfg,
                                                                       OnStream on) {
  std::shared_ptr<TlsConfig> tls = cfg.TLSConfig;
  if (!tls) {
    auto t = LoadTlsConfig(cfg.CertFile, cfg.KeyFile, cfg.ClientCAFile);
    if (!t) return base::Fail(base::Error::Wrap("load cert: ", t.error()));
    tls = std::move(*t);
    tls->early_data = cfg.EarlyData;
  }
  if (!on) return base::Fail("tcp listen: no callback for the streams");
  bool dual = false;
  auto addr = ResolveListenAddr(cfg.Addr, &dual);
  if (!addr) return base::Fail(base::Error::Wrap("tcp listen: ", addr.error()));
  if (addr->port() != 0) {
    if (auto st = portFree(*addr, dual); !st)
      return base::Fail(base::Error::Wrap("tcp listen: ", st.error()));
  }
  std::vector<Fd> fds;
  for (size_t i = 0; i < g.Size(); i++) {
    auto fd = reusePortSocket(*addr, dual);
    if (!fd) return base::Fail(base::Error::Wrap("tcp listen: ", fd.error()));
    if (i == 0 && addr->port() == 0) {  // the others join the port the first one got
      SockAddr got;
      got.len = sizeof got.ss;
      if (getsockname(fd->get(), got.sa(), &got.len) != 0)
        return base::Fail("tcp listen: getsockname: " + ErrnoText(errno));
      addr->setPort(got.port());
    }
    fds.push_back(std::move(*fd));
  }

  auto l = std::make_unique<TcpLoopListener>(Token());
  l->group_ = &g;
  l->port_ = addr->port();
  l->shared_ = std::make_shared<TcpShared>();
  l->shared_->cfg = std::move(cfg);
  l->shared_->cfg.TLSConfig = tls;
  l->shared_->tls = std::move(tls);
  l->shared_->on = std::move(on);
  l->acceptors_.resize(g.Size());
  std::latch made(ptrdiff_t(g.Size()));
  std::atomic<bool> failed{false};
  for (size_t i = 0; i < g.Size(); i++) {
    loop::Loop& lp = g.At(i);
    bool posted = lp.Post([&, i, fd = std::move(fds[i])]() mutable {
      auto a = std::make_unique<Acceptor>(lp, std::move(fd), l->shared_);
      if (!a->Start()) failed = true;
      l->acceptors_[i] = std::move(a);
      made.count_down();
    });
    if (!posted) {
      failed = true;
      made.count_down();
    }
  }
  made.wait();
  if (failed) return base::Fail("tcp listen: a loop cannot poll its listening socket");
  return l;
}

TcpLoopListener::TcpLoopListener(Token) {}

TcpLoopListener::~TcpLoopListener() {
  if (!group_) return;
  std::latch gone(ptrdiff_t(acceptors_.size()));
  for (size_t i = 0; i < acceptors_.size(); i++) {
    // Adopted and destroyed on its loop. A loop that has stopped already
    // (the group went first, against the contract) leaks it rather than
    // touching its handles from here.
    Acceptor* a = acceptors_[i].release();
    if (!group_->At(i).Post([a, &gone] {
          std::unique_ptr<Acceptor>{a};
          gone.count_down();
        }))
      gone.count_down();
  }
  gone.wait();
}

TcpLoopListener::Counters TcpLoopListener::Stats() const {
  const TcpShared& s = *shared_;
  Counters c;
  c.handshaking = s.handshaking.load(std::memory_order_relaxed);
  c.streams = s.streams.load(std::memory_order_relaxed);
  c.accepted = s.accepted.load(std::memory_order_relaxed);
  c.handed = s.handed.load(std::memory_order_relaxed);
  c.recv_buffered = s.recv_buffered.load(std::memory_order_relaxed);
  c.send_queued = s.send_queued.load(std::memory_order_relaxed);
  c.accept_pauses = s.accept_pauses.load(std::memory_order_relaxed);
  return c;
}

struct TcpLoopDialer::Impl {
  DialConfig cfg;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  std::shared_ptr<TcpShared> sh = std::make_shared<TcpShared>();
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (prio) gnutls_priority_deinit(prio);
  }
};

namespace {

// One dial in its handshake; deletes itself once it has told done.
class dialing final : public HandshakeOwner {
 public:
  std::unique_ptr<TcpStream> s;
  std::string addr;
  TcpLoopDialer::Done done;

  void handshakeDone(TcpStream*, bool ok) override {
    std::unique_ptr<dialing> self(this);
    std::unique_ptr<TcpStream> own = std::move(s);
    if (ok && !own->AlpnOk()) {
      done(base::Fail("tls: server did not select application protocol kestrel-ferry/1"));
      return;
    }
    if (!ok) {
      done(base::Fail(fmt::format("tcp: dial {}: handshake failed", addr)));
      return;
    }
    own->HandOver();
    done(std::unique_ptr<Stream>(std::move(own)));
  }
};

}  // namespace

TcpLoopDialer::TcpLoopDialer(std::unique_ptr<Impl> p) : impl_(std::move(p)) {}
TcpLoopDialer::~TcpLoopDialer() = default;

base::Result<std::shared_ptr<TcpLoopDialer>> TcpLoopDialer::New(const DialConfig& cfg) {
  auto p = std::make_unique<Impl>();
  p->cfg = cfg;
  auto cred = ClientCredentials(cfg);
  if (!cred) return std::unexpected(cred.error());
  p->cred = *cred;
  if (int rv = gnutls_priority_init(&p->prio, kTcpClientPrio, nullptr); rv < 0)
    return base::Fail(fmt::format("tls: priority: {}", gnutls_strerror(rv)));
  return std::make_shared<TcpLoopDialer>(std::move(p));
}

void TcpLoopDialer::Dial(loop::Loop& l, const std::string& addr, Done done) {
  auto fail = [&](std::string why) {
    l.Post([done = std::move(done), why = std::move(why)]() mutable { done(base::Fail(why)); });
  };
  auto a = ResolveAddr(addr, false);
  if (!a) return fail(a.error().Text());
  Fd fd(::socket(a->ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("tcp: socket: " + ErrnoText(errno));
  if (::connect(fd.get(), a->sa(), a->len) != 0 && errno != EINPROGRESS)
    return fail(fmt::format("tcp: dial {}: {}", addr, ErrnoText(errno)));
  DialConfig named = impl_->cfg;
  named.Addr = addr;
  auto d = std::make_unique<dialing>();
  auto t = TcpStream::CreateClient(l, impl_->sh, std::move(fd), d.get(), impl_->cred, impl_->prio, impl_->cfg,
                                   ServerNameOf(named));
  if (!t) return fail("tls: cannot make a session");
  d->s = std::move(t);
  d->addr = addr;
  d->done = std::move(done);
  // Begun from the loop, so that a failure at once still reaches done
  // outside Dial.
  l.Post([d = d.release()] { d->s->BeginHandshake(); });
}

}  // namespace transport
