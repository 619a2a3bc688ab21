// What the QUIC files share: timestamps and randomness, the buffers of one
// stream (QStream) and how its loop-side owner hears of changes (LoopLink),
// the CID naming of a loop group, and the 0-RTT ticket cache.
//
// The files: quic_endpoint.{h,cpp} (sockets, the CID table, rounds,
// routing, listening), quic_connection.{h,cpp} (one connection: ngtcp2 and
// TLS, its timer, writes and close), quic_stream.cpp (the conversations on
// streams) and quic_client.cpp (dialing).
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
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
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0, len = 0;
  mem::Charge charge;  // loop mode: a send queue's bytes count against the connection
  static Buf Make(size_t cap) {
    Buf b;
    b.data.reset(new uint8_t[cap]);
    b.cap = cap;
    return b;
  }
};

inline base::Error Closed(std::string text) { return base::Error(std::move(text), base::ErrKind::kClosed); }

class QuicConnection;
class QuicEndpoint;
class QuicLoopStream;

// Loop mode: how the endpoint tells a stream's owner that something
// changed, later on the same loop (never from inside a stream's method).
// Queued once at a time: the run reads the whole state afresh, so a change
// that finds one pending needs none of its own.
struct LoopLink : std::enable_shared_from_this<LoopLink> {
  explicit LoopLink(QuicEndpoint* ep) : endpoint(ep) {}
  QuicEndpoint* endpoint;  // the stream holds it alive
  bool posted = false;
  QuicLoopStream* owner = nullptr;  // null before Start and once destroyed
  void Notify();
};

// One stream's buffers. Guarded by its endpoint's mutex (not annotated:
// nothing here names that endpoint); on a loop group, used on the loop's
// thread only.
struct QStream {
  int64_t id = -1;
  base::CondVar cv;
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
  bool awaited = false;  // client: counted in its connection's awaited streams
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
    cv.SignalAll();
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

inline std::string CidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

inline constexpr size_t kCtlLen = CMSG_SPACE(sizeof(in6_pktinfo));
struct alignas(cmsghdr) CtlBuf {
  uint8_t bytes[kCtlLen];
};

using UdpPoll = loop::Poll;

// A datagram passed on to the loop that owns its connection.
struct Dgram {
  std::vector<uint8_t> data;
  SockAddr from, to;
};

// Loop mode: our CIDs begin with the index of the loop that owns the
// connection, for whichever loop's socket its datagrams reach.
inline size_t LoopNamed(const uint8_t* cid) { return size_t(cid[0]) << 8 | cid[1]; }

// A new server stream goes to its loop's handler once the round is over.
void HandOver(QuicConnection* qc, std::shared_ptr<QStream> s);
// The blocking conversation of a client on one of its streams.
std::unique_ptr<ConnImpl> NewQuicConn(std::shared_ptr<QuicEndpoint> ep,
                                      std::shared_ptr<QuicConnection> qc,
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
// Loop mode, client: the socket and its poll on lp, from lp's thread.
base::Status AttachLoopSocket(QuicEndpoint& ep, Fd udp, loop::Loop& lp);
// Loop mode, client: the event-driven side of a stream of ours, before it
// opens (QuicConnection::OpenOnLoop).
std::unique_ptr<Stream> NewQuicLoopStream(std::shared_ptr<QuicEndpoint> ep,
                                          std::shared_ptr<QuicConnection> qc,
                                          std::shared_ptr<QStream> s);

}  // namespace transport::quic
