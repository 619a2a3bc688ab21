// The endpoint: one UDP socket and the connections on it. It keeps the
// socket, the table from connection ID to connection, the rounds that read
// and write the socket (batched), version negotiation and stateless resets,
// and the routing of datagrams between the loops of a group. Everything a
// single connection does is its own (quic_connection.h); the endpoint
// calls into it.
//
// ngtcp2 is not thread-safe, so one thread owns every connection of an
// endpoint. Blocking: a thread of its own (run) waits on epoll over the
// socket and an eventfd, with the earliest expiry as its time-out;
// conversation threads touch only stream buffers and the connections'
// queues, under mu, and wake it. On a loop group (Server::Loops) the
// listener's front endpoint holds one endpoint per libuv loop, each with its
// own socket in the port's SO_REUSEPORT group and used on that loop's thread
// only: there the loop's thread stands for mu (OnLoop) and nothing locks.
// The connection IDs we issue name the loop, so a datagram that reaches
// another loop's socket (the client's address changed) is passed on.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/transport/quic_internal.h"

namespace transport::quic {

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  ~QuicEndpoint() { Stop(); }

  // ---- constant after construction: set by ListenQUIC, DialQUIC and
  // AttachSocket before Start or startOnLoop, read-only afterwards ----
  bool server = true;
  Fd udp, epfd, evfd;  // udp is closed by stopOnLoop, on its loop
  SockAddr local;
  std::shared_ptr<TlsConfig> tls;
  QuicServerSettings st{};
  std::chrono::nanoseconds client_idle{};
  ngtcp2_duration probe_timeout = 0;  // client; 0: no liveness probes
  // Server on a wildcard address: each datagram's own destination is the
  // path's local address, and replies leave from it.
  bool pktinfo = false;
  uint8_t secret[32];  // stateless reset tokens; one for the whole group
  loop::Loop* lp = nullptr;  // set: one of a group's endpoints, on this loop
  uint16_t index = 0;        // the loop's place in the group, first in our CIDs
  std::vector<std::weak_ptr<QuicEndpoint>> peers;  // by loop index
  // A client on a loop: told at the end of every round (on the loop).
  std::function<void()> on_round;

  // ---- shared between threads ----
  // Held by the blocking endpoint's thread for a whole round but the
  // sending; conversation threads take it to touch streams and queues.
  base::Mutex mu;
  base::CondVar hs_cv;              // a connection's handshake ended, or it died
  std::atomic<size_t> nstreams{0};  // streams of its connections, read from any thread

  // Conversations tell the endpoint that something is waiting for it.
  void Wake();
  void Start();
  void Stop();
  // The loop's thread stands for mu on a group's endpoint.
  void OnLoop() const ASSERT_CAPABILITY(mu) {}

  // Our CIDs name the loop that owns the connection (groups only).
  void NameLoop(uint8_t* cid) const;

  // ---- what connections ask of their endpoint, from its round ----
  void AddCid(std::string key, std::shared_ptr<QuicConnection> qc);
  void DropCid(const std::string& key);
  // The connection is gone: its CIDs leave the table, itself the set.
  void Unregister(QuicConnection* qc, const std::vector<std::string>& cids);
  // Adds to the round's connections (whose writes follow).
  void Touch(QuicConnection* qc);
  // Wanted in the next round (a conversation queued something).
  void AddDirty(std::shared_ptr<QuicConnection> qc) REQUIRES(mu) { dirty.push_back(std::move(qc)); }
  // A new server stream for the loop's handler, once the round is over.
  void AddHandover(std::unique_ptr<Stream> s) { handovers.emplace_back(lp, std::move(s)); }
  void linkSoon(std::shared_ptr<LoopLink> l);
  // A datagram into the transmit batch; full: lost, as on the way.
  void queuePacket(const uint8_t* p, size_t n, const ngtcp2_addr* to, const ngtcp2_addr* from);
  void sendRaw(const uint8_t* p, size_t n, const SockAddr& to, const SockAddr& from);
  // The transmit batch has room for one more packet (flushed when full);
  // false on a loop whose socket refuses more.
  uint8_t* txSlot();

  // ---- loop mode ----
  bool startOnLoop();
  void stopOnLoop();
  void onConnTimer(QuicConnection* qc);

  // A client's connection, before Start.
  void AddClient(std::shared_ptr<QuicConnection> qc);

  // Streams of this endpoint, or of a front's whole group.
  size_t Streams();
  // Starts a listener's group on its loops; false when one cannot poll.
  bool StartGroup(std::vector<std::shared_ptr<QuicEndpoint>> g);

 private:
  // ---- guarded by mu ----
  bool stop GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<QuicConnection>> dirty GUARDED_BY(mu);
  std::vector<std::shared_ptr<QuicEndpoint>> group GUARDED_BY(mu);  // a listener's front

  // ---- loop-only: touched only by the endpoint's own thread (blocking)
  // or its loop's thread ----
  std::thread th;  // blocking: the loop; started and joined by the owner
  std::atomic<bool> wake_flag{false};
  bool refused = false;  // client: the peer's port is closed (ICMP)
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_cid;
  std::unordered_set<std::shared_ptr<QuicConnection>> conns;
  uint64_t round = 0;
  std::vector<std::shared_ptr<QuicConnection>> touched;
  // Loop mode: streams opened this round, handed over once it is done.
  std::vector<std::pair<loop::Loop*, std::unique_ptr<Stream>>> handovers;
  // Transmit batch.
  std::vector<uint8_t> tx = std::vector<uint8_t>(kMaxTxPkts * kTxSlot);
  std::vector<iovec> tx_iov = std::vector<iovec>(kMaxTxPkts);
  std::vector<mmsghdr> tx_msg = std::vector<mmsghdr>(kMaxTxPkts);
  std::vector<sockaddr_storage> tx_addr = std::vector<sockaddr_storage>(kMaxTxPkts);
  std::vector<CtlBuf> tx_ctl = std::vector<CtlBuf>(kMaxTxPkts);
  size_t tx_n = 0;
  // Loop mode.
  std::unique_ptr<UdpPoll> poll;
  std::unique_ptr<loop::Timer> soon;  // a round for what streams changed, and their events
  bool soon_armed = false;
  bool tx_blocked = false;  // the socket refused datagrams: the rest waits for writability
  std::vector<std::shared_ptr<LoopLink>> links;
  std::vector<std::vector<Dgram>> fwd;  // by loop index, passed on after the read

  void arm();
  void stopGroup(std::vector<std::shared_ptr<QuicEndpoint>> g);
  void onPoll(int status, int events);
  void onSoon();
  void onForwarded(std::vector<Dgram> ds);
  void beginRound() {
    round++;
    touched.clear();
  }
  void endRound() REQUIRES(mu);
  void takeDirty() REQUIRES(mu);
  void drainLinks();
  void passOn();
  bool txFull() const { return tx_n == kMaxTxPkts; }

  // Blocking: the endpoint's thread.
  void run();
  void readPackets();
  void onPacket(uint8_t* data, size_t n, const SockAddr& from, const SockAddr& to,
                ngtcp2_tstamp now, bool routed = false);
  std::shared_ptr<QuicConnection> acceptConn(const ngtcp2_pkt_hd& hd, const SockAddr& from,
                                             const SockAddr& to, ngtcp2_tstamp now);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& from,
                              const SockAddr& to);
  void refuse(const ngtcp2_pkt_hd& hd, const SockAddr& from, const SockAddr& to);
  void sendStatelessReset(const ngtcp2_version_cid& vc, size_t n, const SockAddr& from,
                          const SockAddr& to);
  // Every connection ends with code 0 "done"; the ones there were.
  std::vector<QuicConnection*> closeAll();
  void flush();
  void flushLoop();
  bool localOf(msghdr& m, SockAddr* out) const;
  static void setSource(msghdr& m, uint8_t* ctl, const sockaddr& from);
  void refuse();
};

}  // namespace transport::quic
