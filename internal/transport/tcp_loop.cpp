// TLS over TCP on event loops. Per loop: an Acceptor on its own
// SO_REUSEPORT listening socket, which owns the connections in their
// handshake; each connection is a TcpStream polled by uv_poll, its GnuTLS
// session reading and writing the non-blocking socket through our own
// pull/push functions (so that a failure keeps its errno).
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
#include "internal/transport/assembler.h"
#include "internal/transport/internal.h"

namespace transport {

using std::chrono::milliseconds;

struct TcpLoopListener::Shared {
  TcpLoopConfig cfg;
  std::shared_ptr<TlsConfig> tls;
  OnStream on;
  std::atomic<int64_t> handshaking{0}, streams{0}, accepted{0}, handed{0};
  std::atomic<int64_t> recv_buffered{0}, send_queued{0}, accept_pauses{0};
};

namespace {

using Shared = TcpLoopListener::Shared;

constexpr size_t kRecord = 16384;           // the largest TLS record payload
constexpr size_t kChunk = 16384;            // the send queue's smallest allocation
constexpr size_t kFlushNow = 4 * kRecord;    // queued bytes that a send writes at once
constexpr size_t kReadBudget = 256 << 10;   // bytes read per wake-up before other work gets a turn
constexpr int kAcceptBatch = 64;            // accepts per wake-up, likewise

bool peerGone(int err) {
  return err == ECONNRESET || err == EPIPE || err == ETIMEDOUT || err == ECONNABORTED ||
         err == EHOSTUNREACH || err == ENETUNREACH;
}

base::Error sockError(const char* what, int err) {
  return base::Error(fmt::format("tcp: {}: {}", what, ErrnoText(err)),
                     peerGone(err) ? base::ErrKind::kClosed : base::ErrKind::kOther);
}

using loop::Poll;

class TcpStream;

// Owns the streams in their handshake; told how each one ended.
class HandshakeOwner {
 public:
  virtual void handshakeDone(TcpStream* s, bool ok) = 0;

 protected:
  ~HandshakeOwner() = default;
};

class TcpStream final : public Stream {
 public:
  // The stream of an accepted socket; nullptr when the socket cannot be
  // polled or the session cannot be made (the socket is closed).
  static std::unique_ptr<TcpStream> Create(loop::Loop& l, std::shared_ptr<Shared> sh, Fd fd,
                                           HandshakeOwner* owner) {
    gnutls_session_t s = nullptr;
    // A peer gone at once must fail a write, not raise SIGPIPE; and no
    // GnuTLS call may wait for the socket.
    unsigned flags = GNUTLS_SERVER | GNUTLS_NO_SIGNAL | GNUTLS_NONBLOCK;
    if (sh->tls->early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
    if (gnutls_init(&s, flags) < 0) return nullptr;
    auto t = std::make_unique<TcpStream>(l, std::move(sh), std::move(fd), s, owner);
    if (!t->poll_.Init(l, t->fd_.get(), [p = t.get()](int st, int ev) { p->onIo(st, ev); }))
      return nullptr;
    return t;
  }

  // The client side over a socket still connecting: the session verifies
  // the server as cfg says (name checked against name).
  static std::unique_ptr<TcpStream> CreateClient(loop::Loop& l, std::shared_ptr<Shared> sh, Fd fd,
                                                 HandshakeOwner* owner,
                                                 gnutls_certificate_credentials_t cred,
                                                 gnutls_priority_t prio, const DialConfig& cfg,
                                                 std::string name) {
    gnutls_session_t s = nullptr;
    if (gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL | GNUTLS_NONBLOCK) < 0) return nullptr;
    auto t = std::make_unique<TcpStream>(l, std::move(sh), std::move(fd), s, owner, true);
    t->name_ = std::move(name);
    gnutls_priority_set(s, prio);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    SetVerify(s, cfg, t->name_);  // GnuTLS keeps a pointer to name_
    if (!t->poll_.Init(l, t->fd_.get(), [p = t.get()](int st, int ev) { p->onIo(st, ev); }))
      return nullptr;
    return t;
  }

  // Use Create.
  TcpStream(loop::Loop& l, std::shared_ptr<Shared> sh, Fd fd, gnutls_session_t s,
            HandshakeOwner* owner, bool client = false)
      : sh_(std::move(sh)),
        fd_(std::move(fd)),
        s_(s),
        timer_(l, [this] { onSoon(); }),
        deadline_(l, [this] { onDeadline(); }),
        owner_(owner) {
    sh_->handshaking.fetch_add(1, std::memory_order_relaxed);
    if (!client) {
      acct_ = mem::Account::New(&l);
      in_.SetAccount(acct_);
    }
    int one = 1;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_handshake_set_timeout(s_, 0);  // our timer keeps the deadline
    gnutls_transport_set_ptr(s_, this);
    gnutls_transport_set_pull_function(s_, pull);
    gnutls_transport_set_vec_push_function(s_, vecPush);
    gnutls_transport_set_pull_timeout_function(s_, pullTimeout);
    SetAlpn(s_);
    if (client) return;  // CreateClient sets the client's credentials
    const TlsConfig& tls = *sh_->tls;
    gnutls_priority_set(s_, tls.tcp_prio);
    gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, tls.cred);
    SetTcpClientAuth(s_, tls);
    gnutls_session_ticket_enable_server(s_, &tls.ticket_key);
    if (tls.early_data) EnableEarlyData(s_, kMaxEarlyData, true);
  }

  ~TcpStream() override {
    *alive_ = false;
    if (st_ == St::kHandshake)
      sh_->handshaking.fetch_sub(1, std::memory_order_relaxed);
    else
      sh_->streams.fetch_sub(1, std::memory_order_relaxed);
    teardown();  // an abort: no close_notify
  }

  // The acceptor's part.
  void BeginHandshake() {
    deadline_.Start(sh_->cfg.HandshakeTimeout);
    stepHandshake();  // the ClientHello has often arrived with the connection
  }
  void HandOver() {
    owner_ = nullptr;
    sh_->handshaking.fetch_sub(1, std::memory_order_relaxed);
    sh_->streams.fetch_add(1, std::memory_order_relaxed);
    sh_->handed.fetch_add(1, std::memory_order_relaxed);
  }

  // Stream.
  const Kind& kind() const override {
    static const Kind k = "tcp";
    return k;
  }

  void Start(Events* ev) override {
    if (started_) return;
    started_ = true;
    ev_ = ev;
    // Drains what the handshake read ahead (a request sent right behind the
    // client's Finished), or reports a failure that came before Start.
    scheduleSoon();
    updatePoll();
  }

  void SetReading(bool on) override {
    if (reading_ == on) return;
    reading_ = on;
    if (on && started_) scheduleSoon();  // GnuTLS may hold decrypted bytes already
    updatePoll();
  }

  bool Send(std::span<const std::span<const uint8_t>> parts) override {
    if (st_ != St::kOpen) return false;
    size_t total = 0;
    for (auto& p : parts) total += p.size();
    if (total > 0) {
      enqueue(parts, total);
      // Small frames a conversation sends in one turn of the loop (head,
      // body, end) leave together, as one record and one system call; a
      // full record's worth goes at once.
      if (!write_blocked_) {
        if (queued_ >= kFlushNow) {
          if (auto st = flush(); !st) {
            finishSoon(base::Fail(st.error()));
            return false;
          }
          updatePoll();
        } else if (!flush_soon_) {
          flush_soon_ = true;
          scheduleSoon();
        }
      }
    }
    if (queued_ >= sh_->cfg.HighWater) {
      want_writable_ = true;
      return false;
    }
    return true;
  }

  size_t Queued() const override { return queued_; }
  std::shared_ptr<mem::Account> Mem() const override { return acct_; }
  bool Receiving() const override { return in_.Inside(); }
  uint64_t Received() const override { return received_; }

  std::vector<base::ByteVec> PeerCertificates() const override {
    std::vector<base::ByteVec> out;
    if (st_ == St::kHandshake) return out;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s_, &n);
    for (unsigned i = 0; certs && i < n; i++)
      out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    return out;
  }

  void Close() override {
    if (st_ != St::kOpen) return;
    st_ = St::kClosing;
    dropFrame();
    if (!write_blocked_ && !progressClose(false)) return;
    updatePoll();
  }

  // Server side with a per-address limit: the connection's place, held
  // until the stream is destroyed.
  std::unique_ptr<ConnLimiter::Slot> slot;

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
  static ssize_t pull(gnutls_transport_ptr_t p, void* buf, size_t n) {
    auto* t = static_cast<TcpStream*>(p);
    if (t->stash_off_ < t->stash_.size()) {
      size_t k = std::min(n, t->stash_.size() - t->stash_off_);
      std::memcpy(buf, t->stash_.data() + t->stash_off_, k);
      t->stash_off_ += k;
      if (t->stash_off_ == t->stash_.size()) {
        std::vector<uint8_t>().swap(t->stash_);
        t->stash_off_ = 0;
      }
      return ssize_t(k);
    }
    if (n >= kRecord) {  // a large read gains nothing from the scratch
      ssize_t r = ::recv(t->fd_.get(), buf, n, 0);
      if (r < 0) t->last_errno_ = errno;
      return r;
    }
    static thread_local uint8_t scratch[kRecord + 64];
    ssize_t r = ::recv(t->fd_.get(), scratch, sizeof scratch, 0);
    if (r < 0) {
      t->last_errno_ = errno;
      return r;
    }
    size_t k = std::min(n, size_t(r));
    std::memcpy(buf, scratch, k);
    if (size_t(r) > k) t->stash_.assign(scratch + k, scratch + r);
    return ssize_t(k);
  }
  static ssize_t vecPush(gnutls_transport_ptr_t p, const giovec_t* iov, int n) {
    auto* t = static_cast<TcpStream*>(p);
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));  // same layout
    m.msg_iovlen = size_t(n);
    ssize_t r = ::sendmsg(t->fd_.get(), &m, MSG_NOSIGNAL);
    if (r < 0) t->last_errno_ = errno;
    return r;
  }
  bool stashed() const { return stash_off_ < stash_.size(); }
  static int pullTimeout(gnutls_transport_ptr_t p, unsigned int) {
    auto* t = static_cast<TcpStream*>(p);
    if (t->stash_off_ < t->stash_.size()) return 1;
    pollfd pfd{t->fd_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0);
  }

  base::Error ioError(const char* what, int rv) const {
    if ((rv == GNUTLS_E_PULL_ERROR || rv == GNUTLS_E_PUSH_ERROR) && last_errno_ != 0)
      return sockError(what, last_errno_);
    return base::Error(fmt::format("tls: {}: {}", what, gnutls_strerror(rv)));
  }

  void stepHandshake() {
    for (int i = 0; i < 16; i++) {
      int rv = gnutls_handshake(s_);
      AntiReplayRelease();
      // GnuTLS stops after each early data record, with what follows it
      // (the client's Finished, say) perhaps in our stash already.
      if (rv == GNUTLS_E_AGAIN && stashed()) continue;
      if (rv == GNUTLS_E_AGAIN) {
        // A request that came as early data starts its conversation now,
        // a round trip before the client's Finished; the handshake goes on
        // under the stream, and what it sends waits for the end of it.
        if (takeEarly()) {
          st_ = St::kOpen;
          hs_pending_ = true;
          return owner_->handshakeDone(this, true);  // hands this over
        }
        poll_.Want(gnutls_record_get_direction(s_) == 1 ? UV_WRITABLE : UV_READABLE);
        return;
      }
      if (rv < 0 && !gnutls_error_is_fatal(rv)) continue;     // interrupted, a warning alert
      if (rv < 0) {
        reportRefusal(rv);
        return owner_->handshakeDone(this, false);  // may destroy this
      }
      deadline_.Stop();
      takeEarly();
      poll_.Want(0);  // until Start
      st_ = St::kOpen;
      return owner_->handshakeDone(this, true);  // hands this over
    }
    // A peer sending warnings: go on at its next bytes.
    poll_.Want(gnutls_record_get_direction(s_) == 1 ? UV_WRITABLE : UV_READABLE);
  }

  // The handshake of a stream handed over on its early data: on its end,
  // what the conversation queued meanwhile goes out.
  void continueHandshake() {
    for (int i = 0; i < 16; i++) {
      int rv = gnutls_handshake(s_);
      if (rv == GNUTLS_E_AGAIN && stashed()) continue;
      if (rv < 0 && rv != GNUTLS_E_AGAIN && !gnutls_error_is_fatal(rv)) continue;
      if (rv < 0 && rv != GNUTLS_E_AGAIN)
        return (void)finishNow(base::Fail(ioError("handshake", rv)));
      takeEarly();
      if (rv == 0) {
        hs_pending_ = false;
        deadline_.Stop();
        if (!onWritableIo()) return;
      }
      break;
    }
    if (wantRead() && !readLoop()) return;
    updatePoll();
  }

  // Moves the early data GnuTLS holds behind what the stream has not read
  // yet. True when there is some.
  bool takeEarly() {
    if (early_off_ > 0) {
      early_buf_.erase(early_buf_.begin(), early_buf_.begin() + ptrdiff_t(early_off_));
      early_off_ = 0;
    }
    uint8_t buf[4096];
    ssize_t n;
    while ((n = gnutls_record_recv_early_data(s_, buf, sizeof buf)) > 0)
      early_buf_.insert(early_buf_.end(), buf, buf + n);
    return !early_buf_.empty();
  }

  // gnutls_record_recv, early data first. kWaitHandshake: nothing until
  // the handshake goes on. Early data may be replayed by anyone who saw it;
  // the conversation acts on nothing but a request (whose idempotency key
  // makes a replay join the first) or a resume, and fails any other first
  // frame as it always does.
  static constexpr ssize_t kWaitHandshake = -1000000;
  ssize_t recvSome(uint8_t* dst, size_t cap) {
    ssize_t n;
    if (early_off_ < early_buf_.size()) {
      n = ssize_t(std::min(cap, early_buf_.size() - early_off_));
      std::memcpy(dst, early_buf_.data() + early_off_, size_t(n));
      early_off_ += size_t(n);
      if (early_off_ == early_buf_.size()) {
        std::vector<uint8_t>().swap(early_buf_);
        early_off_ = 0;
      }
    } else if (hs_pending_) {
      return kWaitHandshake;
    } else {
      n = gnutls_record_recv(s_, dst, cap);
    }
    return n;
  }

  void onDeadline() {
    if (st_ == St::kHandshake) return owner_->handshakeDone(this, false);  // may destroy this
    if (hs_pending_) finishNow(base::Fail("tls: handshake: timed out"));
  }

  // A handshake that failed for the client's certificate: the client gets
  // the alert and OnRefused hears of it.
  void reportRefusal(int rv) {
    if (!sh_->tls || !sh_->tls->client_auth) return;
    bool missing = rv == GNUTLS_E_CERTIFICATE_REQUIRED || rv == GNUTLS_E_NO_CERTIFICATE_FOUND;
    std::string why = ClientCertRefusal(s_, *sh_->tls, missing);
    if (why.empty()) return;
    // Tells the client why, as QUIC does with its CONNECTION_CLOSE; best
    // effort, the socket is closed next.
    (void)gnutls_alert_send_appropriate(s_, rv);
    if (!sh_->cfg.OnRefused) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::string peer = ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0
                           ? AddrText(reinterpret_cast<sockaddr*>(&ss))
                           : "";
    sh_->cfg.OnRefused(kind(), peer, why);
  }

  void scheduleSoon() { timer_.Start(milliseconds(0)); }

  void onSoon() {
    if (result_) {
      deliverClosed();
      return;
    }
    if (!started_ || st_ == St::kDone) return;
    if (std::exchange(flush_soon_, false) && st_ == St::kOpen && !write_blocked_ &&
        !onWritableIo())
      return;
    if (wantRead() && !readLoop()) return;
    updatePoll();
  }

  void onIo(int status, int events) {
    if (status < 0) {
      // libuv saw an error on the socket (a reset, say) and stopped the
      // handle. What the peer sent before it is still readable, a request
      // or the end of a handshake, so read on: the error comes with the
      // first read or write past those bytes.
      poll_.Stopped();
      if (st_ == St::kHandshake) return stepHandshake();
      if (hs_pending_) return continueHandshake();
      if (wantRead() && !readLoop()) return;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        finishNow(base::Fail(sockError("read", err)));
        return;
      }
      events = UV_READABLE | UV_WRITABLE;  // let the calls below meet what it was
    }
    if (st_ == St::kHandshake) return stepHandshake();
    if (hs_pending_) return continueHandshake();
    bool read = events & UV_READABLE;
    if (events & UV_WRITABLE) {
      if (recv_wants_write_) {  // a read that had to send first (a TLS 1.3 key update)
        recv_wants_write_ = false;
        read = true;
      }
      if (write_blocked_ && !onWritableIo()) return;
    }
    if (read && wantRead() && !readLoop()) return;
    updatePoll();
  }

  // The socket takes bytes again. False when the stream ended or is gone.
  bool onWritableIo() {
    write_blocked_ = false;
    if (auto st = flush(); !st) return finishNow(base::Fail(st.error()));
    if (st_ == St::kClosing) return progressClose(true);
    if (want_writable_ && queued_ <= sh_->cfg.LowWater && ev_) {
      want_writable_ = false;
      return callOut([&] { ev_->OnWritable(); }) && st_ != St::kDone;
    }
    return true;
  }

  bool wantRead() const {
    if (!started_ || eof_ || mem_blocked_) return false;
    return (st_ == St::kOpen && reading_) || st_ == St::kClosing;  // closing: discard
  }

  void updatePoll() {
    if (st_ == St::kDone || st_ == St::kHandshake) return;
    int ev = 0;
    if (hs_pending_)  // the handshake reads whether the conversation does or not
      ev |= gnutls_record_get_direction(s_) == 1 ? UV_WRITABLE | UV_READABLE : UV_READABLE;
    if (wantRead()) ev |= UV_READABLE;
    if (write_blocked_ || recv_wants_write_) ev |= UV_WRITABLE;
    poll_.Want(ev);
  }

  // Reads and delivers frames until the socket has no more, the budget is
  // spent, reading goes off or the stream ends. False when the stream ended
  // or is gone.
  bool readLoop() {
    static thread_local uint8_t discard[kRecord];
    size_t budget = kReadBudget;
    int idle = 0;
    while (wantRead()) {
      if (budget == 0) {
        scheduleSoon();  // GnuTLS may hold the rest: the socket would not say
        return true;
      }
      uint8_t* dst;
      size_t cap;
      if (st_ == St::kClosing) {
        dst = discard;
        cap = sizeof discard;
      } else {
        auto room = in_.Room();
        account();
        if (room.empty()) {
          waitMem();
          return true;
        }
        dst = room.data();
        cap = room.size();
      }
      ssize_t n = recvSome(dst, cap);
      if (n == kWaitHandshake) return true;  // the handshake's progress wakes us
      if (n > 0) {
        budget -= std::min(budget, size_t(n));
        received_ += uint64_t(n);
        if (st_ == St::kClosing) continue;
        FrameAssembler::Step step = in_.Commit(size_t(n));
        account();
        if (step == FrameAssembler::Step::kMore) continue;
        if (step == FrameAssembler::Step::kTooLarge)
          return finishNow(base::Fail(fmt::format("transport: frame too large: {}", in_.Announced())));
        if (step == FrameAssembler::Step::kOverBudget) {
          eof_ = true;  // nothing more is read
          base::Error why = OverBudget(in_.Announced());
          dropFrame();
          return callOut([&] { ev_->OnEnd(why); }) && st_ != St::kDone;
        }
        if (!callOut([&] { ev_->OnFrame(in_.TakeFrame()); })) return false;
        continue;
      }
      if (n == GNUTLS_E_AGAIN) {
        recv_wants_write_ = gnutls_record_get_direction(s_) == 1;
        return true;
      }
      if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) {
        eof_ = true;
        if (st_ == St::kClosing) return true;  // the flush goes on
        base::Error why = in_.Inside() ? base::UnexpectedEof() : base::Eof();
        dropFrame();
        return callOut([&] { ev_->OnEnd(why); }) && st_ != St::kDone;
      }
      if (!gnutls_error_is_fatal(int(n))) {  // interrupted, a warning alert, a ticket
        if (++idle < 64) continue;
        scheduleSoon();
        return true;
      }
      return finishNow(base::Fail(ioError("read", int(n))));
    }
    return st_ != St::kDone;
  }

  // Keeps the shared count of memory held for frames being received.
  void account() {
    size_t held = in_.Held();
    if (held != accounted_)
      sh_->recv_buffered.fetch_add(int64_t(held) - int64_t(accounted_), std::memory_order_relaxed);
    accounted_ = held;
  }

  void dropFrame() {
    in_.Reset();
    account();
  }

  // The budget refused the frame's buffer: reading waits until some memory
  // is given back, and TCP's window pushes back on the peer meanwhile.
  void waitMem() {
    mem_blocked_ = true;
    acct_->WhenFree([this, alive = alive_] {
      if (!*alive || !mem_blocked_) return;
      mem_blocked_ = false;
      if (st_ == St::kDone) return;
      scheduleSoon();
      updatePoll();
    });
  }

  // Copies the parts behind the queued bytes: into the last chunk's room,
  // the rest into one new chunk.
  void enqueue(std::span<const std::span<const uint8_t>> parts, size_t total) {
    Chunk* tail = q_.empty() ? nullptr : &q_.back();
    size_t room = tail ? tail->cap - tail->len : 0;
    Chunk fresh;
    if (total > room) {
      fresh.cap = std::max(kChunk, total - room);
      fresh.p = std::make_unique_for_overwrite<uint8_t[]>(fresh.cap);
      fresh.charge = mem::Charge::Forced(acct_, int64_t(fresh.cap), mem::Use::kAnswer);
    }
    for (auto p : parts) {
      while (!p.empty()) {
        Chunk& c = room > 0 ? *tail : fresh;
        size_t n = std::min(p.size(), c.cap - c.len);
        std::memcpy(c.p.get() + c.len, p.data(), n);
        c.len += n;
        p = p.subspan(n);
        if (room > 0) room -= n;
      }
    }
    if (fresh.p) q_.push_back(std::move(fresh));
    queued_ += total;
    sh_->send_queued.fetch_add(int64_t(total), std::memory_order_relaxed);
  }

  // Writes queued bytes, a record at a time, as long as the socket takes
  // them; write_blocked_ tells whether it stopped taking them.
  base::Status flush() {
    if (hs_pending_) return {};  // GnuTLS sends nothing before the client's Finished
    while (queued_ > 0) {
      Chunk& c = q_.front();
      // After GNUTLS_E_AGAIN the same call must be made again.
      size_t len = again_len_ ? again_len_ : std::min(c.len - head_, kRecord);
      ssize_t n = gnutls_record_send(s_, c.p.get() + head_, len);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        again_len_ = len;
        write_blocked_ = true;
        return {};
      }
      if (n < 0) return base::Fail(ioError("write", int(n)));
      if (n == 0) return base::Fail("short write");
      again_len_ = 0;
      head_ += size_t(n);
      queued_ -= size_t(n);
      sh_->send_queued.fetch_sub(n, std::memory_order_relaxed);
      if (head_ == c.len) {
        q_.erase(q_.begin());
        head_ = 0;
      }
    }
    write_blocked_ = false;
    return {};
  }

  // Closing: flush, then close_notify, then the socket. False once the
  // stream has ended (OnClosed called when now, else scheduled).
  bool progressClose(bool now) {
    auto end = [&](base::Status how) {
      if (now) return finishNow(std::move(how));
      finishSoon(std::move(how));
      return false;
    };
    if (auto st = flush(); !st) return end(base::Fail(st.error()));
    if (queued_ > 0 || hs_pending_) return true;
    int rv;
    do {
      rv = gnutls_bye(s_, GNUTLS_SHUT_WR);
    } while (rv == GNUTLS_E_INTERRUPTED);
    if (rv == GNUTLS_E_AGAIN) {
      write_blocked_ = true;
      return true;
    }
    if (rv < 0) return end(base::Fail(ioError("close", rv)));
    return end({});
  }

  // Releases the socket, the session and the buffers.
  void teardown() {
    if (st_ == St::kDone) return;
    st_ = St::kDone;
    deadline_.Stop();
    hs_pending_ = false;
    std::vector<uint8_t>().swap(early_buf_);
    early_off_ = 0;
    poll_.Close();
    fd_.reset();
    if (s_) gnutls_deinit(s_);
    s_ = nullptr;
    dropFrame();
    std::vector<uint8_t>().swap(stash_);
    stash_off_ = 0;
    sh_->send_queued.fetch_sub(int64_t(queued_), std::memory_order_relaxed);
    q_.clear();
    queued_ = head_ = again_len_ = 0;
    write_blocked_ = recv_wants_write_ = false;
  }

  // Ends the stream from a loop callback: OnClosed now. Always false.
  bool finishNow(base::Status how) {
    teardown();
    result_ = std::move(how);
    deliverClosed();
    return false;
  }

  // Ends the stream from a method the owner called: OnClosed from the loop.
  void finishSoon(base::Status how) {
    teardown();
    result_ = std::move(how);
    if (started_) scheduleSoon();
  }

  void deliverClosed() {
    if (!started_ || !ev_) return;  // Start delivers it
    base::Status how = std::move(*result_);
    result_.reset();
    Events* ev = std::exchange(ev_, nullptr);
    callOut([&] { ev->OnClosed(std::move(how)); });
  }

  std::shared_ptr<Shared> sh_;
  Fd fd_;
  gnutls_session_t s_;
  Poll poll_;
  loop::Timer timer_;     // work to do soon
  loop::Timer deadline_;  // the handshake's
  HandshakeOwner* owner_;
  std::string name_;  // client side: the server's name, which the session points to

 public:
  // Client side, after the handshake: whether the server chose our protocol.
  bool AlpnOk() const { return s_ && AlpnIsOurs(s_); }

 private:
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
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for WhenFree
  bool mem_blocked_ = false;  // reading waits for the budget
  size_t accounted_ = 0;  // in_.Held() as counted in recv_buffered

  // Sending.
  std::vector<Chunk> q_;
  size_t head_ = 0;  // bytes of q_.front() already written
  size_t queued_ = 0;
  size_t again_len_ = 0;  // length of the record_send that said GNUTLS_E_AGAIN
};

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
  Acceptor(loop::Loop& l, Fd fd, std::shared_ptr<Shared> sh)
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
  std::shared_ptr<Shared> sh_;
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
  l->shared_ = std::make_shared<Shared>();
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
  const Shared& s = *shared_;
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
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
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

TcpLoopDialer::TcpLoopDialer(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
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
  DialConfig named = p_->cfg;
  named.Addr = addr;
  auto d = std::make_unique<dialing>();
  auto t = TcpStream::CreateClient(l, p_->sh, std::move(fd), d.get(), p_->cred, p_->prio, p_->cfg,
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
