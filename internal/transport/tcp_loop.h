// TLS over TCP on a group of event loops: the listener hands every
// connection whose handshake finished to the caller as a Stream, on the
// loop that will own it (TcpStream, tcp_stream.h): TLS 1.2 and later, ALPN
// "kestrel-ferry/1", session tickets sealed with the process key,
// TCP_NODELAY.
//
// Each loop has a listening socket of its own on the same port
// (SO_REUSEPORT): the kernel spreads new connections over the loops, and a
// connection never changes threads. The transport logs nothing: failed
// accepts and handshakes just close the connection (a refused client
// certificate is reported to OnRefused).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/loop/loop.h"
#include "internal/transport/stream.h"
#include "internal/transport/tunnel.h"

namespace transport {

class ConnLimiter;
struct TcpShared;

struct TcpLoopConfig {
  // host:port, as Server::Addr: an empty host or "::" listens on every IPv4
  // and IPv6 address; port 0 picks a free port (Port() tells which).
  std::string Addr;
  // The TLS configuration to share (with the QUIC listener, say); when
  // empty it is loaded from CertFile and KeyFile.
  std::shared_ptr<TlsConfig> TLSConfig;
  std::string CertFile, KeyFile, ClientCAFile;
  // With a TLS configuration loaded here: take TLS 1.3 early data (see
  // Server::EarlyData).
  bool EarlyData = false;
  // Told of handshakes that failed for the client's certificate (see
  // Server::OnRefused), on the connection's loop.
  std::function<void(const Kind&, const std::string& peer, const std::string& why)> OnRefused;

  // A connection whose TLS handshake has not finished by then is closed;
  // after the handshake there is no time limit.
  std::chrono::milliseconds HandshakeTimeout{5000};
  // Stream::Send answers false from HighWater queued bytes on; OnWritable
  // comes once the queue is down to LowWater.
  size_t HighWater = 1 << 20;
  size_t LowWater = 256 << 10;
  // Out of descriptors (EMFILE, ENFILE) or kernel memory on accept: a loop
  // stops accepting for this long, then tries again.
  std::chrono::milliseconds AcceptPause{100};
  // Connections per client address (shared with the QUIC listener); null:
  // no limit. Over it a connection is closed before its handshake.
  std::shared_ptr<ConnLimiter> PerIP;
};

// Threads: Listen, Port and Counters from any thread; destruction from a
// thread that is none of the group's loops, before the group is destroyed.
class TcpLoopListener {
 public:
  // Called on the connection's loop thread with that loop and the stream,
  // which belongs to the callee from then on (Start it, or drop it). Called
  // from every loop of the group, concurrently.
  using OnStream = std::function<void(loop::Loop&, std::unique_ptr<Stream>)>;

  // Opens one listening socket per loop of g and starts accepting.
  // Errors: "load cert: " or "tcp listen: " and the cause.
  static base::Result<std::unique_ptr<TcpLoopListener>> Listen(loop::Group& g, TcpLoopConfig cfg,
                                                               OnStream on);

  // Stops accepting and closes the connections still in their handshake,
  // waiting for every loop to have done so. Streams already handed over go
  // on: their owners close them.
  ~TcpLoopListener();
  TcpLoopListener(const TcpLoopListener&) = delete;
  TcpLoopListener& operator=(const TcpLoopListener&) = delete;

  uint16_t Port() const { return port_; }

  // Live figures, across every loop (tests, statistics).
  struct Counters {
    int64_t handshaking = 0;    // connections accepted, handshake not finished
    int64_t streams = 0;        // streams handed over and not yet destroyed
    int64_t accepted = 0;       // connections accepted so far
    int64_t handed = 0;         // of them, handed over after their handshake
    int64_t recv_buffered = 0;  // bytes allocated for frames being received
    int64_t send_queued = 0;    // bytes queued by Send and not yet written
    int64_t accept_pauses = 0;  // times a loop paused accepting
  };
  Counters Stats() const;

 private:
  class Acceptor;
  struct Token {
    explicit Token() = default;
  };

 public:
  explicit TcpLoopListener(Token);  // through Listen only

 private:
  // Constant once Listen returns.
  loop::Group* group_ = nullptr;
  std::shared_ptr<TcpShared> shared_;  // configuration and counters, shared with the streams
  uint16_t port_ = 0;
  // One per loop; each is made, used and destroyed on its own loop.
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
};

// The client side on a loop: TLS-over-TCP conversations dialled without
// blocking, each handed over as a Stream once its handshake finished, with
// the water marks and handshake time-out of TcpLoopConfig's defaults.
// Credentials are loaded once, by New (cfg.Addr is not used: each Dial
// names its address). Threads: Dial on the loop it names; the dialer must
// outlive the streams it made.
class TcpLoopDialer {
 public:
  using Done = std::move_only_function<void(base::Result<std::unique_ptr<Stream>>)>;
  static base::Result<std::shared_ptr<TcpLoopDialer>> New(const DialConfig& cfg);
  ~TcpLoopDialer();

  // addr: host:port with a numeric host, so that nothing is resolved on the
  // loop. The server's name is cfg.ServerName, else the host of addr. done
  // runs on l, never inside Dial.
  void Dial(loop::Loop& l, const std::string& addr, Done done);

  struct Impl;
  explicit TcpLoopDialer(std::unique_ptr<Impl> p);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport
