// The client side of TLS over TCP: one connection is one conversation.
// Blocking sockets, no deadlines. The server side runs on the loops
// (tcp_loop.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/transport/internal.h"

namespace transport {
namespace {

using CredPtr = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;
using PrioPtr = std::unique_ptr<std::remove_pointer_t<gnutls_priority_t>, void (*)(gnutls_priority_t)>;

base::Error TlsError(const char* what, int rv, gnutls_session_t s = nullptr) {
  bool unverified = rv == GNUTLS_E_CERTIFICATE_ERROR || rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  std::string text = fmt::format("tls: {}: {}", what, gnutls_strerror(rv));
  // The alert says why the peer gave up, e.g. that it wants a client
  // certificate.
  if (s && rv == GNUTLS_E_FATAL_ALERT_RECEIVED)
    if (const char* name = gnutls_alert_get_name(gnutls_alert_get(s)))
      text += fmt::format(" ({})", name);
  return base::Error(std::move(text),
                     unverified ? base::ErrKind::kUnverifiedPeer : base::ErrKind::kOther);
}

// Session tickets from finished conversations, each spent on one
// handshake: reusing a ticket would let an observer link the connections.
class ticketJar {
 public:
  base::ByteVec take() EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    if (tickets_.empty()) return {};
    base::ByteVec t = std::move(tickets_.back());
    tickets_.pop_back();
    return t;
  }

  void put(base::ByteVec t) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    tickets_.push_back(std::move(t));
    if (tickets_.size() > kMax) tickets_.pop_front();  // the oldest may have expired
  }

 private:
  static constexpr size_t kMax = 64;
  base::Mutex mu_;
  std::deque<base::ByteVec> tickets_ GUARDED_BY(mu_);
};

// A dialer's figures, shared with its connections.
struct dialCounts {
  std::atomic<int64_t> resumed{0}, early{0};
};

class TcpConn final : public ConnImpl, private base::Reader {
 public:
  TcpConn(Fd fd, gnutls_session_t s, std::shared_ptr<const void> keep,
          std::shared_ptr<ticketJar> jar, std::shared_ptr<dialCounts> counts)
      : ConnImpl("tcp"),
        fd_(std::move(fd)),
        session_(s),
        keep_(std::move(keep)),
        jar_(std::move(jar)),
        counts_(std::move(counts)) {}

  // The first Send goes as early data, ahead of the handshake.
  void SendEarly() { early_ = true; }
  ~TcpConn() override {
    if (!closed_) (void)closeFn();
    gnutls_deinit(session_);
  }
  int Socket() const override { return fd_.get(); }

  static base::Status Handshake(gnutls_session_t s) {
    int rv;
    do {
      rv = gnutls_handshake(s);
    } while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv < 0) return std::unexpected(TlsError("handshake", rv, s));
    return {};
  }

 protected:
  base::Result<base::Bytes> recv() override {
    if (auto st = ensureHandshake(); !st) return std::unexpected(st.error());
    return readFrame(*this);
  }

  base::Status send(std::span<const uint8_t> p) override {
    if (std::exchange(early_, false) && !hs_done_ && !hs_err_ && !closed_) {
      // The server may take these bytes with the ClientHello. When it does
      // not (a new ticket key, early data off), they go again after the
      // handshake: sent once as far as the conversation can tell.
      // GnuTLS 3.7 answers 0, not the count, once the bytes are queued.
      bool queued = p.size() <= gnutls_record_get_max_early_data_size(session_) &&
                    gnutls_record_send_early_data(session_, p.data(), p.size()) >= 0;
      if (auto st = ensureHandshake(); !st) return st;
      if (queued && (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA)) {
        if (counts_) counts_->early.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
    }
    if (auto st = ensureHandshake(); !st) return st;
    struct Sink : base::Writer {
      TcpConn* c;
      base::IoResult Write(std::span<const uint8_t> p) override { return c->writeSome(p); }
    } sink;
    sink.c = this;
    return writeAll(sink, p);
  }

  base::Status closeFn() override {
    if (closed_) return {};
    closed_ = true;
    base::Status st;
    if (hs_done_ && !hs_err_) {
      keepTicket();
      // Only our direction: waiting for the peer's close_notify could block
      // forever, and no deadlines are set.
      int rv;
      do {
        rv = gnutls_bye(session_, GNUTLS_SHUT_WR);
      } while (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED);
      if (rv < 0) st = std::unexpected(TlsError("close", rv));
    }
    if (::close(fd_.release()) != 0 && st) st = base::Fail("tcp: close: " + ErrnoText(errno));
    return st;
  }

 private:
  // The client keeps the ticket the server sent after the handshake (read
  // with the response) for its dialer's next connection.
  void keepTicket() {
    if (!jar_ || !(gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_SESSION_TICKET)) return;
    gnutls_datum_t d{};
    if (gnutls_session_get_data2(session_, &d) < 0) return;
    jar_->put(base::ByteVec(d.data, d.data + d.size));
    gnutls_free(d.data);
  }

  base::Status ensureHandshake() {
    if (closed_) return base::Fail("tcp: use of closed connection", base::ErrKind::kClosed);
    if (hs_err_) return std::unexpected(*hs_err_);
    if (hs_done_) return {};
    auto st = Handshake(session_);
    if (st && !AlpnIsOurs(session_))
      st = base::Fail("tls: server did not select application protocol kestrel-ferry/1");
    if (!st) {
      hs_err_ = st.error();
      return st;
    }
    hs_done_ = true;
    if (counts_ && gnutls_session_is_resumed(session_))
      counts_->resumed.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

 public:
  // The handshake now (Dial without early data).
  base::Status Handshaken() { return ensureHandshake(); }

 private:

  base::IoResult Read(std::span<uint8_t> p) override {
    for (;;) {
      ssize_t n = gnutls_record_recv(session_, p.data(), p.size());
      if (n > 0) return {size_t(n), {}};
      if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return {0, base::Eof()};
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (!gnutls_error_is_fatal(int(n))) continue;  // e.g. a post-handshake message
      return {0, TlsError("read", int(n), session_)};
    }
  }

  // After a failed write: the alert that the peer sent before it closed,
  // when one is waiting (a relay refusing our certificate says so that way
  // once our handshake has finished). Never waits.
  std::optional<base::Error> pendingAlert() {
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLIN)) return std::nullopt;
    uint8_t buf[256];
    ssize_t n = gnutls_record_recv(session_, buf, sizeof buf);
    if (n != GNUTLS_E_FATAL_ALERT_RECEIVED) return std::nullopt;
    return TlsError("read", int(n), session_);
  }

  base::IoResult writeSome(std::span<const uint8_t> p) {
    for (;;) {
      ssize_t n = gnutls_record_send(session_, p.data(), p.size());
      if (n >= 0) return {size_t(n), {}};
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (auto alert = pendingAlert()) return {0, *alert};
      return {0, TlsError("write", int(n))};
    }
  }

  Fd fd_;
  gnutls_session_t session_;
  std::shared_ptr<const void> keep_;  // credentials outlive the session
  std::shared_ptr<ticketJar> jar_;
  std::shared_ptr<dialCounts> counts_;
  bool hs_done_ = false;
  bool early_ = false;
  bool closed_ = false;
  base::OptError hs_err_;
};

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class tcpDialer final : public TcpDialer {
 public:
  tcpDialer(DialConfig cfg, CredPtr cred, PrioPtr prio)
      : cfg_(std::move(cfg)),
        cred_(std::move(cred)),
        prio_(std::move(prio)),
        name_(ServerNameOf(cfg_)),
        jar_(std::make_shared<ticketJar>()) {}

  base::Result<std::unique_ptr<Conn>> Dial() override { return dial(true); }
  base::Result<std::unique_ptr<Conn>> DialReady() override { return dial(false); }

 private:
  base::Result<std::unique_ptr<Conn>> dial(bool mayEarly) {
    // Resolved per dial, so a name that moves is followed.
    auto addr = ResolveAddr(cfg_.Addr, false);
    if (!addr) return std::unexpected(addr.error());
    Fd fd(::socket(addr->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::Fail("tcp: socket: " + ErrnoText(errno));
    // With a Fast Open cookie from this server the SYN carries the
    // ClientHello; without one the kernel connects as usual.
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
    if (::connect(fd.get(), addr->sa(), addr->len) != 0)
      return base::Fail(fmt::format("tcp: dial {}: {}", cfg_.Addr, ErrnoText(errno)));
    SetNoDelay(fd.get());
    gnutls_session_t s = nullptr;
    int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL | GNUTLS_ENABLE_EARLY_DATA);
    if (rv < 0) return std::unexpected(TlsError("init", rv));
    gnutls_priority_set(s, prio_.get());
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_.get());
    SetAlpn(s);
    SetVerify(s, cfg_, name_);  // GnuTLS keeps a pointer to name_
    bool early = false;
    if (base::ByteVec t = ticket(); !t.empty()) {
      // A bad one means a full handshake. A ticket that allows early data
      // lets the first Send go with the ClientHello.
      early = gnutls_session_set_data(s, t.data(), t.size()) == 0 &&
              gnutls_record_get_max_early_data_size(s) > 0;
    }
    gnutls_handshake_set_timeout(s, 0);
    gnutls_transport_set_int(s, fd.get());
    auto c = std::make_unique<TcpConn>(std::move(fd), s, cred_, jar_, counts_);
    if (early && mayEarly) {
      c->SendEarly();
    } else if (auto st = c->Handshaken(); !st) {
      return std::unexpected(st.error());
    }
    return c;
  }

  // The jar's next ticket; with TestReuseTicket the first one, every time.
  base::ByteVec ticket() EXCLUDES(pin_mu_) {
    if (!cfg_.TestReuseTicket) return jar_->take();
    base::MutexLock lk(pin_mu_);
    if (pinned_.empty()) pinned_ = jar_->take();
    return pinned_;
  }

 public:
  int64_t Resumed() const override { return counts_->resumed.load(std::memory_order_relaxed); }
  int64_t EarlyAccepted() const override { return counts_->early.load(std::memory_order_relaxed); }

 private:
  // Constant after construction; the jar and the counts lock themselves.
  const DialConfig cfg_;
  const CredPtr cred_;
  const PrioPtr prio_;
  const std::string name_;
  const std::shared_ptr<ticketJar> jar_;
  const std::shared_ptr<dialCounts> counts_ = std::make_shared<dialCounts>();

  base::Mutex pin_mu_;
  base::ByteVec pinned_ GUARDED_BY(pin_mu_);
};

}  // namespace

base::Result<std::shared_ptr<TcpDialer>> TcpDialer::New(const DialConfig& cfg) {
  auto cred = ClientCredentials(cfg);
  if (!cred) return std::unexpected(cred.error());
  CredPtr keep(*cred, gnutls_certificate_free_credentials);
  gnutls_priority_t prio = nullptr;
  if (int rv = gnutls_priority_init(&prio, kTcpClientPrio, nullptr); rv < 0)
    return std::unexpected(TlsError("priority", rv));
  return std::make_shared<tcpDialer>(cfg, std::move(keep), PrioPtr(prio, gnutls_priority_deinit));
}

base::Result<std::unique_ptr<Conn>> DialTCP(const DialConfig& cfg) {
  auto d = TcpDialer::New(cfg);
  if (!d) return std::unexpected(d.error());
  return (*d)->Dial();
}

}  // namespace transport
