// QUIC over ngtcp2. ngtcp2 is not thread-safe, so one event-loop thread per
// endpoint owns every connection on its UDP socket: epoll over the socket
// and an eventfd, the earliest ngtcp2 expiry as the timer. Conversation
// threads touch only stream buffers, under the endpoint's mutex, and wake
// the loop; the loop alone calls ngtcp2.
//
// With a loop group (Server::Loops) the server instead runs one endpoint per
// libuv loop, each with its own UDP socket in the port's SO_REUSEPORT group.
// A connection, its timer and its streams (QuicLoopStreams) live on the loop
// that accepted it, so nothing there takes a lock. The connection IDs we
// issue name that loop: a datagram the kernel hands to another loop's socket
// (the client's address changed) is passed on to the owner.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/loop/loop.h"
#include "internal/loop/timer.h"
#include "internal/transport/internal.h"
#include "internal/transport/stream.h"

namespace transport {
namespace {

constexpr size_t kScidLen = 18;
constexpr size_t kRxBuf = 4096;
constexpr size_t kRxBatch = 32;
constexpr size_t kMaxRxPerRound = 512;
constexpr size_t kMaxTxPkts = 64;
constexpr size_t kTxSlot = 1500;  // ngtcp2 0.12 never builds larger packets by default
constexpr size_t kChunk = 64 << 10;
constexpr size_t kSmallCopy = 16 << 10;
constexpr size_t kCreditBatch = 16 << 10;
constexpr size_t kFirstFrameAlloc = 16 << 10;  // loop mode: a frame's first buffer, doubled as bytes arrive
constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kMaxStreamWindow = 4 << 20;
constexpr uint64_t kConnWindow = 16 << 20;
constexpr uint64_t kServerMaxBidi = 10000;
constexpr uint64_t kServerMaxUni = 100;
constexpr int kSockBuf = 8 << 20;

ngtcp2_tstamp Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * NGTCP2_SECONDS + uint64_t(ts.tv_nsec);
}

void Random(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

struct Buf {
  std::unique_ptr<uint8_t[]> p;
  size_t cap = 0, len = 0;
  static Buf Make(size_t cap) {
    Buf b;
    b.p.reset(new uint8_t[cap]);
    b.cap = cap;
    return b;
  }
};

base::Error Closed(std::string text) { return base::Error(std::move(text), base::ErrKind::kClosed); }

struct QConn;
class QuicLoopStream;

// Loop mode: how the endpoint tells a stream's owner that something
// changed, later on the same loop (never from inside a stream's method).
// Queued once at a time: the run reads the whole state afresh, so a change
// that finds one pending needs none of its own.
struct LoopLink : std::enable_shared_from_this<LoopLink> {
  explicit LoopLink(QuicEndpoint* e) : ep(e) {}
  QuicEndpoint* ep;  // the stream holds it alive
  bool posted = false;
  QuicLoopStream* owner = nullptr;  // null before Start and once destroyed
  void Notify();
};

// One stream's buffers. Guarded by the endpoint's mutex.
struct QStream {
  int64_t id = -1;
  std::condition_variable cv;
  bool poked = false;
  // Receiving.
  std::deque<Buf> rq;
  size_t rq_off = 0, rq_bytes = 0;
  uint8_t* target = nullptr;  // a waiting reader's buffer, filled directly
  size_t target_len = 0, target_got = 0;
  bool fin = false, read_waiting = false, stop_read = false, read_stopped = false;
  // The server's conversation is gone: what the peer still sends is
  // credited and dropped until it finishes its side.
  bool discard = false;
  bool awaited = false;  // client: counted in QConn::awaited
  uint64_t credit = 0;  // consumed bytes not yet granted back to the peer
  base::OptError rerr;
  // Sending: sq holds every byte from `acked` on; ngtcp2 keeps pointers
  // into it until they are acknowledged.
  std::deque<Buf> sq;
  uint64_t sq_base = 0, acked = 0, sent = 0, end = 0;
  bool fin_queued = false, fin_sent = false, write_waiting = false, in_sendable = false;
  base::OptError werr;
  size_t high_water = 1 << 20;
  // Loop mode.
  std::shared_ptr<LoopLink> link;  // null in blocking mode and once the loop side is gone
  bool loop_reading = false;       // the loop side takes what arrives
  bool fin_with_data = false;      // the FIN left in the frame with the last bytes
  bool fin_acked = false;
  bool gone = false;                      // ngtcp2 no longer has the stream, or its connection died
  bool abort = false, aborted = false;  // reset both directions (a frame over the limit)

  // Whoever waits on the stream: a blocked thread, or the loop side.
  void notifyLocked() {
    cv.notify_all();
    if (link) link->Notify();
  }

  void failLocked(const base::Error& e) {
    if (!fin && !rerr) rerr = e;
    if (!werr && !(fin_sent && acked == end)) werr = e;
    gone = true;
    notifyLocked();
  }
};

struct OpenReq {
  bool uni = false;
  std::shared_ptr<QStream> s;
  bool done = false;
  base::OptError err;
};

enum class State { kActive, kClosing, kDraining };

// One QUIC connection, owned by its endpoint's loop.
struct QConn : std::enable_shared_from_this<QConn> {
  QuicEndpoint* ep = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  SockAddr remote;
  State state = State::kActive;
  ngtcp2_tstamp close_deadline = 0;
  std::vector<uint8_t> close_pkt;
  std::atomic<bool> dead{false};
  bool handshake_done = false;
  bool close_req = false;
  base::OptError fail;
  std::map<int64_t, std::shared_ptr<QStream>> streams;
  std::vector<std::shared_ptr<QStream>> sendable, pokes;
  std::deque<OpenReq*> opens;
  std::vector<std::string> cids;  // keys in the endpoint's table (server)
  bool in_dirty = false;
  uint64_t round = 0;
  std::unique_ptr<loop::Timer> timer;  // loop mode: armed to the next expiry; gone once removed
  // Client liveness: streams still waiting for the server's answer, whether
  // keep-alive probes run, and since when ack-eliciting packets have gone
  // unanswered (0: not now).
  size_t awaited = 0;
  bool probing = false;
  ngtcp2_tstamp unacked_since = 0;
  std::shared_ptr<const void> keep;  // client credentials
  std::string server_name;           // GnuTLS keeps a pointer to it

  ~QConn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

std::string CidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A client stream has its whole answer, or will get no more of it.
void Settle(QConn* qc, QStream* s) {
  if (s->awaited) {
    s->awaited = false;
    qc->awaited--;
  }
}

constexpr size_t kCtlLen = CMSG_SPACE(sizeof(in6_pktinfo));
struct alignas(cmsghdr) CtlBuf {
  uint8_t b[kCtlLen];
};

// A uv_poll_t on the endpoint's socket, made, used and closed on its
// loop's thread. The handle's memory lives until libuv's close callback.
class UdpPoll {
 public:
  using Fn = std::move_only_function<void(int status, int events)>;
  ~UdpPoll() { Close(); }

  bool Init(loop::Loop& l, int fd, Fn fn) {
    auto h = std::make_unique<Handle>();
    if (uv_poll_init_socket(l.Uv(), &h->uv, fd) != 0) return false;
    h->fn = std::move(fn);
    h->uv.data = h.get();
    h_ = h.release();
    return true;
  }
  void Want(int events) {
    if (!h_ || events == events_) return;
    events_ = events;
    if (events == 0) {
      uv_poll_stop(&h_->uv);
      return;
    }
    uv_poll_start(&h_->uv, events, [](uv_poll_t* p, int status, int ev) {
      static_cast<Handle*>(p->data)->fn(status, ev);
    });
  }
  void Stopped() { events_ = 0; }  // libuv stops a handle that reports an error
  void Close() {
    if (!h_) return;
    uv_close(reinterpret_cast<uv_handle_t*>(&h_->uv),
             [](uv_handle_t* u) { std::unique_ptr<Handle>(static_cast<Handle*>(u->data)); });
    h_ = nullptr;
    events_ = 0;
  }

 private:
  struct Handle {
    uv_poll_t uv;
    Fn fn;
  };
  Handle* h_ = nullptr;
  int events_ = 0;
};

// A datagram passed on to the loop that owns its connection.
struct Dgram {
  std::vector<uint8_t> data;
  SockAddr from, to;
};

}  // namespace

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  bool server = true;
  Fd udp, epfd, evfd;
  SockAddr local;
  std::thread th;
  std::mutex mu;
  std::condition_variable hs_cv;  // client handshake
  std::atomic<bool> wake_flag{false};
  bool stop = false;
  bool stopped = false;
  std::unordered_map<std::string, std::shared_ptr<QConn>> by_cid;
  std::unordered_set<std::shared_ptr<QConn>> conns;
  std::vector<std::shared_ptr<QConn>> dirty;
  std::shared_ptr<TlsConfig> tls;
  std::shared_ptr<AcceptQueue> q;
  QuicServerSettings st{};
  std::chrono::nanoseconds client_idle{};
  ngtcp2_duration probe_timeout = 0;  // client; 0: no liveness probes
  bool refused = false;               // client: the peer's port is closed (ICMP)
  // Server on a wildcard address: each datagram's own destination is the
  // path's local address, and replies leave from it.
  bool pktinfo = false;
  uint8_t secret[32];
  uint64_t round = 0;
  std::vector<std::shared_ptr<QConn>> touched;
  // Loop mode: streams opened this round, handed over once it is done.
  std::vector<std::pair<loop::Loop*, std::unique_ptr<Stream>>> handovers;
  // Transmit batch.
  std::vector<uint8_t> tx = std::vector<uint8_t>(kMaxTxPkts * kTxSlot);
  std::vector<iovec> tx_iov = std::vector<iovec>(kMaxTxPkts);
  std::vector<mmsghdr> tx_msg = std::vector<mmsghdr>(kMaxTxPkts);
  std::vector<sockaddr_storage> tx_addr = std::vector<sockaddr_storage>(kMaxTxPkts);
  std::vector<CtlBuf> tx_ctl = std::vector<CtlBuf>(kMaxTxPkts);
  size_t tx_n = 0;

  // Loop mode (server). The listener's handle holds one endpoint per loop in
  // `group`; each of those is used on its own loop's thread only, so none of
  // them takes mu.
  std::vector<std::shared_ptr<QuicEndpoint>> group;
  loop::Loop* lp = nullptr;
  uint16_t index = 0;                               // the loop's place in the group, first in our CIDs
  std::vector<std::weak_ptr<QuicEndpoint>> peers;  // by loop index
  std::atomic<size_t> nstreams{0};                 // read from any thread
  std::unique_ptr<UdpPoll> poll;
  std::unique_ptr<loop::Timer> soon;  // a round for what streams changed, and their events
  bool soon_armed = false;
  bool tx_blocked = false;  // the socket refused datagrams: the rest waits for writability
  std::vector<std::shared_ptr<LoopLink>> links;
  std::vector<std::vector<Dgram>> fwd;  // by loop index, passed on after the read

  ~QuicEndpoint() { Stop(); }

  void Wake() {
    if (lp) {
      if (!stopped && !tx_blocked) arm();
      return;
    }
    if (!wake_flag.exchange(true)) {
      uint64_t one = 1;
      ssize_t r = ::write(evfd.get(), &one, sizeof one);
      (void)r;
    }
  }

  void MarkDirtyLocked(QConn* qc) {
    if (!qc->in_dirty && !qc->dead) {
      qc->in_dirty = true;
      dirty.push_back(qc->shared_from_this());
    }
  }
  void PokeLocked(QConn* qc, const std::shared_ptr<QStream>& s) {
    if (!s->poked) {
      s->poked = true;
      qc->pokes.push_back(s);
    }
    MarkDirtyLocked(qc);
  }
  void SendableLocked(QConn* qc, const std::shared_ptr<QStream>& s) {
    if (!s->in_sendable) {
      s->in_sendable = true;
      qc->sendable.push_back(s);
    }
    MarkDirtyLocked(qc);
  }

  void Start() {
    th = std::thread([this] { run(); });
  }

  void Stop() {
    if (lp) return;  // stopped by the listener's handle, on its loop
    if (!group.empty()) {
      stopGroup();
      return;
    }
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      stopped = true;
      stop = true;
    }
    Wake();
    if (th.joinable()) th.join();
  }

  // ---- loop mode ----
  void arm() {
    if (!soon_armed && soon) {
      soon_armed = true;
      soon->Start(std::chrono::milliseconds(0));
    }
  }
  void linkSoon(std::shared_ptr<LoopLink> l) {
    links.push_back(std::move(l));
    arm();
  }
  bool startOnLoop();
  void stopOnLoop();
  void stopGroup();
  void onPoll(int status, int events);
  void onSoon();
  void onConnTimer(QConn* qc);
  void onForwarded(std::vector<Dgram> ds);
  void beginRound() {
    round++;
    touched.clear();
  }
  void endRound();
  void drainLinks();
  void armConn(QConn* qc, ngtcp2_tstamp now);
  void passOn();
  bool txFull() const { return tx_n == kMaxTxPkts; }

  // ---- loop ----
  void run();
  void expire(QConn* qc, ngtcp2_tstamp now);
  void readPackets();
  void onPacket(uint8_t* data, size_t n, const SockAddr& from, const SockAddr& to,
                ngtcp2_tstamp now, bool routed = false);
  void deliver(QConn* qc, uint8_t* data, size_t n, const SockAddr& from, const SockAddr& to,
               ngtcp2_tstamp now);
  std::shared_ptr<QConn> acceptConn(const ngtcp2_pkt_hd& hd, const SockAddr& from,
                                    const SockAddr& to, ngtcp2_tstamp now);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& from,
                              const SockAddr& to);
  void sendStatelessReset(const ngtcp2_version_cid& vc, size_t n, const SockAddr& from,
                          const SockAddr& to);
  void touch(QConn* qc) {
    if (qc->round != round) {
      qc->round = round;
      touched.push_back(qc->shared_from_this());
    }
  }
  void process(QConn* qc);
  void writeConn(QConn* qc, ngtcp2_tstamp now);
  void closeConn(QConn* qc, const ngtcp2_connection_close_error& cc, const base::Error& why);
  void closeDone(QConn* qc) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(
        &cc, 0, reinterpret_cast<const uint8_t*>("done"), 4);
    closeConn(qc, cc, Closed("transport: connection closed"));
  }
  void failConn(QConn* qc, const base::Error& e);
  void removeConn(QConn* qc);
  void queuePacket(const uint8_t* p, size_t n, const ngtcp2_addr* to, const ngtcp2_addr* from);
  void flush();
  void flushLoop();
  void sendRaw(const uint8_t* p, size_t n, const SockAddr& to, const SockAddr& from);
  bool localOf(msghdr& m, SockAddr* out) const;
  static void setSource(msghdr& m, uint8_t* ctl, const sockaddr& from);
  void refuse();
  void watch(QConn* qc, ngtcp2_tstamp now);
  ngtcp2_tstamp probeDeadline(const QConn* qc) const {
    return qc->probing && qc->unacked_since ? qc->unacked_since + probe_timeout : UINT64_MAX;
  }

  base::Status setupTls(QConn* qc, bool is_server, const DialConfig* dc);
  static void fillCallbacks(ngtcp2_callbacks* cb, bool is_server);
  void fillParams(ngtcp2_settings* s, ngtcp2_transport_params* p, bool is_server, ngtcp2_tstamp now);
};

namespace {

// ---- ngtcp2 callbacks: small, each on the loop thread under mu ----

QConn* Q(void* ud) { return static_cast<QConn*>(ud); }

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QConn*>(ref->user_data)->conn; }

void RandCb(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { Random(dest, n); }

// Loop mode: our CIDs begin with the index of the loop that owns the
// connection, for whichever loop's socket its datagrams reach.
void NameLoop(const QuicEndpoint* ep, uint8_t* cid) {
  if (!ep->lp) return;
  cid[0] = uint8_t(ep->index >> 8);
  cid[1] = uint8_t(ep->index);
}
size_t LoopNamed(const uint8_t* cid) { return size_t(cid[0]) << 8 | cid[1]; }

int NewCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  QConn* qc = Q(ud);
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  if (qc->ep->server) NameLoop(qc->ep, cid->data);
  if (qc->ep->server) {
    if (ngtcp2_crypto_generate_stateless_reset_token(token, qc->ep->secret, sizeof qc->ep->secret, cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    std::string k = CidKey(cid->data, cid->datalen);
    qc->ep->by_cid[k] = qc->shared_from_this();
    qc->cids.push_back(std::move(k));
  } else {
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  return 0;
}

int RemoveCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  QConn* qc = Q(ud);
  if (qc->ep->server) {
    std::string k = CidKey(cid->data, cid->datalen);
    qc->ep->by_cid.erase(k);
    std::erase(qc->cids, k);
  }
  return 0;
}

int HandshakeDoneCb(ngtcp2_conn*, void* ud) {
  QConn* qc = Q(ud);
  qc->handshake_done = true;
  qc->ep->hs_cv.notify_all();
  return 0;
}

class QuicConn;
void HandOver(QConn* qc, std::shared_ptr<QStream> s);

int StreamOpenCb(ngtcp2_conn* conn, int64_t id, void* ud) {
  QConn* qc = Q(ud);
  // Only client-opened bidirectional streams are conversations; the others
  // are drained and credited without user data.
  if (!qc->ep->server || !ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<QStream>();
  s->id = id;
  s->high_water = qc->ep->st.high_water;
  qc->streams[id] = s;
  qc->ep->nstreams.fetch_add(1, std::memory_order_relaxed);
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  HandOver(qc, std::move(s));
  return 0;
}

int RecvStreamDataCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t n, void* ud, void* sud) {
  QStream* s = static_cast<QStream*>(sud);
  if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) Settle(Q(ud), s);
  if (!s || s->discard || s->read_stopped || s->stop_read) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    return 0;
  }
  bool had = s->rq_bytes > 0 || s->target_got > 0;
  if (s->target && s->rq_bytes == 0 && s->target_got < s->target_len && n > 0) {
    size_t k = std::min(n, s->target_len - s->target_got);
    std::memcpy(s->target + s->target_got, data, k);
    s->target_got += k;
    data += k;
    n -= k;
    ngtcp2_conn_extend_max_stream_offset(conn, id, k);
    ngtcp2_conn_extend_max_offset(conn, k);
  }
  while (n > 0) {
    if (s->rq.empty() || s->rq.back().len == s->rq.back().cap) s->rq.push_back(Buf::Make(std::max(kChunk, n)));
    Buf& b = s->rq.back();
    size_t k = std::min(n, b.cap - b.len);
    std::memcpy(b.p.get() + b.len, data, k);
    b.len += k;
    s->rq_bytes += k;
    data += k;
    n -= k;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
  if (s->link) {
    if (s->loop_reading) s->link->Notify();
  } else if (s->read_waiting && (!had || s->fin)) {
    s->cv.notify_all();
  }
  return 0;
}

int AckedCb(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud) {
  QStream* s = static_cast<QStream*>(sud);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->sq.empty() && s->sq_base + s->sq.front().len <= s->acked) {
    s->sq_base += s->sq.front().len;
    s->sq.pop_front();
  }
  // A lone FIN is acknowledged with a zero length; one that went with the
  // last bytes, with them (a frame split for retransmission keeps the FIN
  // on its last piece).
  bool fin_now = !s->fin_acked && s->fin_sent && offset + len == s->end && (len == 0 || s->fin_with_data);
  if (fin_now) s->fin_acked = true;
  if (s->link) {
    if (fin_now || (s->write_waiting && s->end - s->acked <= s->high_water / 4)) s->link->Notify();
  } else if (s->write_waiting && s->end - s->acked < s->high_water) {
    s->cv.notify_all();
  }
  return 0;
}

int StreamResetCb(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void* ud, void* sud) {
  QStream* s = static_cast<QStream*>(sud);
  if (s) Settle(Q(ud), s);
  if (s && !s->rerr) {
    s->rerr = Closed(fmt::format("transport: stream reset by peer (code {})", code));
    s->notifyLocked();
  }
  return 0;
}

// Called when our own read side stops; a peer's STOP_SENDING instead makes
// ngtcp2 reset our sending side, which the write round reports.
int StopSendingCb(ngtcp2_conn*, int64_t, uint64_t, void*, void* sud) {
  if (QStream* s = static_cast<QStream*>(sud)) s->read_stopped = true;
  return 0;
}

int StreamCloseCb(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void* sud) {
  QConn* qc = Q(ud);
  if (QStream* s = static_cast<QStream*>(sud)) {
    Settle(qc, s);
    s->failLocked(Closed("transport: stream closed"));
  }
  if (qc->streams.erase(id)) qc->ep->nstreams.fetch_sub(1, std::memory_order_relaxed);
  // Keep the peer's stream budget constant: one closed, one more allowed.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  return 0;
}

int ExtendStreamsCb(ngtcp2_conn*, uint64_t, void* ud) {
  QConn* qc = Q(ud);
  if (!qc->opens.empty()) qc->ep->touch(qc);
  return 0;
}

int ExtendStreamDataCb(ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
  // The write round that follows every read picks the stream up again.
  return 0;
}

// Client hello hook: QUIC requires ALPN, and ours is the only one.
int RequireAlpn(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  return AlpnIsOurs(s) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

}  // namespace

void QuicEndpoint::fillCallbacks(ngtcp2_callbacks* cb, bool is_server) {
  std::memset(cb, 0, sizeof *cb);
  if (is_server) {
    cb->recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb->client_initial = ngtcp2_crypto_client_initial_cb;
    cb->recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb->extend_max_local_streams_bidi = ExtendStreamsCb;
    cb->extend_max_local_streams_uni = ExtendStreamsCb;
  }
  cb->recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb->handshake_completed = HandshakeDoneCb;
  cb->encrypt = ngtcp2_crypto_encrypt_cb;
  cb->decrypt = ngtcp2_crypto_decrypt_cb;
  cb->hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb->recv_stream_data = RecvStreamDataCb;
  cb->acked_stream_data_offset = AckedCb;
  cb->stream_open = StreamOpenCb;
  cb->stream_close = StreamCloseCb;
  cb->rand = RandCb;
  cb->get_new_connection_id = NewCidCb;
  cb->remove_connection_id = RemoveCidCb;
  cb->update_key = ngtcp2_crypto_update_key_cb;
  cb->stream_reset = StreamResetCb;
  cb->extend_max_stream_data = ExtendStreamDataCb;
  cb->delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb->delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb->get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb->stream_stop_sending = StopSendingCb;
  cb->version_negotiation = ngtcp2_crypto_version_negotiation_cb;
}

void QuicEndpoint::fillParams(ngtcp2_settings* s, ngtcp2_transport_params* p, bool is_server,
                              ngtcp2_tstamp now) {
  ngtcp2_settings_default(s);
  s->initial_ts = now;
  s->max_window = kConnWindow;
  s->max_stream_window = kMaxStreamWindow;
  if (is_server) s->handshake_timeout = uint64_t(st.handshake_timeout.count());
  ngtcp2_transport_params_default(p);
  p->initial_max_stream_data_bidi_local = kStreamWindow;
  p->initial_max_stream_data_bidi_remote = kStreamWindow;
  p->initial_max_stream_data_uni = kStreamWindow;
  p->initial_max_data = kConnWindow;
  p->initial_max_streams_bidi = is_server ? kServerMaxBidi : 0;
  p->initial_max_streams_uni = is_server ? kServerMaxUni : 0;
  p->max_idle_timeout = uint64_t((is_server ? st.idle_timeout : client_idle).count());
  p->active_connection_id_limit = 4;
}

base::Status QuicEndpoint::setupTls(QConn* qc, bool is_server, const DialConfig* dc) {
  int rv = gnutls_init(&qc->tls, is_server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT);
  if (rv < 0) return base::Fail(fmt::format("tls: init: {}", gnutls_strerror(rv)));
  if (is_server) {
    gnutls_priority_set(qc->tls, tls->quic_prio);
    gnutls_credentials_set(qc->tls, GNUTLS_CRD_CERTIFICATE, tls->cred);
    gnutls_handshake_set_hook_function(qc->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, RequireAlpn);
    if (ngtcp2_crypto_gnutls_configure_server_session(qc->tls) != 0) return base::Fail("tls: quic setup failed");
  } else {
    rv = gnutls_priority_set_direct(qc->tls, kQuicClientPrio, nullptr);
    if (rv < 0) return base::Fail(fmt::format("tls: priority: {}", gnutls_strerror(rv)));
    gnutls_credentials_set(qc->tls, GNUTLS_CRD_CERTIFICATE,
                           static_cast<gnutls_certificate_credentials_t>(const_cast<void*>(qc->keep.get())));
    qc->server_name = ServerNameOf(*dc);
    SetVerify(qc->tls, *dc, qc->server_name);
    if (ngtcp2_crypto_gnutls_configure_client_session(qc->tls) != 0) return base::Fail("tls: quic setup failed");
  }
  SetAlpn(qc->tls);
  qc->ref.get_conn = GetConn;
  qc->ref.user_data = qc;
  gnutls_session_set_ptr(qc->tls, &qc->ref);
  ngtcp2_conn_set_tls_native_handle(qc->conn, qc->tls);
  return {};
}

// ---- the loop ----

void QuicEndpoint::run() {
  epoll_event evs[4];
  for (;;) {
    timespec to{};
    bool infinite = true;
    {
      std::lock_guard lk(mu);
      if (stop) break;
      ngtcp2_tstamp earliest = UINT64_MAX;
      for (auto& qc : conns) {
        ngtcp2_tstamp e = qc->state == State::kActive
                              ? std::min(ngtcp2_conn_get_expiry(qc->conn), probeDeadline(qc.get()))
                              : qc->close_deadline;
        earliest = std::min(earliest, e);
      }
      if (!dirty.empty() || refused) earliest = 0;
      if (earliest != UINT64_MAX) {
        infinite = false;
        ngtcp2_tstamp now = Now();
        uint64_t d = earliest > now ? earliest - now : 0;
        to.tv_sec = time_t(d / NGTCP2_SECONDS);
        to.tv_nsec = long(d % NGTCP2_SECONDS);
      }
    }
    int n = epoll_pwait2(epfd.get(), evs, 4, infinite ? nullptr : &to, nullptr);
    if (n < 0 && errno == ENOSYS) {
      int ms = infinite ? -1 : int(to.tv_sec * 1000 + (to.tv_nsec + 999999) / 1000000);
      n = epoll_wait(epfd.get(), evs, 4, ms);
    }
    bool readable = false;
    for (int i = 0; i < n; i++) {
      if (evs[i].data.fd == evfd.get()) {
        uint64_t v;
        ssize_t r = ::read(evfd.get(), &v, sizeof v);
        (void)r;
        wake_flag = false;
      } else {
        readable = true;
      }
    }
    std::unique_lock lk(mu);
    if (stop) break;
    round++;
    touched.clear();
    if (readable) readPackets();
    if (refused) refuse();
    std::vector<std::shared_ptr<QConn>> d;
    d.swap(dirty);
    for (auto& qc : d) {
      qc->in_dirty = false;
      touch(qc.get());
    }
    ngtcp2_tstamp now = Now();
    std::vector<QConn*> expired;
    for (auto& qc : conns) {
      if (qc->state != State::kActive) {
        if (now >= qc->close_deadline) expired.push_back(qc.get());
      } else if (ngtcp2_conn_get_expiry(qc->conn) <= now || probeDeadline(qc.get()) <= now) {
        expired.push_back(qc.get());
      }
    }
    for (QConn* qc : expired) expire(qc, now);
    for (size_t i = 0; i < touched.size(); i++) {  // process may touch more
      QConn* qc = touched[i].get();
      if (qc->state == State::kActive && qc->conn) process(qc);
    }
    now = Now();
    for (auto& qc : touched)
      if (qc->state == State::kActive && qc->conn) {
        writeConn(qc.get(), now);
        watch(qc.get(), now);
      }
    touched.clear();
    // The send buffers are the loop's own; conversation threads need not
    // wait for the datagrams to go out.
    lk.unlock();
    flush();
  }
  // Stopping: every connection ends with code 0 "done".
  std::lock_guard lk(mu);
  std::vector<QConn*> all;
  for (auto& qc : conns) all.push_back(qc.get());
  for (QConn* qc : all) {
    if (qc->state == State::kActive) closeDone(qc);
    failConn(qc, Closed("transport: connection closed"));
  }
  flush();
  auto keep = conns;
  for (QConn* qc : all) removeConn(qc);
  hs_cv.notify_all();
}

// A connection whose expiry has come (or whose closing period is over).
void QuicEndpoint::expire(QConn* qc, ngtcp2_tstamp now) {
  if (qc->state != State::kActive) {
    removeConn(qc);
    return;
  }
  if (probeDeadline(qc) <= now) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(
        &cc, 0, reinterpret_cast<const uint8_t*>("unresponsive"), 12);
    closeConn(qc, cc,
              Closed(fmt::format("transport: quic: no answer from the server for {}",
                                 base::FormatDuration(std::chrono::nanoseconds(probe_timeout)))));
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(qc->conn, now);
  if (rv == 0) {
    touch(qc);
  } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    failConn(qc, Closed("transport: quic idle timeout"));
    removeConn(qc);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    failConn(qc, Closed("transport: quic handshake timeout"));
    removeConn(qc);
  } else {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    closeConn(qc, cc, Closed(fmt::format("transport: quic: {}", ngtcp2_strerror(rv))));
  }
}

void QuicEndpoint::readPackets() {
  static thread_local std::vector<uint8_t> rx(kRxBuf * kRxBatch);
  mmsghdr msgs[kRxBatch];
  iovec iov[kRxBatch];
  sockaddr_storage from[kRxBatch];
  CtlBuf ctl[kRxBatch];
  size_t total = 0;
  while (total < kMaxRxPerRound) {
    for (size_t i = 0; i < kRxBatch; i++) {
      iov[i] = {rx.data() + i * kRxBuf, kRxBuf};
      std::memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      if (pktinfo) {
        msgs[i].msg_hdr.msg_control = ctl[i].b;
        msgs[i].msg_hdr.msg_controllen = kCtlLen;
      }
    }
    int n = recvmmsg(udp.get(), msgs, kRxBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      // A connected client socket reports the ICMP port-unreachable here.
      if (n < 0 && errno == ECONNREFUSED && !server) refused = true;
      break;
    }
    ngtcp2_tstamp now = Now();
    for (int i = 0; i < n; i++) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      SockAddr fa, la = local;
      if (server) {
        std::memcpy(&fa.ss, &from[i], msgs[i].msg_hdr.msg_namelen);
        fa.len = msgs[i].msg_hdr.msg_namelen;
        if (pktinfo) (void)localOf(msgs[i].msg_hdr, &la);
      }
      onPacket(rx.data() + i * kRxBuf, msgs[i].msg_len, fa, la, now);
    }
    total += size_t(n);
    if (size_t(n) < kRxBatch) break;
  }
}

// The datagram's destination, in the socket's own family (an IPv4 one as
// v4-mapped on a dual-stack socket), so every path ngtcp2 sees has one
// family on both ends.
bool QuicEndpoint::localOf(msghdr& m, SockAddr* out) const {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    SockAddr a;
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = pi.ipi6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr)) a6->sin6_scope_id = uint32_t(pi.ipi6_ifindex);
      a.len = sizeof(sockaddr_in6);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      if (local.ss.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr.s6_addr[10] = 0xff;
        a6->sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&a6->sin6_addr.s6_addr[12], &pi.ipi_addr, 4);
        a.len = sizeof(sockaddr_in6);
      } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a.ss);
        a4->sin_family = AF_INET;
        a4->sin_addr = pi.ipi_addr;
        a.len = sizeof(sockaddr_in);
      }
    } else {
      continue;
    }
    a.setPort(local.port());
    *out = a;
    return true;
  }
  return false;
}

void QuicEndpoint::refuse() {
  refused = false;
  // Only a dial gives up on it: an ICMP message is no proof against a
  // connection already established.
  std::vector<QConn*> dialing;
  for (auto& qc : conns)
    if (qc->state == State::kActive && !qc->handshake_done) dialing.push_back(qc.get());
  for (QConn* qc : dialing) {
    failConn(qc, Closed("transport: quic: connection refused"));
    removeConn(qc);
  }
}

void QuicEndpoint::watch(QConn* qc, ngtcp2_tstamp now) {
  if (server || probe_timeout == 0 || !qc->handshake_done) return;
  bool want = qc->awaited > 0 || !qc->opens.empty();
  if (want != qc->probing) {
    qc->probing = want;
    // A probe every third of the time-out, and often enough that the
    // negotiated idle time-out never ends a connection that is waited on.
    ngtcp2_duration every = 0;
    if (want) {
      every = probe_timeout / 3;
      uint64_t idle = uint64_t(client_idle.count());
      const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(qc->conn);
      if (rp && rp->max_idle_timeout && (idle == 0 || rp->max_idle_timeout < idle))
        idle = rp->max_idle_timeout;
      if (idle) every = std::min<ngtcp2_duration>(every, idle / 2);
      every = std::max<ngtcp2_duration>(every, NGTCP2_MILLISECONDS);
    }
    ngtcp2_conn_set_keep_alive_timeout(qc->conn, every);
  }
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(qc->conn, &cs);
  if (cs.bytes_in_flight == 0)
    qc->unacked_since = 0;
  else if (qc->unacked_since == 0)
    qc->unacked_since = now;
}

void QuicEndpoint::onPacket(uint8_t* data, size_t n, const SockAddr& from, const SockAddr& to,
                            ngtcp2_tstamp now, bool routed) {
  if (n == 0) return;
  if (!server) {
    if (!conns.empty()) {
      QConn* qc = conns.begin()->get();
      deliver(qc, data, n, qc->remote, to, now);
    }
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    sendVersionNegotiation(vc, from, to);
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto qc = it->second;  // deliver may remove it from the table
    deliver(qc.get(), data, n, from, to, now);
    return;
  }
  if (!(data[0] & 0x80)) {
    // Another loop's connection, reached over a new path: the kernel
    // picks a socket by address, not by connection.
    if (lp && !routed && vc.dcidlen == kScidLen) {
      size_t owner = LoopNamed(vc.dcid);
      if (owner != index && owner < peers.size()) {
        fwd.resize(peers.size());
        fwd[owner].push_back(Dgram{std::vector<uint8_t>(data, data + n), from, to});
        return;
      }
    }
    sendStatelessReset(vc, n, from, to);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto qc = acceptConn(hd, from, to, now);
  if (qc) deliver(qc.get(), data, n, from, to, now);
}

std::shared_ptr<QConn> QuicEndpoint::acceptConn(const ngtcp2_pkt_hd& hd, const SockAddr& from,
                                                const SockAddr& to, ngtcp2_tstamp now) {
  auto qc = std::make_shared<QConn>();
  qc->ep = this;
  qc->remote = from;
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  Random(scid.data, scid.datalen);
  NameLoop(this, scid.data);
  ngtcp2_callbacks cb;
  fillCallbacks(&cb, true);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillParams(&s, &p, true, now);
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, secret, sizeof secret, &scid) != 0)
    return nullptr;
  ngtcp2_path path{{const_cast<sockaddr*>(to.sa()), to.len},
                   {const_cast<sockaddr*>(from.sa()), from.len}, nullptr};
  if (ngtcp2_conn_server_new(&qc->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, qc.get()) != 0)
    return nullptr;
  if (!setupTls(qc.get(), true, nullptr)) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(qc->conn, uint64_t(st.keep_alive.count()));
  if (lp) qc->timer = std::make_unique<loop::Timer>(*lp, [this, c = qc.get()] { onConnTimer(c); });
  for (auto k : {CidKey(scid.data, scid.datalen), CidKey(hd.dcid.data, hd.dcid.datalen)}) {
    by_cid[k] = qc;
    qc->cids.push_back(k);
  }
  conns.insert(qc);
  return qc;
}

void QuicEndpoint::deliver(QConn* qc, uint8_t* data, size_t n, const SockAddr& from, const SockAddr& to,
                           ngtcp2_tstamp now) {
  if (qc->state == State::kClosing) {
    if (!qc->close_pkt.empty()) sendRaw(qc->close_pkt.data(), qc->close_pkt.size(), from, to);
    return;
  }
  if (qc->state == State::kDraining || !qc->conn) return;
  ngtcp2_path path{{const_cast<sockaddr*>(to.sa()), to.len},
                   {const_cast<sockaddr*>(from.sa()), from.len}, nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(qc->conn, &path, &pi, data, n, now);
  if (rv == 0) {
    qc->unacked_since = 0;  // the peer answers
    touch(qc);
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    qc->state = State::kDraining;
    qc->close_deadline = now + 3 * ngtcp2_conn_get_pto(qc->conn);
    failConn(qc, Closed("transport: connection closed by peer"));
    if (lp) touch(qc);  // its timer now counts down the draining period
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    failConn(qc, Closed(fmt::format("transport: quic: {}", ngtcp2_strerror(rv))));
    removeConn(qc);
    return;
  }
  ngtcp2_connection_close_error cc;
  std::string why;
  base::ErrKind kind = base::ErrKind::kClosed;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(qc->conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    why = fmt::format("transport: quic handshake: tls alert {}", alert);
    unsigned status = qc->tls ? gnutls_session_get_verify_cert_status(qc->tls) : 0;
    gnutls_datum_t out{};
    if (!server && status != 0 &&
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      why = fmt::format("transport: quic handshake: certificate: {}", reinterpret_cast<char*>(out.data));
      gnutls_free(out.data);
      kind = base::ErrKind::kUnverifiedPeer;
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    why = fmt::format("transport: quic: {}", ngtcp2_strerror(rv));
  }
  closeConn(qc, cc, base::Error(why, kind));
}

void QuicEndpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& from,
                                          const SockAddr& to) {
  uint8_t buf[256];
  uint32_t reserved;
  Random(reinterpret_cast<uint8_t*>(&reserved), sizeof reserved);
  reserved = (reserved & 0xf0f0f0f0u) | 0x0a0a0a0au;  // a greased version
  uint32_t sv[] = {reserved, NGTCP2_PROTO_VER_V1};
  uint8_t r;
  Random(&r, 1);
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, r, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, sv, 2);
  if (n > 0) sendRaw(buf, size_t(n), from, to);
}

void QuicEndpoint::sendStatelessReset(const ngtcp2_version_cid& vc, size_t n, const SockAddr& from,
                                      const SockAddr& to) {
  // Smaller than what triggered it, so two endpoints cannot loop.
  if (vc.dcidlen != kScidLen || n < 1 + 22) return;
  size_t len = std::min<size_t>(n - 1, 43);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret, sizeof secret, &cid) != 0) return;
  uint8_t rnd[64], buf[64];
  size_t rlen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  Random(rnd, rlen);
  ngtcp2_ssize w = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rnd, rlen);
  if (w > 0) sendRaw(buf, size_t(w), from, to);
}

void QuicEndpoint::process(QConn* qc) {
  for (auto& s : qc->pokes) {
    s->poked = false;
    if (s->credit) {
      ngtcp2_conn_extend_max_stream_offset(qc->conn, s->id, s->credit);
      ngtcp2_conn_extend_max_offset(qc->conn, s->credit);
      s->credit = 0;
    }
    if (s->stop_read && !s->read_stopped) {
      s->read_stopped = true;
      Settle(qc, s.get());
      ngtcp2_conn_shutdown_stream_read(qc->conn, s->id, 0);
    }
    if (s->abort && !s->aborted) {
      s->aborted = true;
      ngtcp2_conn_shutdown_stream(qc->conn, s->id, 0);
    }
  }
  qc->pokes.clear();
  while (!qc->opens.empty()) {
    OpenReq* r = qc->opens.front();
    int64_t id;
    int rv = r->uni ? ngtcp2_conn_open_uni_stream(qc->conn, &id, r->s.get())
                    : ngtcp2_conn_open_bidi_stream(qc->conn, &id, r->s.get());
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;  // the peer extends MAX_STREAMS later
    qc->opens.pop_front();
    if (rv != 0) {
      r->err = base::Error(fmt::format("transport: open stream: {}", ngtcp2_strerror(rv)));
    } else {
      r->s->id = id;
      qc->streams[id] = r->s;
      nstreams.fetch_add(1, std::memory_order_relaxed);
      if (!r->uni) {
        r->s->awaited = true;
        qc->awaited++;
      }
      if (r->s->end > 0 || r->s->fin_queued) SendableLocked(qc, r->s);
    }
    r->done = true;
    r->s->cv.notify_all();
  }
  if (qc->close_req) closeDone(qc);
}

void QuicEndpoint::writeConn(QConn* qc, ngtcp2_tstamp now) {
  ngtcp2_conn* conn = qc->conn;
  size_t maxpl = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), kTxSlot);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  size_t max_pkts = std::clamp<size_t>(quantum / maxpl, 1, kMaxTxPkts);
  size_t pkts = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto& cand = qc->sendable;
  size_t ci = 0;
  for (;;) {
    QStream* s = nullptr;
    ngtcp2_vec vec[16];
    size_t vn = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    while (ci < cand.size()) {
      QStream* c = cand[ci].get();
      bool data = !c->werr && c->id >= 0 && c->sent < c->end;
      bool fin = !c->werr && c->id >= 0 && c->fin_queued && !c->fin_sent;
      if (!data && !fin) {
        c->in_sendable = false;
        cand[ci] = std::move(cand.back());
        cand.pop_back();
        continue;
      }
      if (data && ngtcp2_conn_get_max_data_left(conn) == 0) {
        ci++;
        continue;
      }
      s = c;
      break;
    }
    if (s) {
      uint64_t off = s->sq_base;
      for (auto& b : s->sq) {
        if (vn == 16) break;
        uint64_t bend = off + b.len;
        if (bend > s->sent) {
          uint64_t from = std::max(off, s->sent);
          vec[vn++] = {b.p.get() + (from - off), size_t(bend - from)};
        }
        off = bend;
      }
      if (s->fin_queued && off >= s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    if (tx_n == kMaxTxPkts) flush();
    if (txFull()) {  // loop mode, the socket refuses more: the rest waits
      MarkDirtyLocked(qc);
      break;
    }
    uint8_t* dst = tx.data() + tx_n * kTxSlot;
    ngtcp2_pkt_info pi;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nw = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dst, maxpl, &ndatalen, flags,
                                                s ? s->id : -1, vec, vn, now);
    if (s && ndatalen >= 0) {
      s->sent += uint64_t(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end && !s->fin_sent) {
        s->fin_sent = true;
        s->fin_with_data = ndatalen > 0;
      }
    }
    if (nw < 0) {
      if (nw == NGTCP2_ERR_WRITE_MORE) continue;
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        ci++;
        continue;
      }
      if (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s && !s->werr) {
          s->werr = Closed("transport: stream closed");
          s->notifyLocked();
        }
        continue;
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, int(nw), nullptr, 0);
      closeConn(qc, cc, Closed(fmt::format("transport: quic: {}", ngtcp2_strerror(int(nw)))));
      return;
    }
    if (nw == 0) break;
    queuePacket(dst, size_t(nw), &ps.path.remote, &ps.path.local);
    if (++pkts >= max_pkts) break;
  }
  // Before the first RTT sample ngtcp2 paces at cwnd / initial RTT (333 ms):
  // the padded Initial alone would hold the next flight back by ~25 ms,
  // which is the first exchange on every new connection. Pace only once
  // the path has been measured; what was sent before counts then.
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  if (cs.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, now);
}

void QuicEndpoint::closeConn(QConn* qc, const ngtcp2_connection_close_error& cc, const base::Error& why) {
  if (qc->state != State::kActive || !qc->conn) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  uint8_t buf[kTxSlot];
  ngtcp2_tstamp now = Now();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(qc->conn, &ps.path, &pi, buf, sizeof buf, &cc, now);
  if (n > 0) {
    qc->close_pkt.assign(buf, buf + n);
    queuePacket(buf, size_t(n), &ps.path.remote, &ps.path.local);
  }
  qc->state = State::kClosing;
  qc->close_deadline = now + 3 * ngtcp2_conn_get_pto(qc->conn);
  failConn(qc, why);
  if (lp) touch(qc);  // its timer now counts down the closing period
}

void QuicEndpoint::failConn(QConn* qc, const base::Error& e) {
  qc->dead = true;
  if (!qc->fail) qc->fail = e;
  for (auto& [id, s] : qc->streams) s->failLocked(e);
  for (OpenReq* r : qc->opens) {
    r->err = e;
    r->done = true;
    r->s->cv.notify_all();
  }
  qc->opens.clear();
  hs_cv.notify_all();
}

void QuicEndpoint::removeConn(QConn* qc) {
  auto self = qc->shared_from_this();
  for (auto& k : qc->cids) by_cid.erase(k);
  qc->cids.clear();
  conns.erase(self);
  qc->dead = true;
  qc->sendable.clear();
  qc->pokes.clear();
  for (auto& [id, s] : qc->streams) s->failLocked(Closed("transport: connection closed"));
  nstreams.fetch_sub(qc->streams.size(), std::memory_order_relaxed);
  qc->streams.clear();
  qc->timer.reset();
  if (qc->conn) {
    ngtcp2_conn_del(qc->conn);
    qc->conn = nullptr;
  }
  if (qc->tls) {
    gnutls_deinit(qc->tls);
    qc->tls = nullptr;
  }
  hs_cv.notify_all();
}

void QuicEndpoint::queuePacket(const uint8_t* p, size_t n, const ngtcp2_addr* to,
                               const ngtcp2_addr* from) {
  if (tx_n == kMaxTxPkts) flush();
  if (txFull()) return;  // loop mode, the socket refuses more: lost, as on the way
  uint8_t* dst = tx.data() + tx_n * kTxSlot;
  if (dst != p) std::memcpy(dst, p, n);
  tx_iov[tx_n] = {dst, n};
  auto& m = tx_msg[tx_n].msg_hdr;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = &tx_iov[tx_n];
  m.msg_iovlen = 1;
  if (server && to && to->addrlen) {
    std::memcpy(&tx_addr[tx_n], to->addr, to->addrlen);
    m.msg_name = &tx_addr[tx_n];
    m.msg_namelen = to->addrlen;
  }
  if (pktinfo && from && from->addrlen) setSource(m, tx_ctl[tx_n].b, *from->addr);
  tx_n++;
}

// Replies leave from the address the peer wrote to: a wildcard socket
// would otherwise pick one by route, which the peer may not know.
void QuicEndpoint::setSource(msghdr& m, uint8_t* ctl, const sockaddr& from) {
  std::memset(ctl, 0, kCtlLen);
  m.msg_control = ctl;
  m.msg_controllen = kCtlLen;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (from.sa_family == AF_INET6) {
    auto& a6 = reinterpret_cast<const sockaddr_in6&>(from);
    if (IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr)) {
      m.msg_control = nullptr;
      m.msg_controllen = 0;
      return;
    }
    in6_pktinfo pi{};
    pi.ipi6_addr = a6.sin6_addr;
    if (IN6_IS_ADDR_LINKLOCAL(&a6.sin6_addr)) pi.ipi6_ifindex = a6.sin6_scope_id;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    m.msg_controllen = CMSG_SPACE(sizeof pi);
  } else {
    auto& a4 = reinterpret_cast<const sockaddr_in&>(from);
    if (a4.sin_addr.s_addr == htonl(INADDR_ANY)) {
      m.msg_control = nullptr;
      m.msg_controllen = 0;
      return;
    }
    in_pktinfo pi{};
    pi.ipi_spec_dst = a4.sin_addr;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    m.msg_controllen = CMSG_SPACE(sizeof pi);
  }
}

void QuicEndpoint::flush() {
  if (lp) return flushLoop();
  size_t done = 0;
  int spins = 0;
  while (done < tx_n) {
    int n = sendmmsg(udp.get(), tx_msg.data() + done, unsigned(tx_n - done), 0);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && spins++ < 20) {
      pollfd pfd{udp.get(), POLLOUT, 0};
      ::poll(&pfd, 1, 5);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED && !server) refused = true;
    auto& m = tx_msg[done].msg_hdr;
    if (errno == EINVAL && m.msg_control) {
      // A source address the kernel will not use (gone meanwhile): let it
      // pick one.
      m.msg_control = nullptr;
      m.msg_controllen = 0;
      continue;
    }
    done++;  // e.g. an ICMP error reported on this datagram: drop it
  }
  tx_n = 0;
}

// Loop mode: what the socket refuses waits, in order, for writability;
// the round writes no more meanwhile.
void QuicEndpoint::flushLoop() {
  if (tx_blocked) return;
  size_t done = 0;
  while (done < tx_n) {
    int n = sendmmsg(udp.get(), tx_msg.data() + done, unsigned(tx_n - done), 0);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      tx_blocked = true;
      break;
    }
    auto& m = tx_msg[done].msg_hdr;
    if (errno == EINVAL && m.msg_control) {
      m.msg_control = nullptr;
      m.msg_controllen = 0;
      continue;
    }
    done++;  // ENOBUFS, an ICMP error on this datagram: lost on the way
  }
  for (size_t i = done, j = 0; i < tx_n; i++, j++) {
    uint8_t* dst = tx.data() + j * kTxSlot;
    std::memcpy(dst, tx_iov[i].iov_base, tx_iov[i].iov_len);
    tx_iov[j] = {dst, tx_iov[i].iov_len};
    tx_addr[j] = tx_addr[i];
    tx_ctl[j] = tx_ctl[i];
    msghdr m = tx_msg[i].msg_hdr;
    m.msg_iov = &tx_iov[j];
    if (m.msg_name) m.msg_name = &tx_addr[j];
    if (m.msg_control) m.msg_control = tx_ctl[j].b;
    tx_msg[j].msg_hdr = m;
  }
  tx_n -= done;
  if (tx_blocked && poll) poll->Want(UV_READABLE | UV_WRITABLE);
}

void QuicEndpoint::sendRaw(const uint8_t* p, size_t n, const SockAddr& to, const SockAddr& from) {
  ngtcp2_addr a{const_cast<sockaddr*>(to.sa()), to.len};
  ngtcp2_addr f{const_cast<sockaddr*>(from.sa()), from.len};
  queuePacket(p, n, &a, &f);
}

namespace {

base::Result<Fd> MakeEpoll(const Fd& udp, Fd* evfd) {
  Fd ep(epoll_create1(EPOLL_CLOEXEC));
  Fd ev(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!ep || !ev) return base::Fail("epoll: " + ErrnoText(errno));
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = udp.get();
  epoll_ctl(ep.get(), EPOLL_CTL_ADD, udp.get(), &e);
  e.data.fd = ev.get();
  epoll_ctl(ep.get(), EPOLL_CTL_ADD, ev.get(), &e);
  *evfd = std::move(ev);
  return ep;
}

void SetBuffers(int fd) {
  int sz = kSockBuf;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
}

// Gives the endpoint its UDP socket, with the epoll set and wake-up fd
// that its loop waits on.
base::Status AttachSocket(QuicEndpoint& ep, Fd udp) {
  ep.local.len = sizeof ep.local.ss;
  getsockname(udp.get(), ep.local.sa(), &ep.local.len);
  SetBuffers(udp.get());
  auto epfd = MakeEpoll(udp, &ep.evfd);
  if (!epfd) return std::unexpected(epfd.error());
  ep.epfd = std::move(*epfd);
  ep.udp = std::move(udp);
  return {};
}

// A conversation on one stream, server or client side.
class QuicConn final : public ConnImpl, private base::Reader {
 public:
  QuicConn(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QConn> qc, std::shared_ptr<QStream> s)
      : ConnImpl("quic"), ep_(std::move(ep)), qc_(std::move(qc)), s_(std::move(s)) {}

  ~QuicConn() override {
    std::lock_guard lk(ep_->mu);
    if (qc_->dead) return;
    if (!s_->fin_queued) s_->fin_queued = true;
    // Nobody reads any more. The server ends only its own side: stopping
    // the client's would read as an abort after a complete answer. A
    // client that walks away stops the server's sending.
    if (ep_->server)
      s_->discard = true;
    else if (!s_->fin && !s_->rerr)
      s_->stop_read = true;
    s_->credit += s_->rq_bytes;
    s_->rq.clear();
    s_->rq_off = 0;
    s_->rq_bytes = 0;
    ep_->SendableLocked(qc_.get(), s_);
    ep_->PokeLocked(qc_.get(), s_);
    ep_->Wake();
  }

  bool Gone() const override { return qc_->dead; }

  size_t PendingSendBytes() const override {
    std::lock_guard lk(ep_->mu);
    return size_t(s_->end - s_->acked);
  }

 protected:
  base::Result<base::Bytes> recv() override { return readFrame(*this); }

  base::Status send(std::span<const uint8_t> p) override {
    std::unique_lock lk(ep_->mu);
    QStream* s = s_.get();
    size_t off = 0;
    bool queued_any = false;
    while (off < p.size()) {
      if (s->werr) return base::Fail(*s->werr);
      if (s->fin_queued) return base::Fail("transport: send on closed stream", base::ErrKind::kClosed);
      uint64_t q = s->end - s->acked;
      if (q >= s->high_water) {
        if (queued_any) ep_->SendableLocked(qc_.get(), s_);
        ep_->Wake();
        s->write_waiting = true;
        s->cv.wait(lk);
        s->write_waiting = false;
        continue;
      }
      size_t n = std::min<size_t>(p.size() - off, s->high_water - q);
      Buf* tail = s->sq.empty() ? nullptr : &s->sq.back();
      if (tail && tail->cap - tail->len >= n) {
        std::memcpy(tail->p.get() + tail->len, p.data() + off, n);
        tail->len += n;
      } else if (n <= kSmallCopy) {
        Buf b = Buf::Make(kChunk);
        std::memcpy(b.p.get(), p.data() + off, n);
        b.len = n;
        s->sq.push_back(std::move(b));
      } else {
        // Large pieces are copied without holding up the loop.
        lk.unlock();
        Buf b = Buf::Make(n);
        std::memcpy(b.p.get(), p.data() + off, n);
        b.len = n;
        lk.lock();
        if (s->werr) return base::Fail(*s->werr);
        s->sq.push_back(std::move(b));
      }
      s->end += n;
      off += n;
      queued_any = true;
      ep_->SendableLocked(qc_.get(), s_);
    }
    lk.unlock();
    ep_->Wake();
    return {};
  }

  base::Status closeFn() override {
    std::lock_guard lk(ep_->mu);
    if (s_->fin_queued || qc_->dead) return {};
    s_->fin_queued = true;
    ep_->SendableLocked(qc_.get(), s_);
    ep_->Wake();
    return {};
  }

 private:
  base::IoResult Read(std::span<uint8_t> p) override {
    std::unique_lock lk(ep_->mu);
    QStream* s = s_.get();
    for (;;) {
      if (s->rq_bytes > 0) {
        size_t got = 0;
        while (got < p.size() && s->rq_bytes > 0) {
          Buf& b = s->rq.front();
          size_t k = std::min(p.size() - got, b.len - s->rq_off);
          std::memcpy(p.data() + got, b.p.get() + s->rq_off, k);
          got += k;
          s->rq_off += k;
          s->rq_bytes -= k;
          if (s->rq_off == b.len) {
            s->rq.pop_front();
            s->rq_off = 0;
          }
        }
        s->credit += got;
        if (s->credit >= kCreditBatch && !qc_->dead) {
          ep_->PokeLocked(qc_.get(), s_);
          ep_->Wake();
        }
        return {got, {}};
      }
      if (s->rerr) return {0, *s->rerr};
      if (s->fin) return {0, base::Eof()};
      if (p.empty()) return {0, {}};
      if (s->credit > 0 && !qc_->dead) {
        ep_->PokeLocked(qc_.get(), s_);
        ep_->Wake();
      }
      s->target = p.data();
      s->target_len = p.size();
      s->target_got = 0;
      s->read_waiting = true;
      s->cv.wait(lk, [&] { return s->target_got > 0 || s->rq_bytes > 0 || s->fin || s->rerr; });
      s->read_waiting = false;
      s->target = nullptr;
      size_t got = s->target_got;
      s->target_got = 0;
      if (got > 0) return {got, {}};
    }
  }

  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QConn> qc_;
  std::shared_ptr<QStream> s_;
};

// The server's side of one stream in loop mode, used on its loop only, as
// its endpoint and connection are: nothing here locks. What the endpoint
// changes reaches Run through the link, after the endpoint's round.
class QuicLoopStream final : public Stream {
 public:
  QuicLoopStream(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QConn> qc, std::shared_ptr<QStream> s)
      : ep_(std::move(ep)), qc_(std::move(qc)), s_(std::move(s)), link_(s_->link) {}

  ~QuicLoopStream() override {
    if (dead_) *dead_ = true;
    if (started_) link_->owner = nullptr;
    s_->link.reset();
    if (qc_->dead) return;
    // As a blocking conversation that goes: our side ends, and what the
    // peer still sends is credited and dropped.
    s_->fin_queued = true;
    s_->discard = true;
    s_->loop_reading = false;
    releaseLocked();
    ep_->SendableLocked(qc_.get(), s_);
    ep_->PokeLocked(qc_.get(), s_);
    ep_->Wake();
  }

  const Kind& kind() const override {
    static const Kind k = "quic";
    return k;
  }

  void Start(Events* ev) override {
    if (started_) return;
    started_ = true;
    ev_ = ev;
    link_->owner = this;
    link_->Notify();  // what arrived before, or a failure
  }

  void SetReading(bool on) override {
    if (reading_ == on) return;
    reading_ = on;
    if (!finished_ && !closing_) s_->loop_reading = on;
    if (on && started_) link_->Notify();  // bytes taken already wait in pend_
  }

  bool Send(std::span<const std::span<const uint8_t>> parts) override {
    if (closing_ || finished_) return false;
    size_t total = 0;
    for (auto& p : parts) total += p.size();
    Buf big;
    if (total > kSmallCopy) {
      big = Buf::Make(total);
      append(big, parts);
    }
    QStream* s = s_.get();
    if (s->werr || qc_->dead) return false;  // the endpoint has told Run
    if (total > 0) {
      if (big.p) {
        s->sq.push_back(std::move(big));
      } else {
        if (s->sq.empty() || s->sq.back().cap - s->sq.back().len < total) s->sq.push_back(Buf::Make(kChunk));
        append(s->sq.back(), parts);
      }
      s->end += total;
      ep_->SendableLocked(qc_.get(), s_);
    }
    bool ok = s->end - s->acked < s->high_water;
    if (!ok) {
      s->write_waiting = true;
      want_writable_ = true;
    }
    if (total > 0) ep_->Wake();
    return ok;
  }

  size_t Queued() const override {
    return size_t(s_->end - s_->acked);
  }

  void Close() override {
    if (closing_ || finished_) return;
    closing_ = true;
    dropInput();
    s_->discard = true;
    s_->loop_reading = false;
    releaseLocked();
    if (!qc_->dead) {
      s_->fin_queued = true;
      ep_->SendableLocked(qc_.get(), s_);
      ep_->PokeLocked(qc_.get(), s_);
    }
    ep_->Wake();
    if (started_) link_->Notify();  // it may have ended already
  }

  // The link's task: delivers what changed since the last run.
  void Run() {
    if (!started_ || finished_) return;
    bool fin = false, close_done = false, wake = false;
    base::OptError rerr, werr;
    {
      QStream* s = s_.get();
      if (reading_ && !closing_ && !ended_ && s->rq_bytes > 0) {
        // Taken whole: the credit goes back at once, the frames are cut
        // out here.
        size_t off = s->rq_off;
        for (auto& b : s->rq) {
          pend_.push_back({std::move(b), off});
          off = 0;
        }
        s->rq.clear();
        s->rq_off = 0;
        s->credit += s->rq_bytes;
        s->rq_bytes = 0;
        if (!qc_->dead) {
          ep_->PokeLocked(qc_.get(), s_);
          wake = true;
        }
      }
      fin = s->fin && s->rq_bytes == 0;
      rerr = s->rerr;
      werr = s->werr;
      close_done = closing_ && s->fin_sent && s->acked == s->end && (s->fin_acked || s->gone);
    }
    if (wake) ep_->Wake();
    if (!deliver()) return;
    if (close_done) return finish({});
    if (werr) return finish(base::Fail(*werr));
    if (reading_ && !closing_ && !ended_ && pend_.empty() && (fin || rerr)) {
      ended_ = true;
      base::Error why = !fin ? *rerr : in_frame_ || hdr_got_ > 0 ? base::UnexpectedEof() : base::Eof();
      dropInput();
      if (!callOut([&] { ev_->OnEnd(why); }) || finished_) return;
    }
    if (want_writable_ && !closing_) {
      if (s_->end - s_->acked > s_->high_water / 4) return;
      s_->write_waiting = false;
      want_writable_ = false;
      callOut([&] { ev_->OnWritable(); });
    }
  }

 private:
  struct Piece {
    Buf b;
    size_t off = 0;
  };

  static void append(Buf& b, std::span<const std::span<const uint8_t>> parts) {
    for (auto& p : parts) {
      if (p.empty()) continue;
      std::memcpy(b.p.get() + b.len, p.data(), p.size());
      b.len += p.size();
    }
  }

  // Unread bytes count as read: the peer gets their credit.
  void releaseLocked() {
    QStream* s = s_.get();
    s->credit += s->rq_bytes;
    s->rq.clear();
    s->rq_off = 0;
    s->rq_bytes = 0;
  }

  // Runs fn, which calls out to the owner; false when the owner destroyed
  // the stream inside, in which case nothing of it may be touched.
  template <class F>
  bool callOut(F&& fn) {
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

  // Cuts whole frames out of pend_ and hands them over while reading is
  // on. False when the stream ended or is gone.
  bool deliver() {
    while (reading_ && !closing_ && !ended_ && !finished_ && !pend_.empty()) {
      Piece& pc = pend_.front();
      if (pc.off == pc.b.len) {
        pend_.pop_front();
        continue;
      }
      const uint8_t* src = pc.b.p.get() + pc.off;
      size_t have = pc.b.len - pc.off;
      if (!in_frame_) {
        size_t k = std::min(4 - hdr_got_, have);
        std::memcpy(hdr_ + hdr_got_, src, k);
        hdr_got_ += k;
        pc.off += k;
        if (hdr_got_ < 4) continue;
        hdr_got_ = 0;
        uint32_t len = base::GetU32(hdr_);
        if (len > kMaxFrame) {
          abort(len);
          return false;
        }
        if (len == 0) {
          if (!callOut([&] { ev_->OnFrame(base::Bytes()); })) return false;
          continue;
        }
        in_frame_ = true;
        frame_len_ = len;
        frame_got_ = 0;
        continue;
      }
      growFrame();
      size_t k = std::min(frame_cap_ - frame_got_, have);
      std::memcpy(frame_.get() + frame_got_, src, k);
      frame_got_ += k;
      pc.off += k;
      if (frame_got_ < frame_len_) continue;
      std::shared_ptr<uint8_t[]> own(std::move(frame_));
      base::Bytes payload = base::Bytes::View(own, own.get(), frame_len_);
      in_frame_ = false;
      frame_cap_ = frame_len_ = frame_got_ = 0;
      if (!callOut([&] { ev_->OnFrame(std::move(payload)); })) return false;
    }
    return !finished_;
  }

  // Room for the next bytes of the frame: the buffer grows with what
  // arrives (doubling, from 16 KiB), never to the announced size at once.
  void growFrame() {
    if (frame_got_ < frame_cap_) return;
    size_t cap = std::min<size_t>(frame_len_, std::max(kFirstFrameAlloc, 2 * frame_cap_));
    auto p = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (frame_got_ > 0) std::memcpy(p.get(), frame_.get(), frame_got_);
    frame_ = std::move(p);
    frame_cap_ = cap;
  }

  void dropInput() {
    pend_.clear();
    frame_.reset();
    in_frame_ = false;
    hdr_got_ = frame_cap_ = frame_len_ = frame_got_ = 0;
  }

  // A frame over the limit: both directions are reset.
  void abort(uint32_t len) {
    closing_ = true;
    if (!s_->werr) s_->werr = Closed("transport: stream closed");  // nothing more goes out
    if (!qc_->dead) {
      s_->abort = true;
      ep_->PokeLocked(qc_.get(), s_);
    }
    ep_->Wake();
    finish(base::Fail(fmt::format("transport: frame too large: {}", len)));
  }

  // OnClosed, once. What the peer sends from now on is credited and
  // dropped.
  void finish(base::Status how) {
    finished_ = true;
    dropInput();
    s_->discard = true;
    s_->loop_reading = false;
    releaseLocked();
    if (!qc_->dead && s_->credit > 0) {
      ep_->PokeLocked(qc_.get(), s_);
      ep_->Wake();
    }
    Events* ev = std::exchange(ev_, nullptr);
    callOut([&] { ev->OnClosed(std::move(how)); });
  }

  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QConn> qc_;
  std::shared_ptr<QStream> s_;
  std::shared_ptr<LoopLink> link_;

  Events* ev_ = nullptr;
  bool started_ = false, reading_ = true, closing_ = false, ended_ = false, finished_ = false;
  bool want_writable_ = false;  // Send said false: OnWritable at the low-water mark
  bool* dead_ = nullptr;        // set while calling out; the destructor marks it

  // Receiving: bytes taken from the endpoint, then the prefix and payload.
  std::deque<Piece> pend_;
  uint8_t hdr_[4] = {};
  size_t hdr_got_ = 0;
  bool in_frame_ = false;
  std::unique_ptr<uint8_t[]> frame_;
  size_t frame_cap_ = 0, frame_len_ = 0, frame_got_ = 0;
};

void LoopLink::Notify() {
  if (posted) return;
  posted = true;
  ep->linkSoon(shared_from_this());
}

}  // namespace

// ---- loop mode: one endpoint per loop ----

bool QuicEndpoint::startOnLoop() {
  soon = std::make_unique<loop::Timer>(*lp, [this] { onSoon(); });
  poll = std::make_unique<UdpPoll>();
  if (!poll->Init(*lp, udp.get(), [this](int status, int events) { onPoll(status, events); })) return false;
  poll->Want(UV_READABLE);
  return true;
}

// Every connection ends with code 0 "done"; the streams hear of it later,
// on this loop, from the links.
void QuicEndpoint::stopOnLoop() {
  if (stopped) return;
  stopped = true;
  std::vector<QConn*> all;
  for (auto& qc : conns) all.push_back(qc.get());
  for (QConn* qc : all) {
    if (qc->state == State::kActive) closeDone(qc);
    failConn(qc, Closed("transport: connection closed"));
  }
  tx_blocked = false;
  flush();
  auto keep = conns;
  for (QConn* qc : all) removeConn(qc);
  touched.clear();
  for (auto& qc : dirty) qc->in_dirty = false;
  dirty.clear();
  handovers.clear();
  fwd.clear();
  if (poll) poll->Close();
  udp.reset();
}

void QuicEndpoint::stopGroup() {
  std::vector<std::shared_ptr<QuicEndpoint>> g;
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    stopped = true;
    g.swap(group);
  }
  std::latch done(ptrdiff_t(g.size()));
  for (auto& e : g)
    if (!e->lp->Post([e, &done] {
          e->stopOnLoop();
          done.count_down();
        }))
      done.count_down();
  done.wait();
  // Let go of them on their loops: their timers live there.
  for (auto& e : g) {
    loop::Loop* l = e->lp;
    l->Post([e = std::move(e)] {});
  }
}

void QuicEndpoint::onPoll(int status, int events) {
  auto self = shared_from_this();
  if (stopped) return;
  if (status < 0) {
    // An error pending on the socket (libuv stopped the handle): reading
    // takes it, and the datagrams behind it.
    poll->Stopped();
    poll->Want(tx_blocked ? UV_READABLE | UV_WRITABLE : UV_READABLE);
    events = UV_READABLE;
  }
  if (events & UV_WRITABLE) {
    tx_blocked = false;
    flush();
    if (!tx_blocked) poll->Want(UV_READABLE);
  }
  beginRound();
  if (events & UV_READABLE) readPackets();
  endRound();
}

void QuicEndpoint::onSoon() {
  auto self = shared_from_this();
  soon_armed = false;
  if (stopped) {
    drainLinks();
    return;
  }
  beginRound();
  endRound();
}

void QuicEndpoint::onConnTimer(QConn* qc) {
  auto self = shared_from_this();
  auto keep = qc->shared_from_this();
  if (stopped || !qc->timer) return;
  beginRound();
  ngtcp2_tstamp now = Now();
  bool due = qc->state != State::kActive
                 ? now >= qc->close_deadline
                 : ngtcp2_conn_get_expiry(qc->conn) <= now || probeDeadline(qc) <= now;
  if (due)
    expire(qc, now);
  else
    touch(qc);  // early by the loop's clock: armed again
  endRound();
}

void QuicEndpoint::onForwarded(std::vector<Dgram> ds) {
  auto self = shared_from_this();
  if (stopped) return;
  beginRound();
  ngtcp2_tstamp now = Now();
  for (auto& d : ds) onPacket(d.data.data(), d.data.size(), d.from, d.to, now, true);
  endRound();
}

// The rest of a round: what the streams changed, then every connection the
// round touched writes and is armed again; streams opened meanwhile go to
// their owner, and the streams' events follow.
void QuicEndpoint::endRound() {
  if (!tx_blocked) {
    std::vector<std::shared_ptr<QConn>> d;
    d.swap(dirty);
    for (auto& qc : d) {
      qc->in_dirty = false;
      touch(qc.get());
    }
  }
  for (size_t i = 0; i < touched.size(); i++) {  // process may touch more
    QConn* qc = touched[i].get();
    if (qc->state == State::kActive && qc->conn) process(qc);
  }
  uv_update_time(lp->Uv());
  ngtcp2_tstamp now = Now();
  for (size_t i = 0; i < touched.size(); i++) {
    QConn* qc = touched[i].get();
    if (qc->state == State::kActive && qc->conn) {
      if (tx_blocked)
        MarkDirtyLocked(qc);
      else
        writeConn(qc, now);
    }
    armConn(qc, now);
  }
  touched.clear();
  flush();
  passOn();
  auto hand = std::move(handovers);
  handovers.clear();
  for (auto& [l, s] : hand) st.on_stream(*l, std::move(s));
  drainLinks();
}

void QuicEndpoint::drainLinks() {
  auto ls = std::move(links);
  links.clear();
  for (auto& l : ls) {
    l->posted = false;
    if (l->owner) l->owner->Run();
  }
}

void QuicEndpoint::armConn(QConn* qc, ngtcp2_tstamp now) {
  if (!qc->timer || !qc->conn) return;
  ngtcp2_tstamp e = qc->state == State::kActive
                        ? std::min(ngtcp2_conn_get_expiry(qc->conn), probeDeadline(qc))
                        : qc->close_deadline;
  if (e == UINT64_MAX) {
    qc->timer->Stop();
    return;
  }
  uint64_t ms = e > now ? (e - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS : 0;
  qc->timer->Start(std::chrono::milliseconds(ms));
}

void QuicEndpoint::passOn() {
  for (size_t i = 0; i < fwd.size(); i++) {
    if (fwd[i].empty()) continue;
    auto ds = std::move(fwd[i]);
    fwd[i].clear();
    st.loops->At(i).Post([w = peers[i], ds = std::move(ds)]() mutable {
      if (auto p = w.lock()) p->onForwarded(std::move(ds));
    });
  }
}

namespace {
void HandOver(QConn* qc, std::shared_ptr<QStream> s) {
  QuicEndpoint* ep = qc->ep;
  if (ep->lp) {
    s->link = std::make_shared<LoopLink>(ep);
    s->loop_reading = true;
    auto ls = std::make_unique<QuicLoopStream>(ep->shared_from_this(), qc->shared_from_this(), std::move(s));
    ep->handovers.emplace_back(ep->lp, std::move(ls));  // once the round is over
    return;
  }
  ep->q->Put("quic", std::make_unique<QuicConn>(ep->shared_from_this(), qc->shared_from_this(), std::move(s)));
}
}  // namespace

namespace {

base::Status SetPktinfo(int fd, const SockAddr& addr) {
  int one = 1;
  int rv = addr.ss.ss_family == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one)
                                         : setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  if (rv != 0) return base::Fail("setsockopt pktinfo: " + ErrnoText(errno));
  return {};
}

// Loop mode: one socket per loop, all in the port's SO_REUSEPORT group.
// A plain bind first fails as it would without the group when anything
// holds the port already (another server of ours would otherwise quietly
// take a share of the datagrams); with port 0 it picks the number.
base::Result<std::vector<Fd>> ReusePortSockets(const SockAddr& addr, bool dual, size_t n, SockAddr* bound) {
  SockAddr a = addr;
  {
    auto probe = ListenSocket(addr, dual, SOCK_DGRAM);
    if (!probe) return std::unexpected(probe.error());
    if (::bind(probe->get(), addr.sa(), addr.len) != 0)
      return base::Fail(fmt::format("bind udp port {}: {}", addr.port(), ErrnoText(errno)));
    SockAddr got;
    got.len = sizeof got.ss;
    if (getsockname(probe->get(), got.sa(), &got.len) != 0) return base::Fail("getsockname: " + ErrnoText(errno));
    a.setPort(got.port());
  }
  std::vector<Fd> fds;
  for (size_t i = 0; i < n; i++) {
    auto sock = ListenSocket(a, dual, SOCK_DGRAM | SOCK_NONBLOCK);
    if (!sock) return std::unexpected(sock.error());
    Fd fd = std::move(*sock);
    if (IsWildcard(addr))
      if (auto st = SetPktinfo(fd.get(), addr); !st) return std::unexpected(st.error());
    int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      return base::Fail("setsockopt so_reuseport: " + ErrnoText(errno));
    if (::bind(fd.get(), a.sa(), a.len) != 0)
      return base::Fail(fmt::format("bind udp port {}: {}", a.port(), ErrnoText(errno)));
    fds.push_back(std::move(fd));
  }
  *bound = a;
  return fds;
}

base::Result<std::shared_ptr<QuicEndpoint>> ListenQUICLoops(const SockAddr& addr, bool dual,
                                                            std::shared_ptr<TlsConfig> tls,
                                                            const QuicServerSettings& st) {
  loop::Group& g = *st.loops;
  // With port 0 another program may take the number between the probe and
  // the group's binds: try a few.
  base::Result<std::vector<Fd>> fds = base::Fail("no sockets");
  SockAddr bound;
  for (int i = 0; i < (addr.port() == 0 ? 8 : 1); i++) {
    fds = ReusePortSockets(addr, dual, g.Size(), &bound);
    if (fds) break;
  }
  if (!fds) return std::unexpected(fds.error());
  auto front = std::make_shared<QuicEndpoint>();
  front->server = true;
  front->st = st;
  Random(front->secret, sizeof front->secret);
  std::vector<std::weak_ptr<QuicEndpoint>> peers;
  for (size_t i = 0; i < g.Size(); i++) {
    auto ep = std::make_shared<QuicEndpoint>();
    ep->server = true;
    ep->pktinfo = IsWildcard(addr);
    ep->tls = tls;
    ep->st = st;
    std::memcpy(ep->secret, front->secret, sizeof ep->secret);  // any loop may answer for any CID
    ep->lp = &g.At(i);
    ep->index = uint16_t(i);
    ep->udp = std::move((*fds)[i]);
    ep->local.len = sizeof ep->local.ss;
    getsockname(ep->udp.get(), ep->local.sa(), &ep->local.len);
    SetBuffers(ep->udp.get());
    front->group.push_back(ep);
    peers.push_back(ep);
  }
  front->local = front->group[0]->local;
  for (auto& ep : front->group) ep->peers = peers;
  std::latch made(ptrdiff_t(g.Size()));
  std::atomic<bool> failed{false};
  for (auto& ep : front->group)
    if (!ep->lp->Post([ep, &made, &failed] {
          if (!ep->startOnLoop()) failed = true;
          made.count_down();
        })) {
      failed = true;
      made.count_down();
    }
  made.wait();
  if (failed) {
    front->Stop();
    return base::Fail("a loop cannot poll its udp socket");
  }
  return front;
}

}  // namespace

base::Result<std::shared_ptr<QuicEndpoint>> ListenQUIC(const SockAddr& addr, bool dual,
                                                       std::shared_ptr<TlsConfig> tls,
                                                       std::shared_ptr<AcceptQueue> q,
                                                       const QuicServerSettings& st) {
  if (st.loops) return ListenQUICLoops(addr, dual, std::move(tls), st);
  auto sock = ListenSocket(addr, dual, SOCK_DGRAM | SOCK_NONBLOCK);
  if (!sock) return std::unexpected(sock.error());
  Fd udp = std::move(*sock);
  bool pktinfo = IsWildcard(addr);
  if (pktinfo) {
    int one = 1;
    int rv = addr.ss.ss_family == AF_INET6
                 ? setsockopt(udp.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one)
                 : setsockopt(udp.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    if (rv != 0) return base::Fail("setsockopt pktinfo: " + ErrnoText(errno));
  }
  if (::bind(udp.get(), addr.sa(), addr.len) != 0)
    return base::Fail(fmt::format("bind udp port {}: {}", addr.port(), ErrnoText(errno)));
  auto ep = std::make_shared<QuicEndpoint>();
  if (auto st = AttachSocket(*ep, std::move(udp)); !st) return std::unexpected(st.error());
  ep->server = true;
  ep->pktinfo = pktinfo;
  ep->tls = std::move(tls);
  ep->q = std::move(q);
  ep->st = st;
  Random(ep->secret, sizeof ep->secret);
  ep->Start();
  return ep;
}

uint16_t EndpointPort(const QuicEndpoint& e) { return e.local.port(); }

size_t EndpointStreams(QuicEndpoint& e) {
  std::lock_guard lk(e.mu);
  size_t n = 0;
  for (auto& g : e.group) n += g->nstreams.load(std::memory_order_relaxed);
  for (auto& qc : e.conns) n += qc->streams.size();
  return n;
}

void StopQUIC(QuicEndpoint& e) { e.Stop(); }

// ---- client ----

namespace {

class QuicClientImpl final : public QuicClient {
 public:
  std::shared_ptr<QuicEndpoint> ep;
  std::shared_ptr<QConn> qc;

  ~QuicClientImpl() override { Close(); }

  base::Result<std::unique_ptr<Conn>> OpenStream() override {
    auto s = open(false);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<Conn>(std::make_unique<QuicConn>(ep, qc, std::move(*s)));
  }

  base::Status SendUniStream(std::span<const uint8_t> data) override {
    auto s = open(true);
    if (!s) return std::unexpected(s.error());
    std::lock_guard lk(ep->mu);
    QStream* st = s->get();
    if (st->werr) return base::Fail(*st->werr);
    Buf b = Buf::Make(std::max<size_t>(data.size(), 1));
    if (!data.empty()) std::memcpy(b.p.get(), data.data(), data.size());
    b.len = data.size();
    st->sq_base = 0;
    st->sq.push_back(std::move(b));
    st->end = data.size();
    st->fin_queued = true;
    ep->SendableLocked(qc.get(), *s);
    ep->Wake();
    return {};
  }

  void Close() override {
    if (!ep) return;
    {
      std::lock_guard lk(ep->mu);
      if (!qc->dead) {
        qc->close_req = true;
        ep->MarkDirtyLocked(qc.get());
      }
    }
    ep->Wake();
    // Give the loop a moment to send CONNECTION_CLOSE before it stops.
    for (int i = 0; i < 200; i++) {
      {
        std::lock_guard lk(ep->mu);
        if (qc->dead || qc->state != State::kActive) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ep->Stop();
  }

  bool Alive() const override {
    std::lock_guard lk(ep->mu);
    return !qc->dead;
  }

 private:
  base::Result<std::shared_ptr<QStream>> open(bool uni) {
    auto s = std::make_shared<QStream>();
    s->high_water = 1 << 20;
    OpenReq r;
    r.uni = uni;
    r.s = s;
    std::unique_lock lk(ep->mu);
    if (qc->dead) return base::Fail(qc->fail ? *qc->fail : Closed("transport: connection closed"));
    qc->opens.push_back(&r);
    ep->MarkDirtyLocked(qc.get());
    ep->Wake();
    s->cv.wait(lk, [&] { return r.done; });
    if (r.err) return base::Fail(*r.err);
    return s;
  }
};

}  // namespace

base::Result<std::unique_ptr<QuicClient>> DialQUIC(const DialConfig& cfg) {
  auto addr = ResolveAddr(cfg.Addr, false);
  if (!addr) return std::unexpected(addr.error());
  auto cred = ClientCredentials(cfg);
  if (!cred) return std::unexpected(cred.error());
  std::shared_ptr<const void> keep(*cred, [](const void* c) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(const_cast<void*>(c)));
  });
  Fd udp(::socket(addr->ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!udp) return base::Fail("quic: socket: " + ErrnoText(errno));
  if (::connect(udp.get(), addr->sa(), addr->len) != 0)
    return base::Fail(fmt::format("quic: dial {}: {}", cfg.Addr, ErrnoText(errno)));
  auto ep = std::make_shared<QuicEndpoint>();
  ep->server = false;
  ep->client_idle = cfg.IdleTimeout;
  ep->probe_timeout = uint64_t(std::max<int64_t>(0, cfg.ProbeTimeout.count()));
  if (auto st = AttachSocket(*ep, std::move(udp)); !st) return std::unexpected(st.error());

  auto qc = std::make_shared<QConn>();
  qc->ep = ep.get();
  qc->remote = *addr;
  qc->keep = keep;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kScidLen;
  scid.datalen = kScidLen;
  Random(dcid.data, dcid.datalen);
  Random(scid.data, scid.datalen);
  ngtcp2_callbacks cb;
  QuicEndpoint::fillCallbacks(&cb, false);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  ngtcp2_tstamp now = Now();
  ep->fillParams(&s, &p, false, now);
  s.handshake_timeout = 10 * NGTCP2_SECONDS;
  ngtcp2_path path{{ep->local.sa(), ep->local.len}, {qc->remote.sa(), qc->remote.len}, nullptr};
  int rv = ngtcp2_conn_client_new(&qc->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                                  qc.get());
  if (rv != 0) return base::Fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  if (auto st = ep->setupTls(qc.get(), false, &cfg); !st) return std::unexpected(st.error());
  {
    std::lock_guard lk(ep->mu);
    ep->conns.insert(qc);
    ep->MarkDirtyLocked(qc.get());
  }
  ep->Start();
  auto client = std::make_unique<QuicClientImpl>();
  client->ep = ep;
  client->qc = qc;
  {
    std::unique_lock lk(ep->mu);
    ep->hs_cv.wait(lk, [&] { return qc->handshake_done || qc->dead; });
    if (!qc->handshake_done) {
      base::Error e = qc->fail ? *qc->fail : Closed("transport: quic handshake failed");
      lk.unlock();
      client->Close();
      return base::Fail(base::Error::Wrap(fmt::format("quic: dial {}: ", cfg.Addr), e));
    }
  }
  return std::unique_ptr<QuicClient>(std::move(client));
}

}  // namespace transport
