// TcpStream: the TLS session, the socket's reads and writes, frame
// assembly, the send queue and the close.
#include "internal/transport/tcp_stream.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace transport {

using std::chrono::milliseconds;

namespace {

constexpr size_t kRecord = 16384;           // the largest TLS record payload
constexpr size_t kChunk = 16384;            // the send queue's smallest allocation
constexpr size_t kFlushNow = 4 * kRecord;    // queued bytes that a send writes at once
constexpr size_t kReadBudget = 256 << 10;   // bytes read per wake-up before other work gets a turn

bool peerGone(int err) {
  return err == ECONNRESET || err == EPIPE || err == ETIMEDOUT || err == ECONNABORTED ||
         err == EHOSTUNREACH || err == ENETUNREACH;
}

base::Error sockError(const char* what, int err) {
  return base::Error(fmt::format("tcp: {}: {}", what, ErrnoText(err)),
                     peerGone(err) ? base::ErrKind::kClosed : base::ErrKind::kOther);
}

}  // namespace

std::unique_ptr<TcpStream> TcpStream::Create(loop::Loop& l, std::shared_ptr<TcpShared> sh, Fd fd,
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

std::unique_ptr<TcpStream> TcpStream::CreateClient(loop::Loop& l, std::shared_ptr<TcpShared> sh,
                                                   Fd fd, HandshakeOwner* owner,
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

TcpStream::TcpStream(loop::Loop& l, std::shared_ptr<TcpShared> sh, Fd fd, gnutls_session_t s,
                     HandshakeOwner* owner, bool client)
    : sh_(std::move(sh)),
      fd_(std::move(fd)),
      session_(s),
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
  gnutls_handshake_set_timeout(session_, 0);  // our timer keeps the deadline
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, pull);
  gnutls_transport_set_vec_push_function(session_, vecPush);
  gnutls_transport_set_pull_timeout_function(session_, pullTimeout);
  SetAlpn(session_);
  if (client) return;  // CreateClient sets the client's credentials
  const TlsConfig& tls = *sh_->tls;
  gnutls_priority_set(session_, tls.tcp_prio);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls.cred);
  SetTcpClientAuth(session_, tls);
  gnutls_session_ticket_enable_server(session_, &tls.ticket_key);
  if (tls.early_data) EnableEarlyData(session_, kMaxEarlyData, true);
}

TcpStream::~TcpStream() {
  *alive_ = false;
  if (st_ == St::kHandshake)
    sh_->handshaking.fetch_sub(1, std::memory_order_relaxed);
  else
    sh_->streams.fetch_sub(1, std::memory_order_relaxed);
  teardown();  // an abort: no close_notify
}

void TcpStream::BeginHandshake() {
  deadline_.Start(sh_->cfg.HandshakeTimeout);
  stepHandshake();  // the ClientHello has often arrived with the connection
}

void TcpStream::HandOver() {
  owner_ = nullptr;
  sh_->handshaking.fetch_sub(1, std::memory_order_relaxed);
  sh_->streams.fetch_add(1, std::memory_order_relaxed);
  sh_->handed.fetch_add(1, std::memory_order_relaxed);
}

const Kind& TcpStream::kind() const {
  static const Kind k = "tcp";
  return k;
}

void TcpStream::Start(Events* ev) {
  if (started_) return;
  started_ = true;
  ev_ = ev;
  // Drains what the handshake read ahead (a request sent right behind the
  // client's Finished), or reports a failure that came before Start.
  scheduleSoon();
  updatePoll();
}

void TcpStream::SetReading(bool on) {
  if (reading_ == on) return;
  reading_ = on;
  if (on && started_) scheduleSoon();  // GnuTLS may hold decrypted bytes already
  updatePoll();
}

bool TcpStream::Send(std::span<const std::span<const uint8_t>> parts) {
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

std::vector<base::ByteVec> TcpStream::PeerCertificates() const {
  std::vector<base::ByteVec> out;
  if (st_ == St::kHandshake) return out;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  for (unsigned i = 0; certs && i < n; i++)
    out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

void TcpStream::Close() {
  if (st_ != St::kOpen) return;
  st_ = St::kClosing;
  dropFrame();
  if (!write_blocked_ && !progressClose(false)) return;
  updatePoll();
}

ssize_t TcpStream::pull(gnutls_transport_ptr_t p, void* buf, size_t n) {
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

ssize_t TcpStream::vecPush(gnutls_transport_ptr_t p, const giovec_t* iov, int n) {
  auto* t = static_cast<TcpStream*>(p);
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));  // same layout
  m.msg_iovlen = size_t(n);
  ssize_t r = ::sendmsg(t->fd_.get(), &m, MSG_NOSIGNAL);
  if (r < 0) t->last_errno_ = errno;
  return r;
}

int TcpStream::pullTimeout(gnutls_transport_ptr_t p, unsigned int) {
  auto* t = static_cast<TcpStream*>(p);
  if (t->stash_off_ < t->stash_.size()) return 1;
  pollfd pfd{t->fd_.get(), POLLIN, 0};
  return ::poll(&pfd, 1, 0);
}

base::Error TcpStream::ioError(const char* what, int rv) const {
  if ((rv == GNUTLS_E_PULL_ERROR || rv == GNUTLS_E_PUSH_ERROR) && last_errno_ != 0)
    return sockError(what, last_errno_);
  return base::Error(fmt::format("tls: {}: {}", what, gnutls_strerror(rv)));
}

void TcpStream::stepHandshake() {
  for (int i = 0; i < 16; i++) {
    int rv = gnutls_handshake(session_);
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
      poll_.Want(gnutls_record_get_direction(session_) == 1 ? UV_WRITABLE : UV_READABLE);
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
  poll_.Want(gnutls_record_get_direction(session_) == 1 ? UV_WRITABLE : UV_READABLE);
}

void TcpStream::continueHandshake() {
  for (int i = 0; i < 16; i++) {
    int rv = gnutls_handshake(session_);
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

bool TcpStream::takeEarly() {
  if (early_off_ > 0) {
    early_buf_.erase(early_buf_.begin(), early_buf_.begin() + ptrdiff_t(early_off_));
    early_off_ = 0;
  }
  uint8_t buf[4096];
  ssize_t n;
  while ((n = gnutls_record_recv_early_data(session_, buf, sizeof buf)) > 0)
    early_buf_.insert(early_buf_.end(), buf, buf + n);
  return !early_buf_.empty();
}

ssize_t TcpStream::recvSome(uint8_t* dst, size_t cap) {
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
    n = gnutls_record_recv(session_, dst, cap);
  }
  return n;
}

void TcpStream::onDeadline() {
  if (st_ == St::kHandshake) return owner_->handshakeDone(this, false);  // may destroy this
  if (hs_pending_) finishNow(base::Fail("tls: handshake: timed out"));
}

void TcpStream::reportRefusal(int rv) {
  if (!sh_->tls || !sh_->tls->client_auth) return;
  bool missing = rv == GNUTLS_E_CERTIFICATE_REQUIRED || rv == GNUTLS_E_NO_CERTIFICATE_FOUND;
  std::string why = ClientCertRefusal(session_, *sh_->tls, missing);
  if (why.empty()) return;
  // Tells the client why, as QUIC does with its CONNECTION_CLOSE; best
  // effort, the socket is closed next.
  (void)gnutls_alert_send_appropriate(session_, rv);
  if (!sh_->cfg.OnRefused) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string peer = ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0
                         ? AddrText(reinterpret_cast<sockaddr*>(&ss))
                         : "";
  sh_->cfg.OnRefused(kind(), peer, why);
}

void TcpStream::onSoon() {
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

void TcpStream::onIo(int status, int events) {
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

bool TcpStream::onWritableIo() {
  write_blocked_ = false;
  if (auto st = flush(); !st) return finishNow(base::Fail(st.error()));
  if (st_ == St::kClosing) return progressClose(true);
  if (want_writable_ && queued_ <= sh_->cfg.LowWater && ev_) {
    want_writable_ = false;
    return callOut([&] { ev_->OnWritable(); }) && st_ != St::kDone;
  }
  return true;
}

bool TcpStream::wantRead() const {
  if (!started_ || eof_ || mem_blocked_) return false;
  return (st_ == St::kOpen && reading_) || st_ == St::kClosing;  // closing: discard
}

void TcpStream::updatePoll() {
  if (st_ == St::kDone || st_ == St::kHandshake) return;
  int ev = 0;
  if (hs_pending_)  // the handshake reads whether the conversation does or not
    ev |= gnutls_record_get_direction(session_) == 1 ? UV_WRITABLE | UV_READABLE : UV_READABLE;
  if (wantRead()) ev |= UV_READABLE;
  if (write_blocked_ || recv_wants_write_) ev |= UV_WRITABLE;
  poll_.Want(ev);
}

bool TcpStream::readLoop() {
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
      recv_wants_write_ = gnutls_record_get_direction(session_) == 1;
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

void TcpStream::account() {
  size_t held = in_.Held();
  if (held != accounted_)
    sh_->recv_buffered.fetch_add(int64_t(held) - int64_t(accounted_), std::memory_order_relaxed);
  accounted_ = held;
}

void TcpStream::dropFrame() {
  in_.Reset();
  account();
}

void TcpStream::waitMem() {
  mem_blocked_ = true;
  acct_->WhenFree([this, alive = alive_] {
    if (!*alive || !mem_blocked_) return;
    mem_blocked_ = false;
    if (st_ == St::kDone) return;
    scheduleSoon();
    updatePoll();
  });
}

void TcpStream::enqueue(std::span<const std::span<const uint8_t>> parts, size_t total) {
  Chunk* tail = sendQueue_.empty() ? nullptr : &sendQueue_.back();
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
  if (fresh.p) sendQueue_.push_back(std::move(fresh));
  queued_ += total;
  sh_->send_queued.fetch_add(int64_t(total), std::memory_order_relaxed);
}

base::Status TcpStream::flush() {
  if (hs_pending_) return {};  // GnuTLS sends nothing before the client's Finished
  while (queued_ > 0) {
    Chunk& c = sendQueue_.front();
    // After GNUTLS_E_AGAIN the same call must be made again.
    size_t len = again_len_ ? again_len_ : std::min(c.len - head_, kRecord);
    ssize_t n = gnutls_record_send(session_, c.p.get() + head_, len);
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
      sendQueue_.erase(sendQueue_.begin());
      head_ = 0;
    }
  }
  write_blocked_ = false;
  return {};
}

bool TcpStream::progressClose(bool now) {
  auto end = [&](base::Status how) {
    if (now) return finishNow(std::move(how));
    finishSoon(std::move(how));
    return false;
  };
  if (auto st = flush(); !st) return end(base::Fail(st.error()));
  if (queued_ > 0 || hs_pending_) return true;
  int rv;
  do {
    rv = gnutls_bye(session_, GNUTLS_SHUT_WR);
  } while (rv == GNUTLS_E_INTERRUPTED);
  if (rv == GNUTLS_E_AGAIN) {
    write_blocked_ = true;
    return true;
  }
  if (rv < 0) return end(base::Fail(ioError("close", rv)));
  return end({});
}

void TcpStream::teardown() {
  if (st_ == St::kDone) return;
  st_ = St::kDone;
  deadline_.Stop();
  hs_pending_ = false;
  std::vector<uint8_t>().swap(early_buf_);
  early_off_ = 0;
  poll_.Close();
  fd_.reset();
  if (session_) gnutls_deinit(session_);
  session_ = nullptr;
  dropFrame();
  std::vector<uint8_t>().swap(stash_);
  stash_off_ = 0;
  sh_->send_queued.fetch_sub(int64_t(queued_), std::memory_order_relaxed);
  sendQueue_.clear();
  queued_ = head_ = again_len_ = 0;
  write_blocked_ = recv_wants_write_ = false;
}

bool TcpStream::finishNow(base::Status how) {
  teardown();
  result_ = std::move(how);
  deliverClosed();
  return false;
}

void TcpStream::finishSoon(base::Status how) {
  teardown();
  result_ = std::move(how);
  if (started_) scheduleSoon();
}

void TcpStream::deliverClosed() {
  if (!started_ || !ev_) return;  // Start delivers it
  base::Status how = std::move(*result_);
  result_.reset();
  Events* ev = std::exchange(ev_, nullptr);
  callOut([&] { ev->OnClosed(std::move(how)); });
}

}  // namespace transport
