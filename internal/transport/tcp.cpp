// TLS over TCP: one connection is one conversation. Blocking sockets, no
// deadlines; the server's handshake runs inside the first Recv or Send.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "internal/transport/internal.h"

namespace transport {
namespace {

using CredPtr = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

// Certificate failures get ErrKind::kUnverifiedPeer, which sets a rejected peer apart from every
// other TLS failure; all other codes map to kOther.
base::Error TlsError(const char* what, int rv) {
  bool unverified = rv == GNUTLS_E_CERTIFICATE_ERROR || rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  return base::Error(fmt::format("tls: {}: {}", what, gnutls_strerror(rv)),
                     unverified ? base::ErrKind::kUnverifiedPeer : base::ErrKind::kOther);
}

// One TLS session over one blocking socket; handshaken is true when the handshake already ran (a
// dial) and false when it must run on first use (an accepted connection).
class TcpConn final : public ConnImpl, private base::Reader {
 public:
  TcpConn(Fd fd, gnutls_session_t s, std::shared_ptr<const void> keep, bool handshaken)
      : ConnImpl("tcp"), fd_(std::move(fd)), s_(s), keep_(std::move(keep)), hs_done_(handshaken) {}
  ~TcpConn() override {
    if (!closed_) (void)closeFn();
    gnutls_deinit(s_);
  }

  // Loops while GnuTLS returns a non-fatal code such as GNUTLS_E_AGAIN or GNUTLS_E_INTERRUPTED, so
  // only a fatal code ends the handshake with an error.
  static base::Status Handshake(gnutls_session_t s) {
    int rv;
    do {
      rv = gnutls_handshake(s);
    } while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv < 0) return std::unexpected(TlsError("handshake", rv));
    return {};
  }

 protected:
  base::Result<base::Bytes> recv() override {
    if (auto st = ensureHandshake(); !st) return std::unexpected(st.error());
    return readFrame(*this);
  }

  base::Status send(std::span<const uint8_t> p) override {
    if (auto st = ensureHandshake(); !st) return st;
    // Adapts writeSome to base::Writer so writeAll can keep calling it until all of p is written
    // or a write fails.
    struct Sink : base::Writer {
      TcpConn* c;
      base::IoResult Write(std::span<const uint8_t> p) override { return c->writeSome(p); }
    } sink;
    sink.c = this;
    return writeAll(sink, p);
  }

  // closed_ is set before any work, so a second call, including the one from the destructor,
  // returns success without touching the session again.
  base::Status closeFn() override {
    if (closed_) return {};
    closed_ = true;
    base::Status st;
    // close_notify is sent only after a successful handshake; otherwise the socket is just closed.
    if (hs_done_ && !hs_err_) {
      // Only our direction: waiting for the peer's close_notify could block
      // forever, and no deadlines are set.
      int rv;
      do {
        rv = gnutls_bye(s_, GNUTLS_SHUT_WR);
      } while (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED);
      if (rv < 0) st = std::unexpected(TlsError("close", rv));
    }
    // A close failure replaces the status only when gnutls_bye succeeded, so the first error is
    // the one returned.
    if (::close(fd_.release()) != 0 && st) st = base::Fail("tcp: close: " + ErrnoText(errno));
    return st;
  }

 private:
  // The handshake runs at most once: its failure is kept in hs_err_ and returned by every later
  // call, and after closeFn every call fails with ErrKind::kClosed.
  base::Status ensureHandshake() {
    if (closed_) return base::Fail("tcp: use of closed connection", base::ErrKind::kClosed);
    if (hs_err_) return std::unexpected(*hs_err_);
    if (hs_done_) return {};
    auto st = Handshake(s_);
    if (!st) {
      hs_err_ = st.error();
      return st;
    }
    hs_done_ = true;
    return {};
  }

  base::IoResult Read(std::span<uint8_t> p) override {
    for (;;) {
      ssize_t n = gnutls_record_recv(s_, p.data(), p.size());
      if (n > 0) return {size_t(n), {}};
      // A peer that drops TCP without close_notify (premature termination) reads as a plain EOF,
      // the same as an orderly end.
      if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return {0, base::Eof()};
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (!gnutls_error_is_fatal(int(n))) continue;  // e.g. a post-handshake message
      return {0, TlsError("read", int(n))};
    }
  }

  // Returns whatever count GnuTLS accepts, possibly less than p; writeAll supplies the rest.
  base::IoResult writeSome(std::span<const uint8_t> p) {
    for (;;) {
      ssize_t n = gnutls_record_send(s_, p.data(), p.size());
      if (n >= 0) return {size_t(n), {}};
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      return {0, TlsError("write", int(n))};
    }
  }

  Fd fd_;
  gnutls_session_t s_;
  std::shared_ptr<const void> keep_;  // credentials outlive the session
  bool hs_done_;
  bool closed_ = false;
  base::OptError hs_err_;
};

// Small frames leave at once instead of waiting to be coalesced; a failing setsockopt is ignored.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Owns the listening socket and one thread that accepts connections and queues each as a TcpConn
// whose handshake has not run yet.
class TcpAcceptor {
 public:
  Fd fd;
  std::shared_ptr<TlsConfig> tls;
  std::shared_ptr<AcceptQueue> q;
  std::thread th;
  std::atomic<bool> stopping{false};

  ~TcpAcceptor() { StopTCP(*this); }

  void run() {
    for (;;) {
      int c = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // After StopTCP's shutdown, accept fails; the stopping flag makes that failure end the
        // thread quietly.
        if (stopping) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // Out of descriptors or memory is passing: wait rather than stop
        // serving TCP for the life of the process.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;  // the listener was closed or broke: end silently
      }
      Fd cfd(c);
      SetNoDelay(c);
      gnutls_session_t s = nullptr;
      // On a failed init, continue destroys cfd, closing the accepted socket.
      if (gnutls_init(&s, GNUTLS_SERVER) < 0) continue;
      gnutls_priority_set(s, tls->tcp_prio);
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, tls->cred);
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
      SetAlpn(s);
      // Zero leaves the handshake with no time limit, matching the blocking design without
      // deadlines.
      gnutls_handshake_set_timeout(s, 0);
      gnutls_transport_set_int(s, c);
      // The TlsConfig is passed as keep, so its credentials outlive the session; false defers the
      // handshake to the first recv or send.
      q->Put("tcp", std::make_unique<TcpConn>(std::move(cfd), s, tls, false));
    }
  }
};

base::Result<std::shared_ptr<TcpAcceptor>> ListenTCP(const SockAddr& addr,
                                                     std::shared_ptr<TlsConfig> tls,
                                                     std::shared_ptr<AcceptQueue> q) {
  Fd fd(::socket(addr.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail("socket: " + ErrnoText(errno));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), addr.sa(), addr.len) != 0) {
    int e = errno;
    // A port already in use is reported as ErrKind::kClosed; any other bind failure as kOther.
    return base::Fail(fmt::format("bind tcp port {}: {}", addr.port(), ErrnoText(e)),
                      e == EADDRINUSE ? base::ErrKind::kClosed : base::ErrKind::kOther);
  }
  if (::listen(fd.get(), 1024) != 0) return base::Fail("listen tcp: " + ErrnoText(errno));
  auto a = std::make_shared<TcpAcceptor>();
  a->fd = std::move(fd);
  a->tls = std::move(tls);
  a->q = std::move(q);
  // The raw pointer stays valid: the destructor runs StopTCP, which joins the thread before the
  // acceptor is gone.
  a->th = std::thread([p = a.get()] { p->run(); });
  return a;
}

// Order matters: the flag, then shutdown to wake accept, then join, and only then close the
// descriptor, so run never calls accept on a closed or reused number.
void StopTCP(TcpAcceptor& a) {
  a.stopping = true;
  if (a.fd) ::shutdown(a.fd.get(), SHUT_RDWR);  // wakes accept()
  if (a.th.joinable()) a.th.join();
  a.fd.reset();
}

// Resolves, connects, runs the whole handshake here and checks ALPN, so the returned connection is
// already handshaken.
base::Result<std::unique_ptr<Conn>> DialTCP(const DialConfig& cfg) {
  auto addr = ResolveAddr(cfg.Addr, false);
  if (!addr) return std::unexpected(addr.error());
  auto cred = ClientCredentials(cfg);
  if (!cred) return std::unexpected(cred.error());
  // Frees the credentials when the last owner goes; the TcpConn holds a copy for the life of its
  // session.
  CredPtr keep(*cred, gnutls_certificate_free_credentials);
  Fd fd(::socket(addr->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail("tcp: socket: " + ErrnoText(errno));
  if (::connect(fd.get(), addr->sa(), addr->len) != 0)
    return base::Fail(fmt::format("tcp: dial {}: {}", cfg.Addr, ErrnoText(errno)));
  SetNoDelay(fd.get());
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, GNUTLS_CLIENT);
  if (rv < 0) return std::unexpected(TlsError("init", rv));
  gnutls_set_default_priority(s);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, keep.get());
  SetAlpn(s);
  // The local lives until this function returns, past the handshake that reads it.
  const std::string name = ServerNameOf(cfg);  // GnuTLS keeps a pointer to it
  SetVerify(s, cfg, name);
  gnutls_handshake_set_timeout(s, 0);
  gnutls_transport_set_int(s, fd.get());
  if (auto st = TcpConn::Handshake(s); !st) {
    gnutls_deinit(s);
    return std::unexpected(st.error());
  }
  if (!AlpnIsOurs(s)) {
    gnutls_deinit(s);
    return base::Fail("tls: server did not select application protocol kestrel-ferry/1");
  }
  return std::make_unique<TcpConn>(std::move(fd), s, keep, true);
}

}  // namespace transport
