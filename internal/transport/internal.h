// Pieces shared by the transport's sources; not part of its interface.
#pragma once

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/base/mutex.h"
#include "internal/transport/tunnel.h"

namespace transport {

// Credentials and priorities built once by Listen; read-only afterwards.
struct TlsConfig {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t tcp_prio = nullptr;   // TLS 1.2 and later
  gnutls_priority_t quic_prio = nullptr;  // TLS 1.3 only, as QUIC requires
  // Seals TLS-TCP session tickets; random per process, so a restart only
  // costs clients one full handshake.
  gnutls_datum_t ticket_key{};
  // A client CA is loaded: every handshake requires a client certificate
  // that it signed.
  bool client_auth = false;
  // Without client_auth: TLS over TCP asks for a client certificate and
  // takes a handshake without one (Server::AskClientCert).
  bool ask_client_cert = false;
  // Servers take TLS 1.3 early data (0-RTT) from resumed clients, and their
  // tickets say so (Server::EarlyData).
  bool early_data = false;
  ~TlsConfig();
};

// Our clients' priorities: the servers' versions, X25519 first.
extern const char* const kTcpClientPrio;
extern const char* const kQuicClientPrio;

// Errors name the file that failed. With clientCA, client certificates
// signed by it are required (TlsConfig::client_auth).
base::Result<std::shared_ptr<TlsConfig>> LoadTlsConfig(const std::string& cert,
                                                        const std::string& key,
                                                        const std::string& clientCA = "");
// ALPN list with our one protocol, mandatory when the peer offers any.
void SetAlpn(gnutls_session_t s);
bool AlpnIsOurs(gnutls_session_t s);
// Server sessions: no certificate request, or, with a client CA, a required
// client certificate verified against it during the handshake.
void SetClientAuth(gnutls_session_t s, const TlsConfig& tls);
// Server sessions (TCP, and QUIC for nodes that relay to each other):
// SetClientAuth, or the optional request of TlsConfig::ask_client_cert.
void SetTcpClientAuth(gnutls_session_t s, const TlsConfig& tls);
// After a failed server handshake: why the client's certificate was refused
// ("no client certificate" when missing is true and none came), or "" when
// the handshake failed for another reason.
std::string ClientCertRefusal(gnutls_session_t s, const TlsConfig& tls, bool missing);

// Early data (0-RTT). A TLS-over-TCP server takes up to this much: room
// for a request frame with a small body; a larger first frame goes after the
// handshake.
inline constexpr size_t kMaxEarlyData = 64 << 10;
// Server sessions: early data up to max, checked against the process's
// anti-replay record. With hook, ClientHellos go through it one at a time
// (GnuTLS's anti-replay context is not thread-safe); a session whose hook is
// taken already calls AntiReplayHook from its own.
void EnableEarlyData(gnutls_session_t s, size_t max, bool hook);
void AntiReplayHook(unsigned htype, unsigned when);
// After each call that may have parsed a ClientHello (gnutls_handshake, a
// QUIC packet read): lets go of the anti-replay lock that a ClientHello
// failing midway left held.
void AntiReplayRelease();

// Client credentials: trust CAFile (or the system store), or nothing when
// verification is skipped.
base::Result<gnutls_certificate_credentials_t> ClientCredentials(const DialConfig& cfg);
// The name to verify against and, when it is not an address, to send as SNI.
std::string ServerNameOf(const DialConfig& cfg);
void SetVerify(gnutls_session_t s, const DialConfig& cfg, const std::string& name);

// A stream's calls out to its owner, who may destroy the stream inside
// one: callOut(fn) is false when that happened, and then nothing of the
// stream may be touched. A member of the stream, so its destruction marks
// the call running.
class CallOut {
 public:
  CallOut() = default;
  CallOut(const CallOut&) = delete;
  CallOut& operator=(const CallOut&) = delete;
  ~CallOut() {
    if (dead_) *dead_ = true;
  }

  template <class F>
  bool operator()(F&& fn) {
    bool dead = false;
    bool* outer = dead_;
    dead_ = &dead;
    fn();
    if (dead) {
      if (outer) *outer = true;
      return false;
    }
    dead_ = outer;
    return true;
  }

 private:
  bool* dead_ = nullptr;
};

class ConnImpl : public Conn {
 protected:
  using Conn::Conn;
};

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  uint16_t port() const;
  void setPort(uint16_t p);
};

// Splits host:port ("[::1]:0" too) and resolves it; passive for listening.
base::Result<SockAddr> ResolveAddr(const std::string& addr, bool passive);
// The address a listener binds. An empty host and "::" mean every address
// of both families: IPv6's wildcard on a dual-stack socket (*dual), or
// IPv4's wildcard where the kernel has no IPv6. Any other host binds
// exactly as given.
base::Result<SockAddr> ResolveListenAddr(const std::string& addr, bool* dual);
bool IsWildcard(const SockAddr& a);
std::string ErrnoText(int err);
// "host:port", IPv6 hosts in brackets; "" for an unknown family.
std::string AddrText(const sockaddr* sa);

// Connections per client address, counted across the transports and
// loops. Threads: any.
class ConnLimiter {
 public:
  // Holds one place for its address until destroyed.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnLimiter> l, std::string ip) : limiter_(std::move(l)), ip_(std::move(ip)) {}
    ~Slot() { limiter_->give(ip_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<ConnLimiter> limiter_;
    std::string ip_;
  };

  explicit ConnLimiter(size_t perIP) : per_(perIP) {}
  // Null when the address holds its limit already.
  static std::unique_ptr<Slot> Take(const std::shared_ptr<ConnLimiter>& l, const sockaddr* peer);

 private:
  void give(const std::string& ip) EXCLUDES(mu_);

  // Constant after construction.
  const size_t per_;

  base::Mutex mu_;
  std::unordered_map<std::string, size_t> held_ GUARDED_BY(mu_);  // places held, by address
};

// RAII file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A socket of type for a listener on a; an IPv6 one takes IPv4 too only
// when dual.
base::Result<Fd> ListenSocket(const SockAddr& a, bool dual, int type);

// QUIC side.
namespace quic {
class QuicEndpoint;
}
using quic::QuicEndpoint;
struct QuicServerSettings {
  std::chrono::nanoseconds handshake_timeout, idle_timeout, keep_alive;
  size_t high_water;
  // Every client-opened bidirectional stream goes to on_stream, on a loop
  // of the group.
  loop::Group* loops = nullptr;
  std::function<void(loop::Loop&, std::unique_ptr<Stream>)> on_stream;
  std::function<void(const Kind&, const std::string&, const std::string&)> on_refused;
  std::shared_ptr<ConnLimiter> per_ip;  // null: no limit
};
base::Result<std::shared_ptr<QuicEndpoint>> ListenQUIC(const SockAddr& addr, bool dual,
                                                       std::shared_ptr<TlsConfig> tls,
                                                       const QuicServerSettings& st);
uint16_t EndpointPort(const QuicEndpoint& e);
size_t EndpointStreams(QuicEndpoint& e);
void StopQUIC(QuicEndpoint& e);

}  // namespace transport
