// One TLS-over-TCP connection on an event loop, as a Stream: a
// non-blocking GnuTLS session over a non-blocking socket polled by libuv,
// reading and writing through our own pull/push functions (so that a
// failure keeps its errno). The server's acceptor (tcp_loop.cpp) and the
// loop dialer make them and own them during the handshake.
#pragma once

#include <gnutls/gnutls.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/loop/mem.h"
#include "internal/loop/poll.h"
#include "internal/loop/timer.h"
#include "internal/transport/assembler.h"
#include "internal/transport/internal.h"
#include "internal/transport/stream.h"
#include "internal/transport/tcp_loop.h"

namespace transport {

// What the streams of one listener (or one loop dialer) share: the
// configuration, constant once the first stream exists, and live counters,
// which any thread may read.
struct TcpShared {
  TcpLoopConfig cfg;
  std::shared_ptr<TlsConfig> tls;
  TcpLoopListener::OnStream on;  // listeners only
  std::atomic<int64_t> handshaking{0}, streams{0}, accepted{0}, handed{0};
  std::atomic<int64_t> recv_buffered{0}, send_queued{0}, accept_pauses{0};
};

class TcpStream;

// Owns the streams in their handshake; told how each one ended.
class HandshakeOwner {
 public:
  virtual void handshakeDone(TcpStream* s, bool ok) = 0;

 protected:
  ~HandshakeOwner() = default;
};

// Threads: made, used and destroyed on its loop's thread only; nothing in
// it locks. Only the counters it keeps in TcpShared are read elsewhere.
class TcpStream final : public Stream {
 public:
  // The stream of an accepted socket; nullptr when the socket cannot be
  // polled or the session cannot be made (the socket is closed).
  static std::unique_ptr<TcpStream> Create(loop::Loop& l, std::shared_ptr<TcpShared> sh, Fd fd,
                                           HandshakeOwner* owner);

  // The client side over a socket still connecting: the session verifies
  // the server as cfg says (name checked against name).
  static std::unique_ptr<TcpStream> CreateClient(loop::Loop& l, std::shared_ptr<TcpShared> sh,
                                                 Fd fd, HandshakeOwner* owner,
                                                 gnutls_certificate_credentials_t cred,
                                                 gnutls_priority_t prio, const DialConfig& cfg,
                                                 std::string name);

  // Use Create or CreateClient.
  TcpStream(loop::Loop& l, std::shared_ptr<TcpShared> sh, Fd fd, gnutls_session_t s,
            HandshakeOwner* owner, bool client = false);
  ~TcpStream() override;

  // The acceptor's part.
  void BeginHandshake();
  void HandOver();

  // Stream.
  const Kind& kind() const override;
  void Start(Events* ev) override;
  void SetReading(bool on) override;
  bool Send(std::span<const std::span<const uint8_t>> parts) override;
  size_t Queued() const override { return queued_; }
  std::shared_ptr<mem::Account> Mem() const override { return acct_; }
  bool Receiving() const override { return in_.Inside(); }
  uint64_t Received() const override { return received_; }

  std::vector<base::ByteVec> PeerCertificates() const override;
  void Close() override;

  // Server side with a per-address limit: the connection's place, held
  // until the stream is destroyed.
  std::unique_ptr<ConnLimiter::Slot> slot;

  // Client side, after the handshake: whether the server chose our protocol.
  bool AlpnOk() const { return session_ && AlpnIsOurs(session_); }

 private:
  enum class St : uint8_t { kHandshake, kOpen, kClosing, kDone };
  struct Chunk {
    std::unique_ptr<uint8_t[]> p;
    size_t cap = 0, len = 0;
    mem::Charge charge;
  };

  // GnuTLS's transport: the socket, never waiting.
  // GnuTLS asks for a record's header and then its body: one recv into a
  // scratch buffer serves both, and whatever is left over waits in a small
  // per-stream stash (freed when empty, so idle streams hold nothing).
  static ssize_t pull(gnutls_transport_ptr_t p, void* buf, size_t n);
  static ssize_t vecPush(gnutls_transport_ptr_t p, const giovec_t* iov, int n);
  bool stashed() const { return stash_off_ < stash_.size(); }
  static int pullTimeout(gnutls_transport_ptr_t p, unsigned int);
  base::Error ioError(const char* what, int rv) const;
  void stepHandshake();

  // The handshake of a stream handed over on its early data: on its end,
  // what the conversation queued meanwhile goes out.
  void continueHandshake();

  // Moves the early data GnuTLS holds behind what the stream has not read
  // yet. True when there is some.
  bool takeEarly();

  // gnutls_record_recv, early data first. kWaitHandshake: nothing until
  // the handshake goes on. Early data may be replayed by anyone who saw it;
  // the conversation acts on nothing but a request (whose idempotency key
  // makes a replay join the first) or a resume, and fails any other first
  // frame as it always does.
  static constexpr ssize_t kWaitHandshake = -1000000;
  ssize_t recvSome(uint8_t* dst, size_t cap);
  void onDeadline();

  // A handshake that failed for the client's certificate: the client gets
  // the alert and OnRefused hears of it.
  void reportRefusal(int rv);
  void scheduleSoon() { timer_.Start(std::chrono::milliseconds(0)); }

  void onSoon();
  void onIo(int status, int events);

  // The socket takes bytes again. False when the stream ended or is gone.
  bool onWritableIo();
  bool wantRead() const;
  void updatePoll();

  // Reads and delivers frames until the socket has no more, the budget is
  // spent, reading goes off or the stream ends. False when the stream ended
  // or is gone.
  bool readLoop();

  // Keeps the shared count of memory held for frames being received.
  void account();
  void dropFrame();

  // The budget refused the frame's buffer: reading waits until some memory
  // is given back, and TCP's window pushes back on the peer meanwhile.
  void waitMem();

  // Copies the parts behind the queued bytes: into the last chunk's room,
  // the rest into one new chunk.
  void enqueue(std::span<const std::span<const uint8_t>> parts, size_t total);

  // Writes queued bytes, a record at a time, as long as the socket takes
  // them; write_blocked_ tells whether it stopped taking them.
  base::Status flush();

  // Closing: flush, then close_notify, then the socket. False once the
  // stream has ended (OnClosed called when now, else scheduled).
  bool progressClose(bool now);

  // Releases the socket, the session and the buffers.
  void teardown();

  // Ends the stream from a loop callback: OnClosed now. Always false.
  bool finishNow(base::Status how);

  // Ends the stream from a method the owner called: OnClosed from the loop.
  void finishSoon(base::Status how);
  void deliverClosed();

  // Constant after construction.
  const std::shared_ptr<TcpShared> sh_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once destroyed (WhenFree)

  // Everything below is loop-only.
  Fd fd_;               // reset by teardown
  gnutls_session_t session_;  // likewise
  loop::Poll poll_;
  loop::Timer timer_;     // work to do soon
  loop::Timer deadline_;  // the handshake's
  HandshakeOwner* owner_;  // until HandOver
  std::string name_;  // client side: the server's name, which the session points to

  St st_ = St::kHandshake;
  Events* ev_ = nullptr;
  bool started_ = false;
  bool reading_ = true;
  bool eof_ = false;
  bool write_blocked_ = false;          // the socket refused bytes: wait until writable
  bool flush_soon_ = false;             // queued bytes go out at the next turn of the loop
  std::vector<uint8_t> stash_;          // bytes read past what GnuTLS asked for
  size_t stash_off_ = 0;
  bool recv_wants_write_ = false;       // a read must send before it can go on
  bool want_writable_ = false;          // Send said false: OnWritable at the low-water mark
  std::optional<base::Status> result_;  // OnClosed's argument, not yet delivered
  CallOut callOut;  // marks a call out that destroyed this
  int last_errno_ = 0;

  // Early data: read before the handshake's end and delivered first.
  bool hs_pending_ = false;  // handed over on early data, handshake not finished
  std::vector<uint8_t> early_buf_;
  size_t early_off_ = 0;

  // Receiving: the prefix, then the payload.
  FrameAssembler in_;
  uint64_t received_ = 0;  // bytes read from the peer
  std::shared_ptr<mem::Account> acct_;  // server side only
  bool mem_blocked_ = false;  // reading waits for the budget
  size_t accounted_ = 0;  // in_.Held() as counted in recv_buffered

  // Sending.
  std::vector<Chunk> sendQueue_;
  size_t head_ = 0;  // bytes of sendQueue_.front() already written
  size_t queued_ = 0;
  size_t again_len_ = 0;  // length of the record_send that said GNUTLS_E_AGAIN
};

}  // namespace transport
