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
//
// The files: quic_endpoint.cpp (sockets, rounds, routing, listening),
// quic_connection.cpp (ngtcp2 and TLS per connection), quic_stream.cpp
// (the conversations on streams) and quic_client.cpp (dialing). This header
// holds what they share.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/loop/loop.h"
#include "internal/loop/mem.h"
#include "internal/loop/poll.h"
#include "internal/loop/timer.h"
#include "internal/transport/internal.h"
#include "internal/transport/stream.h"

namespace transport::quic {

inline constexpr size_t kScidLen = 18;
inline constexpr size_t kMaxTxPkts = 64;
inline constexpr size_t kTxSlot = 1500;  // ngtcp2 0.12 never builds larger packets by default
inline constexpr size_t kChunk = 64 << 10;

inline ngtcp2_tstamp Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * NGTCP2_SECONDS + uint64_t(ts.tv_nsec);
}

inline void Random(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

struct Buf {
  std::unique_ptr<uint8_t[]> p;
  size_t cap = 0, len = 0;
  mem::Charge charge;  // loop mode: a send queue's bytes count against the connection
  static Buf Make(size_t cap) {
    Buf b;
    b.p.reset(new uint8_t[cap]);
    b.cap = cap;
    return b;
  }
};

inline base::Error Closed(std::string text) { return base::Error(std::move(text), base::ErrKind::kClosed); }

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
  std::unique_ptr<ConnLimiter::Slot> slot;  // its client address's place, until removed
  State state = State::kActive;
  ngtcp2_tstamp close_deadline = 0;
  std::vector<uint8_t> close_pkt;
  std::atomic<bool> dead{false};
  bool handshake_done = false;
  bool close_req = false;
  base::OptError fail;
  std::map<int64_t, std::shared_ptr<QStream>> streams;
  std::shared_ptr<mem::Account> acct;  // server in loop mode: what the client makes us hold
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
  // Client 0-RTT: the tickets' cache key, whether this connection sent
  // early data, and whether the server took it.
  std::string ticket_key;
  bool early_tried = false;
  bool early_taken = false;
  int64_t tickets = 0;  // received from the server
  // Client 0-RTT: nothing sent yet. The first stream opens at once and its
  // first bytes leave with the ClientHello, in 0-RTT packets.
  bool held = false;

  ~QConn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

inline std::string CidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A client stream has its whole answer, or will get no more of it.
inline void Settle(QConn* qc, QStream* s) {
  if (s->awaited) {
    s->awaited = false;
    qc->awaited--;
  }
}

inline constexpr size_t kCtlLen = CMSG_SPACE(sizeof(in6_pktinfo));
struct alignas(cmsghdr) CtlBuf {
  uint8_t b[kCtlLen];
};

using UdpPoll = loop::Poll;

// A datagram passed on to the loop that owns its connection.
struct Dgram {
  std::vector<uint8_t> data;
  SockAddr from, to;
};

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
  void refuse(const ngtcp2_pkt_hd& hd, const SockAddr& from, const SockAddr& to);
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

// Loop mode: our CIDs begin with the index of the loop that owns the
// connection, for whichever loop's socket its datagrams reach.
inline void NameLoop(const QuicEndpoint* ep, uint8_t* cid) {
  if (!ep->lp) return;
  cid[0] = uint8_t(ep->index >> 8);
  cid[1] = uint8_t(ep->index);
}
inline size_t LoopNamed(const uint8_t* cid) { return size_t(cid[0]) << 8 | cid[1]; }

// A new server stream goes to its conversation: the accept queue, or in
// loop mode the loop's handler once the round is over.
void HandOver(QConn* qc, std::shared_ptr<QStream> s);
// The blocking conversation on one stream, server or client side.
std::unique_ptr<ConnImpl> NewQuicConn(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QConn> qc,
                                      std::shared_ptr<QStream> s);

// Client tickets for 0-RTT, kept in memory for later connections of the
// process to the same server: the TLS session and the server's transport
// parameters that 0-RTT data must respect. Single use, unless reuse (a
// test's replay) leaves it in place.
void PutQuicTicket(const std::string& key, base::ByteVec ticket,
                   const ngtcp2_transport_params& params);
bool TakeQuicTicket(const std::string& key, bool reuse, base::ByteVec* ticket,
                    ngtcp2_transport_params* params);

// Gives the endpoint its UDP socket, with the epoll set and wake-up fd
// that its loop waits on.
base::Status AttachSocket(QuicEndpoint& ep, Fd udp);

}  // namespace transport::quic
