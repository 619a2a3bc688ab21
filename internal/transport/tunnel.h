// The tunnel listener: QUIC (every client-opened bidirectional stream is a
// conversation) and TLS over TCP (every connection is one) on one address,
// ALPN "kestrel-ferry/1". The server hands every conversation to its event
// loops (Server::Loops) as a Stream (stream.h). Messages are transport
// frames: 4-byte big-endian length, then that many bytes. The client side of
// both transports lives here too, with blocking conversations (Conn).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace loop {
class Group;
class Loop;
}  // namespace loop

namespace transport {

class Stream;

using Kind = std::string;  // "quic" or "tcp"
inline constexpr uint32_t kMaxFrame = 0x10000000;
inline constexpr const char* kALPN = "kestrel-ferry/1";

// One client conversation, blocking. Not locked: one task uses it (its
// Recv and Send may run on two threads at once).
class Conn : public base::Writer {
 public:
  ~Conn() override = default;
  const Kind& kind() const { return kind_; }

  // The payload of the next transport frame.
  base::Result<base::Bytes> Recv() { return recv(); }
  // All of p, unchanged (no prefix).
  base::Status Send(std::span<const uint8_t> p) { return send(p); }
  // Send with a count: all bytes or 0 and the error.
  base::IoResult Write(std::span<const uint8_t> p) override;
  // QUIC ends the stream's sending side only; TCP closes the connection.
  base::Status Close() { return closeFn(); }
  // Bytes accepted by Send but not yet acknowledged by the peer (QUIC; 0
  // for TCP). Tests check the high-water mark with it.
  virtual size_t PendingSendBytes() const { return 0; }
  // The socket of a TLS-TCP conversation, to watch for the peer's close
  // while it waits unused; -1 for a QUIC stream (its socket is shared).
  virtual int Socket() const { return -1; }

 protected:
  explicit Conn(Kind k) : kind_(std::move(k)) {}
  virtual base::Status send(std::span<const uint8_t> p) = 0;
  virtual base::Result<base::Bytes> recv() = 0;
  virtual base::Status closeFn() = 0;

 private:
  Kind kind_;
};

// One Send of a 4 + L byte buffer.
base::Status WriteFrame(Conn& c, std::span<const uint8_t> payload);
// Same wire bytes as WriteFrame of the parts joined, built in one buffer.
base::Status WriteFrameParts(Conn& c, std::initializer_list<std::span<const uint8_t>> parts);
base::Result<base::Bytes> readFrame(base::Reader& r);
base::Status writeAll(base::Writer& w, std::span<const uint8_t> p);

struct TlsConfig;  // GnuTLS credentials, ALPN and priorities, built once

class Listener {
 public:
  virtual ~Listener() = default;
  // The server's context ended: close both listeners and end QUIC
  // connections with code 0 "done". TLS-over-TCP streams already handed
  // over go on until their owners close them.
  virtual void Cancel() = 0;
  virtual uint16_t Port() const = 0;
  // QUIC streams whose state the server still holds (tests): a stream
  // lasts until both directions ended or its connection closed.
  virtual size_t QuicStreams() const { return 0; }
};

struct Server {
  // host:port. An empty host or "::" listens on every IPv4 and IPv6
  // address; any other host (0.0.0.0 too) binds exactly as given.
  std::string Addr;
  std::string CertFile;
  std::string KeyFile;
  // Set: both transports require a client certificate signed by this CA
  // (PEM); a client without one fails its handshake. Empty: none is asked.
  std::string ClientCAFile;
  // TLS 1.3 early data (0-RTT) from resumed clients on both transports: a
  // frame that arrives with the ClientHello starts its conversation at once
  // (TLS over TCP: before the client's Finished; what the conversation
  // sends waits for it). Early data can be replayed: the server must act on
  // nothing but requests, whose idempotency keys make a replay join the
  // first, and resumes.
  bool EarlyData = false;
  // TLS over TCP asks for a client certificate without requiring one, so
  // that a peer can show who it is (Stream::PeerCertificates); verifying it
  // is the caller's part (PeerTrust). No effect with ClientCAFile, which
  // requires one.
  bool AskClientCert = false;
  std::shared_ptr<TlsConfig> TLSConfig;  // filled by Listen

  // Protocol settings; tests shorten them.
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  std::chrono::nanoseconds KeepAlive = std::chrono::seconds(30);
  // Bytes queued on one QUIC stream before Send blocks.
  size_t StreamHighWater = 1 << 20;
  // Above 0: connections (QUIC and TLS over TCP together) one client
  // address may hold at once; the next one is refused (QUIC:
  // CONNECTION_REFUSED; TCP: closed before the handshake).
  size_t MaxConnsPerIP = 0;

  // Required. Every conversation is handed to OnStream as a Stream on a
  // loop of the group, which owns it from then on (every stream of one QUIC
  // connection on the same loop; TLS over TCP through TcpLoopListener). The
  // group must outlive the listener.
  loop::Group* Loops = nullptr;
  std::function<void(loop::Loop&, std::unique_ptr<Stream>)> OnStream;
  // With ClientCAFile: told of every handshake that failed for the client's
  // certificate, with the transport, the peer's address and why. Called on
  // the loops, concurrently.
  std::function<void(const Kind&, const std::string& peer, const std::string& why)> OnRefused;

  // Errors: "load cert: ", "quic listen: " or "tcp listen: " and the cause
  // ("quic listen: no loops for the streams" without Loops).
  base::Result<std::unique_ptr<Listener>> Listen();
};

// Client side.
struct DialConfig {
  std::string Addr;        // host:port
  std::string CAFile;      // verify the server against it, unless Insecure
  bool Insecure = false;   // skip verification
  // Instead of CAFile: "sha256//<base64>" digests of the server's public key
  // (SubjectPublicKeyInfo, DER), ';'-separated; the key must match one.
  std::string Pin;
  std::string ServerName;  // SNI and name check; default: the host of Addr
  // A client certificate (PEM chain) and its key, presented when the server
  // asks for one. Both or neither.
  std::string CertFile, KeyFile;
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  // QUIC: while a conversation waits on the connection it is probed
  // (PING), and counts as dead, failing its streams, once nothing has
  // answered the probes for this long. 0: only IdleTimeout ends a silent
  // connection.
  std::chrono::nanoseconds ProbeTimeout = std::chrono::seconds(3);
  // Tests: a dialer resumes every connection from the first ticket it got
  // and, holding it, sends the same early data again; a server must treat
  // that as a replay.
  bool TestReuseTicket = false;
  // DialQUIC returns only once the handshake ended, even when it could send
  // 0-RTT data: a connection kept ready ahead of need.
  bool Ready = false;
};

class QuicClient {
 public:
  virtual ~QuicClient() = default;
  // A new bidirectional stream: one conversation.
  virtual base::Result<std::unique_ptr<Conn>> OpenStream() = 0;
  // A unidirectional stream carrying data (tests: it must never become a
  // conversation).
  virtual base::Status SendUniStream(std::span<const uint8_t> data) = 0;
  // Closes the connection (code 0); open streams end.
  virtual void Close() = 0;
  virtual bool Alive() const = 0;
  // 0-RTT: this connection resumed from a ticket and sent its first
  // streams before the handshake ended; once it ended, whether the server
  // took them (rejected ones went again after the handshake).
  enum class Early { kNone, kPending, kAccepted, kRejected };
  virtual Early EarlyData() const { return Early::kNone; }
  // Session tickets the server sent on this connection, kept for later
  // connections (they come just after the handshake).
  virtual int64_t TicketsReceived() const { return 0; }
};

// Congestion control of the QUIC connections made from now on, by either
// side: "cubic", "bbr", "bbr2" or "reno"; false for another name.
bool SetQuicCongestionControl(const std::string& name);
std::string QuicCongestionControl();

// Whether pin is well formed for DialConfig::Pin.
bool ValidPin(const std::string& pin);
// The DialConfig::Pin of the first (leaf) certificate of a PEM file.
base::Result<std::string> LeafPin(const std::string& certFile);

// Who is trusted as a peer: a certificate chain (DER, leaf first) passes
// when the leaf's public key matches a pin, or, without pins, when it
// chains to the CA file and names the server name. The same rule as a
// dialer's with the same DialConfig (Pin, or CAFile and ServerName).
class PeerTrust {
 public:
  static base::Result<std::shared_ptr<PeerTrust>> New(const DialConfig& cfg);
  ~PeerTrust();
  PeerTrust(const PeerTrust&) = delete;
  PeerTrust& operator=(const PeerTrust&) = delete;
  bool Trusts(const std::vector<base::ByteVec>& chain) const;

 private:
  struct Impl;
  explicit PeerTrust(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> impl_;
};

// With a ticket from an earlier connection of this process to the same
// server it returns at once, and the first streams go as 0-RTT data;
// otherwise after the handshake.
base::Result<std::unique_ptr<QuicClient>> DialQUIC(const DialConfig& cfg);

// A client's QUIC connection on one event loop, with every stream an
// event-driven Stream (stream.h) on the same loop: no thread of its own.
// Used and destroyed on that loop's thread only. Keep-alive probes run while
// a stream waits for its answer (DialConfig::ProbeTimeout), as with
// QuicClient. Destroying it is Close.
class QuicLoopClient {
 public:
  virtual ~QuicLoopClient() = default;
  // A new bidirectional stream: one conversation. It opens once the
  // server's stream limit allows; what is sent meanwhile waits. Fails once
  // the connection is gone.
  virtual base::Result<std::unique_ptr<Stream>> OpenStream() = 0;
  // False once the connection ended (closed by either side, timed out,
  // unanswered probes).
  virtual bool Alive() const = 0;
  // fn runs once, on the loop, when the connection ends other than by
  // Close: why it ended. Open streams get OnClosed with an error. The owner
  // may destroy the client inside fn (to dial again, say).
  virtual void SetOnConnClosed(std::function<void(base::Error)> fn) = 0;
  // Ends the connection at once with code 0 "done"; open streams get
  // OnClosed with an error.
  virtual void Close() = 0;
  // Streams the connection holds (open, or not yet finished both ways).
  virtual size_t Streams() const = 0;
};

using QuicLoopDialed = std::function<void(base::Result<std::unique_ptr<QuicLoopClient>>)>;
// Dials cfg.Addr (numeric host, or one that resolves at once) for a
// connection on l. From any thread; done runs on l, never inside this call,
// once the handshake ended (no 0-RTT: a resumed session still needs the
// round trip) or failed ("quic: dial <addr>: " and why).
void DialQUICOnLoop(loop::Loop& l, const DialConfig& cfg, QuicLoopDialed done);

// Opens TLS-TCP conversations (one connection each) with credentials loaded
// once, resuming the TLS session from a ticket of an earlier conversation
// when it holds one: a resumed handshake skips the certificate's signature
// and its check. When the ticket allows early data, Dial returns before the
// handshake and the conversation's first Send travels with the ClientHello
// (0-RTT); a server that refuses it gets the bytes again after the
// handshake. Safe for concurrent use.
class TcpDialer {
 public:
  static base::Result<std::shared_ptr<TcpDialer>> New(const DialConfig& cfg);
  virtual ~TcpDialer() = default;
  virtual base::Result<std::unique_ptr<Conn>> Dial() = 0;
  // A connection whose handshake ended before it returns (kept ready ahead
  // of need: its first frame will not go as early data).
  virtual base::Result<std::unique_ptr<Conn>> DialReady() = 0;
  // Handshakes so far that resumed a session.
  virtual int64_t Resumed() const = 0;
  // First frames so far that the server took as early data.
  virtual int64_t EarlyAccepted() const = 0;
};

// One conversation from a dialer of its own (no earlier session to resume).
base::Result<std::unique_ptr<Conn>> DialTCP(const DialConfig& cfg);

}  // namespace transport
