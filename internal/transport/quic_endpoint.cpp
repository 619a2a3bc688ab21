// The endpoint (QuicEndpoint): its UDP socket and the rounds that read and
// write it, batching, routing by connection ID (and between loops), version
// negotiation and stateless resets, stopping, and listening.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>

#include <fmt/format.h>

#include "internal/transport/quic_connection.h"

namespace transport::quic {
namespace {

// Each datagram gets a slot of this many bytes; a larger one comes back with MSG_TRUNC and
// readPackets drops it.
constexpr size_t kRxBuf = 4096;
// Datagrams asked for in one recvmmsg call.
constexpr size_t kRxBatch = 32;
// Caps the reading of one round at 16 full batches of 32, so a busy socket cannot hold off the
// timers and writes of the same round.
constexpr size_t kMaxRxPerRound = 512;
// 8 MiB, asked for both the receive and the send buffer.
constexpr int kSockBuf = 8 << 20;

}  // namespace

// ---- the loop ----

void QuicEndpoint::Wake() {
  // Loop mode: no eventfd. A 0 ms timer runs the round. It is skipped while stopped or while the
  // socket refuses writes, because the writability poll starts the next round then.
  if (lp) {
    OnLoop();
    if (!stopped && !tx_blocked) arm();
    return;
  }
  // Only the first Wake after the loop last read the eventfd writes to it; the loop clears
  // wake_flag when it reads, so many wakes between two rounds cost one write.
  if (!wake_flag.exchange(true)) {
    uint64_t one = 1;
    ssize_t r = ::write(evfd.get(), &one, sizeof one);
    (void)r;
  }
}

void QuicEndpoint::Start() {
  th = std::thread([this] { run(); });
}

void QuicEndpoint::Stop() {
  // A loop-mode endpoint has no thread of its own to join.
  if (lp) return;  // stopped by the listener's handle, on its loop
  std::vector<std::shared_ptr<QuicEndpoint>> g;
  {
    base::MutexLock lk(mu);
    // A second Stop finds stopped set and returns, and the group was already swapped out, so
    // stopGroup runs at most once.
    if (stopped) return;
    stopped = true;
    stop = true;
    g.swap(group);
  }
  // A listener's front endpoint has no thread or socket; its group members are stopped on their
  // loops instead.
  if (!g.empty()) return stopGroup(std::move(g));
  Wake();
  if (th.joinable()) th.join();
}

// Loop mode: the first two bytes of our CIDs carry the loop's index, high byte first (index 258
// gives 0x01 0x02). onPacket reads the owner back with LoopNamed when a packet lands on another
// loop's socket.
void QuicEndpoint::NameLoop(uint8_t* cid) const {
  if (!lp) return;
  cid[0] = uint8_t(index >> 8);
  cid[1] = uint8_t(index);
}

void QuicEndpoint::AddCid(std::string key, std::shared_ptr<QuicConnection> qc) {
  by_cid[std::move(key)] = std::move(qc);
}

void QuicEndpoint::DropCid(const std::string& key) { by_cid.erase(key); }

// The shared_ptr comes from the connection itself, so conns can be erased by raw pointer.
void QuicEndpoint::Unregister(QuicConnection* qc, const std::vector<std::string>& cids) {
  for (auto& k : cids) by_cid.erase(k);
  conns.erase(qc->shared_from_this());
}

void QuicEndpoint::Touch(QuicConnection* qc) {
  // MarkRound is true once per round, so touched holds each connection at most once. Its
  // shared_ptr keeps the connection alive for the round even if Remove takes it out of conns.
  if (qc->MarkRound(round)) touched.push_back(qc->shared_from_this());
}

void QuicEndpoint::AddClient(std::shared_ptr<QuicConnection> qc) { conns.insert(std::move(qc)); }

// Sums this endpoint's count and every group member's; a listener's front keeps the per-loop
// endpoints in group.
size_t QuicEndpoint::Streams() {
  base::MutexLock lk(mu);
  // Blocking, nstreams changes under mu only: it is the sum over conns.
  size_t n = nstreams.load(std::memory_order_relaxed);
  for (auto& g : group) n += g->nstreams.load(std::memory_order_relaxed);
  return n;
}

uint8_t* QuicEndpoint::txSlot() {
  // All kMaxTxPkts slots in use: send them first so this packet can reuse slot 0.
  if (tx_n == kMaxTxPkts) flush();
  // Still full only in loop mode with the socket blocked; a null slot tells the caller to write
  // nothing now.
  if (txFull()) return nullptr;
  return tx.data() + tx_n * kTxSlot;
}

// Swapped out so Touch and anything it leads to can queue new dirty connections without disturbing
// this loop; ClearDirty lets MarkDirty queue the connection again.
void QuicEndpoint::takeDirty() {
  std::vector<std::shared_ptr<QuicConnection>> d;
  d.swap(dirty);
  for (auto& qc : d) {
    qc->ClearDirty();
    Touch(qc.get());
  }
}

// Pointers are gathered first, so closing works over its own list whatever happens to conns
// meanwhile. The caller flushes the close packets and then calls Remove on the returned list.
std::vector<QuicConnection*> QuicEndpoint::closeAll() {
  std::vector<QuicConnection*> all;
  for (auto& qc : conns) all.push_back(qc.get());
  for (QuicConnection* qc : all) {
    // Only an active connection still sends a close; closing or draining ones are just failed.
    if (qc->Active()) qc->CloseDone();
    qc->Fail(Closed("transport: connection closed"));
  }
  return all;
}

// ---- the loop ----

void QuicEndpoint::run() {
  // Holds events from two fds: the UDP socket and the eventfd.
  epoll_event evs[4];
  for (;;) {
    timespec to{};
    bool infinite = true;
    {
      base::MutexLock lk(mu);
      if (stop) break;
      // The wait lasts until the earliest expiry of any connection; with none, it waits without a
      // timeout.
      ngtcp2_tstamp earliest = UINT64_MAX;
      for (auto& qc : conns) earliest = std::min(earliest, qc->Expiry());
      // Queued conversation work or a refused send needs a round at once, so the wait does not
      // block.
      if (!dirty.empty() || refused) earliest = 0;
      if (earliest != UINT64_MAX) {
        infinite = false;
        ngtcp2_tstamp now = Now();
        // Timestamps are in nanoseconds: an expiry 1.5 s ahead gives d = 1500000000, so tv_sec 1
        // and tv_nsec 500000000. A past expiry gives 0.
        uint64_t d = earliest > now ? earliest - now : 0;
        to.tv_sec = time_t(d / NGTCP2_SECONDS);
        to.tv_nsec = long(d % NGTCP2_SECONDS);
      }
    }
    int n = epoll_pwait2(epfd.get(), evs, 4, infinite ? nullptr : &to, nullptr);
    if (n < 0 && errno == ENOSYS) {
      // Fallback for kernels without epoll_pwait2, in milliseconds rounded up: tv_nsec 1 gives 1
      // ms, so the wait never ends before the expiry.
      int ms = infinite ? -1 : int(to.tv_sec * 1000 + (to.tv_nsec + 999999) / 1000000);
      n = epoll_wait(epfd.get(), evs, 4, ms);
    }
    bool readable = false;
    for (int i = 0; i < n; i++) {
      if (evs[i].data.fd == evfd.get()) {
        uint64_t v;
        ssize_t r = ::read(evfd.get(), &v, sizeof v);
        (void)r;
        // Cleared after draining the counter, so the next Wake writes again.
        wake_flag = false;
      } else {
        readable = true;
      }
    }
    base::MutexLock lk(mu);
    if (stop) break;
    // A new round number lets MarkRound touch each connection once more.
    round++;
    touched.clear();
    if (readable) readPackets();
    if (refused) refuse();
    takeDirty();
    ngtcp2_tstamp now = Now();
    // Expired connections are gathered before Expire runs, since expiring may change conns.
    std::vector<QuicConnection*> expired;
    for (auto& qc : conns)
      if (qc->Expiry() <= now) expired.push_back(qc.get());
    for (QuicConnection* qc : expired) qc->Expire(now);
    // Indexed rather than iterated: Process can push onto touched, which may move its storage.
    for (size_t i = 0; i < touched.size(); i++) {  // Process may touch more
      QuicConnection* qc = touched[i].get();
      if (qc->Active()) qc->Process();
    }
    // Taken again after processing so Write paces packets from the current time.
    now = Now();
    for (auto& qc : touched)
      if (qc->Active()) {
        qc->Write(now);
        qc->Watch(now);
      }
    touched.clear();
    // The send buffers are the loop's own; conversation threads need not
    // wait for the datagrams to go out.
    lk.Unlock();
    flush();
  }
  // Stopping: every connection ends with code 0 "done".
  base::MutexLock lk(mu);
  auto all = closeAll();
  flush();
  auto keep = conns;
  for (QuicConnection* qc : all) qc->Remove();
  // Wakes anyone blocked in WaitHandshake, whose connection has now failed.
  hs_cv.SignalAll();
}

void QuicEndpoint::readPackets() {
  // Reused by every call on this thread: kRxBatch slots of kRxBuf bytes.
  static thread_local std::vector<uint8_t> rx(kRxBuf * kRxBatch);
  mmsghdr msgs[kRxBatch];
  iovec iov[kRxBatch];
  sockaddr_storage from[kRxBatch];
  CtlBuf ctl[kRxBatch];
  size_t total = 0;
  while (total < kMaxRxPerRound) {
    // Rebuilt for each batch: recvmmsg overwrites msg_namelen, msg_controllen and msg_flags.
    for (size_t i = 0; i < kRxBatch; i++) {
      iov[i] = {rx.data() + i * kRxBuf, kRxBuf};
      std::memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      if (pktinfo) {
        msgs[i].msg_hdr.msg_control = ctl[i].bytes;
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
      // Cut short by the slot size; a partial QUIC datagram is useless.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      SockAddr fa, la = local;
      // A client socket is connected, so the sender is always the server; Deliver is given
      // Remote() instead.
      if (server) {
        std::memcpy(&fa.ss, &from[i], msgs[i].msg_hdr.msg_namelen);
        fa.len = msgs[i].msg_hdr.msg_namelen;
        // Falls back to the socket's own address when no pktinfo message came.
        if (pktinfo) (void)localOf(msgs[i].msg_hdr, &la);
      }
      onPacket(rx.data() + i * kRxBuf, msgs[i].msg_len, fa, la, now);
    }
    total += size_t(n);
    // A short batch means the socket is drained.
    if (size_t(n) < kRxBatch) break;
  }
}

// The datagram's destination, in the socket's own family (an IPv4 one as
// v4-mapped on a dual-stack socket), so every path ngtcp2 sees has one
// family on both ends.
bool QuicEndpoint::localOf(msghdr& m, SockAddr* out) const {
  // The first IPv6 or IPv4 pktinfo message gives the answer; others are skipped.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    SockAddr a;
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = pi.ipi6_addr;
      // A link-local address means nothing without its interface, so the scope comes from the
      // receiving interface.
      if (IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr)) a6->sin6_scope_id = uint32_t(pi.ipi6_ifindex);
      a.len = sizeof(sockaddr_in6);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      if (local.ss.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
        a6->sin6_family = AF_INET6;
        // Builds ::ffff:a.b.c.d: bytes 10 and 11 are 0xff, the IPv4 address fills the last four.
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
    // pktinfo carries no port, so it is the socket's own.
    a.setPort(local.port());
    *out = a;
    return true;
  }
  return false;
}

void QuicEndpoint::refuse() {
  // Cleared first, so a refusal reported while failing the dials asks for another pass.
  refused = false;
  // Only a dial gives up on it: an ICMP message is no proof against a
  // connection already established.
  std::vector<QuicConnection*> dialing;
  for (auto& qc : conns)
    if (qc->Dialing()) dialing.push_back(qc.get());
  for (QuicConnection* qc : dialing) {
    qc->Fail(Closed("transport: quic: connection refused"));
    // Removed at once; no close is sent to a peer that refused.
    qc->Remove();
  }
}

void QuicEndpoint::onPacket(uint8_t* data, size_t n, const SockAddr& from, const SockAddr& to,
                            ngtcp2_tstamp now, bool routed) {
  // An empty datagram carries no QUIC packet.
  if (n == 0) return;
  if (!server) {
    // A client endpoint holds one connection, and every datagram belongs to it.
    if (!conns.empty()) {
      QuicConnection* qc = conns.begin()->get();
      qc->Deliver(data, n, qc->Remote(), to, now);
    }
    return;
  }
  ngtcp2_version_cid vc;
  // kScidLen is the DCID length of short-header packets, since all our CIDs have that length.
  // Unknown versions come back as NGTCP2_ERR_VERSION_NEGOTIATION.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    sendVersionNegotiation(vc, from, to);
    return;
  }
  // Anything else that does not parse is dropped without an answer.
  if (rv != 0) return;
  auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto qc = it->second;  // Deliver may remove it from the table
    qc->Deliver(data, n, from, to, now);
    return;
  }
  // High bit clear: a short-header packet, which can only belong to an existing connection.
  if (!(data[0] & 0x80)) {
    // Another loop's connection, reached over a new path: the kernel
    // picks a socket by address, not by connection.
    if (lp && !routed && vc.dcidlen == kScidLen) {
      size_t owner = LoopNamed(vc.dcid);
      if (owner != index && owner < peers.size()) {
        fwd.resize(peers.size());
        // Batched per owner and posted by passOn at the end of the round.
        fwd[owner].push_back(Dgram{std::vector<uint8_t>(data, data + n), from, to});
        return;
      }
    }
    // No connection has this CID: the stateless reset tells the peer its connection is gone.
    sendStatelessReset(vc, n, from, to);
    return;
  }
  ngtcp2_pkt_hd hd;
  // Only a valid client Initial may create a connection; other long-header packets for unknown
  // CIDs are dropped.
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  std::unique_ptr<ConnLimiter::Slot> slot;
  if (st.per_ip) {
    slot = ConnLimiter::Take(st.per_ip, from.sa());
    // Over the per-address limit: a CONNECTION_CLOSE is sent at once, and no connection is
    // created.
    if (!slot) return refuse(hd, from, to);
  }
  auto qc = acceptConn(hd, from, to, now);
  if (!qc) return;
  // The slot stays with the connection and is given back when the connection goes.
  qc->SetSlot(std::move(slot));
  // The Initial that created the connection is its first packet.
  qc->Deliver(data, n, from, to, now);
}

std::shared_ptr<QuicConnection> QuicEndpoint::acceptConn(const ngtcp2_pkt_hd& hd, const SockAddr& from,
                                                         const SockAddr& to, ngtcp2_tstamp now) {
  // Loop mode: each connection gets its own memory account on this loop.
  auto qc = std::make_shared<QuicConnection>(this, from, lp ? mem::Account::New(lp) : nullptr);
  if (!qc->Accept(hd, from, to, now)) return nullptr;
  // Joins conns only once Accept succeeds; a failed one is dropped with its last reference.
  conns.insert(qc);
  return qc;
}

void QuicEndpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& from,
                                          const SockAddr& to) {
  uint8_t buf[256];
  uint32_t reserved;
  Random(reinterpret_cast<uint8_t*>(&reserved), sizeof reserved);
  // Keeps a random high nibble and forces 0xa in each byte's low nibble: 0x12345678 gives
  // 0x1a3a5a7a, a reserved version that tells the client nothing.
  reserved = (reserved & 0xf0f0f0f0u) | 0x0a0a0a0au;  // a greased version
  uint32_t sv[] = {reserved, NGTCP2_PROTO_VER_V1};
  uint8_t r;
  Random(&r, 1);
  // CIDs are swapped: the client's SCID becomes this packet's DCID. r fills the first byte's
  // unused bits.
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, r, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, sv, 2);
  if (n > 0) sendRaw(buf, size_t(n), from, to);
}

// An address over its connection limit: told at once, with no state kept.
void QuicEndpoint::refuse(const ngtcp2_pkt_hd& hd, const SockAddr& from, const SockAddr& to) {
  uint8_t buf[1200];
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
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
  // The token comes from the shared secret and the CID, so every loop produces the same token the
  // connection handed out for that CID.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret, sizeof secret, &cid) != 0) return;
  uint8_t rnd[64], buf[64];
  size_t rlen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  Random(rnd, rlen);
  ngtcp2_ssize w = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rnd, rlen);
  if (w > 0) sendRaw(buf, size_t(w), from, to);
}

void QuicEndpoint::queuePacket(const uint8_t* p, size_t n, const ngtcp2_addr* to,
                               const ngtcp2_addr* from) {
  if (tx_n == kMaxTxPkts) flush();
  // Full even after a flush only when the loop socket is blocked.
  if (txFull()) return;  // loop mode, the socket refuses more: lost, as on the way
  uint8_t* dst = tx.data() + tx_n * kTxSlot;
  // txSlot lets ngtcp2 write straight into the slot, and such a packet needs no copy.
  if (dst != p) std::memcpy(dst, p, n);
  tx_iov[tx_n] = {dst, n};
  auto& m = tx_msg[tx_n].msg_hdr;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = &tx_iov[tx_n];
  m.msg_iovlen = 1;
  // A client socket is connected, so only the server names a destination.
  if (server && to && to->addrlen) {
    std::memcpy(&tx_addr[tx_n], to->addr, to->addrlen);
    m.msg_name = &tx_addr[tx_n];
    m.msg_namelen = to->addrlen;
  }
  if (pktinfo && from && from->addrlen) setSource(m, tx_ctl[tx_n].bytes, *from->addr);
  tx_n++;
}

// Replies leave from the address the peer wrote to: a wildcard socket
// would otherwise pick one by route, which the peer may not know.
void QuicEndpoint::setSource(msghdr& m, uint8_t* ctl, const sockaddr& from) {
  // Each packet has its own control buffer, since all of them are handed to sendmmsg at once.
  std::memset(ctl, 0, kCtlLen);
  m.msg_control = ctl;
  m.msg_controllen = kCtlLen;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (from.sa_family == AF_INET6) {
    auto& a6 = reinterpret_cast<const sockaddr_in6&>(from);
    // A wildcard source would tell the kernel nothing; leaving the control out lets it choose.
    if (IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr)) {
      m.msg_control = nullptr;
      m.msg_controllen = 0;
      return;
    }
    in6_pktinfo pi{};
    pi.ipi6_addr = a6.sin6_addr;
    // A link-local source needs the interface it was reached on.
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
    // ipi_spec_dst sets the source address of an IPv4 datagram.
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
    // Blocking mode waits for room up to 20 polls of 5 ms each, about 100 ms per flush, before the
    // datagram is dropped below.
    if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && spins++ < 20) {
      pollfd pfd{udp.get(), POLLOUT, 0};
      ::poll(&pfd, 1, 5);
      continue;
    }
    if (errno == EINTR) continue;
    // A connected client socket reports an earlier ICMP port-unreachable here; the next round
    // fails the dial.
    if (errno == ECONNREFUSED && !server) refused = true;
    auto& m = tx_msg[done].msg_hdr;
    if (errno == EINVAL && m.msg_control) {
      // A source address the kernel will not use (gone meanwhile): let it
      // pick one.
      m.msg_control = nullptr;
      m.msg_controllen = 0;
      continue;
    }
    // Counted as sent, so the rest of the batch still goes.
    done++;  // e.g. an ICMP error reported on this datagram: drop it
  }
  tx_n = 0;
}

// Loop mode: what the socket refuses waits, in order, for writability;
// the round writes no more meanwhile.
void QuicEndpoint::flushLoop() {
  // Already waiting for writability: the queue is kept and sent from onPoll.
  if (tx_blocked) return;
  size_t done = 0;
  while (done < tx_n) {
    int n = sendmmsg(udp.get(), tx_msg.data() + done, unsigned(tx_n - done), 0);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    // No retry here: the rest waits and the socket is polled for writability.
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
  // Moves the unsent tail to the front slots and points its headers at the new places: 10 queued
  // with 6 sent leaves 4 in slots 0 to 3.
  for (size_t i = done, j = 0; i < tx_n; i++, j++) {
    uint8_t* dst = tx.data() + j * kTxSlot;
    std::memcpy(dst, tx_iov[i].iov_base, tx_iov[i].iov_len);
    tx_iov[j] = {dst, tx_iov[i].iov_len};
    tx_addr[j] = tx_addr[i];
    tx_ctl[j] = tx_ctl[i];
    msghdr m = tx_msg[i].msg_hdr;
    m.msg_iov = &tx_iov[j];
    if (m.msg_name) m.msg_name = &tx_addr[j];
    if (m.msg_control) m.msg_control = tx_ctl[j].bytes;
    tx_msg[j].msg_hdr = m;
  }
  tx_n -= done;
  // Writability wakes onPoll, which flushes the queue and starts the next round.
  if (tx_blocked && poll) poll->Want(UV_READABLE | UV_WRITABLE);
}

void QuicEndpoint::sendRaw(const uint8_t* p, size_t n, const SockAddr& to, const SockAddr& from) {
  ngtcp2_addr a{const_cast<sockaddr*>(to.sa()), to.len};
  ngtcp2_addr f{const_cast<sockaddr*>(from.sa()), from.len};
  queuePacket(p, n, &a, &f);
}

namespace {

base::Result<Fd> MakeEpoll(const Fd& udp, Fd* evfd) {
  // The socket and the eventfd are both watched for reading; data.fd tells run which one fired.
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
  // The FORCE options pass the system limit but need privilege; the plain ones are capped by it.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
}

}  // namespace

// Gives the endpoint its UDP socket, with the epoll set and wake-up fd
// that its loop waits on.
base::Status AttachSocket(QuicEndpoint& ep, Fd udp) {
  ep.local.len = sizeof ep.local.ss;
  // Reads the bound address, including a port the kernel picked.
  getsockname(udp.get(), ep.local.sa(), &ep.local.len);
  SetBuffers(udp.get());
  auto epfd = MakeEpoll(udp, &ep.evfd);
  if (!epfd) return std::unexpected(epfd.error());
  ep.epfd = std::move(*epfd);
  ep.udp = std::move(udp);
  return {};
}

// ---- loop mode: one endpoint per loop ----

// A client's connected socket, polled on lp.
base::Status AttachLoopSocket(QuicEndpoint& ep, Fd udp, loop::Loop& lp) {
  ep.local.len = sizeof ep.local.ss;
  getsockname(udp.get(), ep.local.sa(), &ep.local.len);
  SetBuffers(udp.get());
  ep.udp = std::move(udp);
  ep.lp = &lp;
  if (!ep.startOnLoop()) return base::Fail("quic: the loop cannot poll the socket");
  return {};
}

bool QuicEndpoint::startOnLoop() {
  // The 0 ms timer that arm starts, to run a round soon after Wake or linkSoon.
  soon = std::make_unique<loop::Timer>(*lp, [this] { onSoon(); });
  poll = std::make_unique<UdpPoll>();
  if (!poll->Init(*lp, udp.get(), [this](int status, int events) { onPoll(status, events); })) return false;
  // Reading only; writability is asked for just while flushLoop is blocked.
  poll->Want(UV_READABLE);
  return true;
}

// Every connection ends with code 0 "done"; the streams hear of it later,
// on this loop, from the links.
void QuicEndpoint::stopOnLoop() {
  OnLoop();
  if (stopped) return;
  stopped = true;
  auto all = closeAll();
  // Cleared so the close packets get one try even if the socket had refused writes.
  tx_blocked = false;
  flush();
  // Keeps the connections alive while Remove takes them out of conns.
  auto keep = conns;
  for (QuicConnection* qc : all) qc->Remove();
  touched.clear();
  for (auto& qc : dirty) qc->ClearDirty();
  dirty.clear();
  handovers.clear();
  fwd.clear();
  if (poll) poll->Close();
  udp.reset();
}

bool QuicEndpoint::StartGroup(std::vector<std::shared_ptr<QuicEndpoint>> g) {
  {
    base::MutexLock lk(mu);
    // Set under the mutex so Stop finds the group and stops these endpoints.
    group = g;
  }
  // Each loop counts down once, including when Post fails, so the wait always ends.
  std::latch made(ptrdiff_t(g.size()));
  std::atomic<bool> failed{false};
  for (auto& ep : g)
    if (!ep->lp->Post([ep, &made, &failed] {
          if (!ep->startOnLoop()) failed = true;
          made.count_down();
        })) {
      failed = true;
      made.count_down();
    }
  made.wait();
  // False if any loop could not poll its socket; the caller then stops the group.
  return !failed;
}

void QuicEndpoint::stopGroup(std::vector<std::shared_ptr<QuicEndpoint>> g) {
  // Waits until every endpoint has stopped on its own loop.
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
    // The task holds the last reference, so each endpoint is released on its own loop.
    l->Post([e = std::move(e)] {});
  }
}

void QuicEndpoint::arm() {
  // soon_armed folds any number of requests between two rounds into one timer start.
  if (!soon_armed && soon) {
    soon_armed = true;
    soon->Start(std::chrono::milliseconds(0));
  }
}

void QuicEndpoint::linkSoon(std::shared_ptr<LoopLink> l) {
  // Links are handled by drainLinks at the end of the round.
  links.push_back(std::move(l));
  arm();
}

void QuicEndpoint::onPoll(int status, int events) {
  // Keeps the endpoint alive for the whole callback, even if the round drops other references.
  auto self = shared_from_this();
  OnLoop();
  if (stopped) return;
  if (status < 0) {
    // An error pending on the socket (libuv stopped the handle): reading
    // takes it, and the datagrams behind it.
    poll->Stopped();
    // The handle is started again with the interest it had before the error.
    poll->Want(tx_blocked ? UV_READABLE | UV_WRITABLE : UV_READABLE);
    events = UV_READABLE;
  }
  if (events & UV_WRITABLE) {
    tx_blocked = false;
    flush();
    // Sending only while something waits: once the queue is empty, only readability is polled for.
    if (!tx_blocked) poll->Want(UV_READABLE);
  }
  beginRound();
  if (events & UV_READABLE) readPackets();
  endRound();
}

void QuicEndpoint::onSoon() {
  auto self = shared_from_this();
  OnLoop();
  soon_armed = false;
  if (stopped) {
    // After stop no round runs, but queued links still get their turn.
    drainLinks();
    return;
  }
  beginRound();
  endRound();
}

void QuicEndpoint::onConnTimer(QuicConnection* qc) {
  auto self = shared_from_this();
  auto keep = qc->shared_from_this();
  OnLoop();
  // Timed is false once Remove has dropped the timer, so a timer that fires late does nothing.
  if (stopped || !qc->Timed()) return;
  beginRound();
  ngtcp2_tstamp now = Now();
  if (qc->Expiry() <= now)
    qc->Expire(now);
  else
    Touch(qc);  // early by the loop's clock: armed again
  endRound();
}

// Datagrams another loop received for this loop's CIDs, handed on by that loop's passOn.
void QuicEndpoint::onForwarded(std::vector<Dgram> ds) {
  auto self = shared_from_this();
  OnLoop();
  if (stopped) return;
  beginRound();
  ngtcp2_tstamp now = Now();
  // routed is true: an unknown CID here gets a reset, not another hop.
  for (auto& d : ds) onPacket(d.data.data(), d.data.size(), d.from, d.to, now, true);
  endRound();
}

// The rest of a round: what the streams changed, then every connection the
// round touched writes and is armed again; streams opened meanwhile go to
// their owner, and the streams' events follow.
void QuicEndpoint::endRound() {
  if (refused) refuse();
  // While blocked, dirty connections stay queued until writability runs a round.
  if (!tx_blocked) takeDirty();
  // Indexed rather than iterated: Process can touch more connections.
  for (size_t i = 0; i < touched.size(); i++) {  // Process may touch more
    QuicConnection* qc = touched[i].get();
    if (qc->Active()) qc->Process();
  }
  // Refreshes libuv's cached time so the timers armed below start from now.
  uv_update_time(lp->Uv());
  ngtcp2_tstamp now = Now();
  for (size_t i = 0; i < touched.size(); i++) {
    QuicConnection* qc = touched[i].get();
    if (qc->Active()) {
      if (tx_blocked)
        qc->Postpone();
      else
        qc->Write(now);
    }
    // Every touched connection is armed, inactive ones too: a closing connection still has its
    // close deadline.
    qc->Arm(now);
  }
  touched.clear();
  flush();
  passOn();
  // Moved out first, so a stream callback that queues new handovers does not disturb this loop.
  auto hand = std::move(handovers);
  handovers.clear();
  for (auto& [l, s] : hand) st.on_stream(*l, std::move(s));
  drainLinks();
  if (on_round) on_round();
}

void QuicEndpoint::passOn() {
  // One post per owning loop with all of its datagrams from this round.
  for (size_t i = 0; i < fwd.size(); i++) {
    if (fwd[i].empty()) continue;
    auto ds = std::move(fwd[i]);
    fwd[i].clear();
    st.loops->At(i).Post([w = peers[i], ds = std::move(ds)]() mutable {
      // Through a weak pointer: a peer endpoint already released just drops the datagrams.
      if (auto p = w.lock()) p->onForwarded(std::move(ds));
    });
  }
}

namespace {

base::Status SetPktinfo(int fd, const SockAddr& addr) {
  int one = 1;
  // Lets a wildcard socket learn the address each datagram was sent to, for localOf and setSource.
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
    // The probe is closed at the end of this scope, before the group binds the same port.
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
    // Only a wildcard socket needs pktinfo; a specific address is its own source.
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
  // Up to 8 tries with port 0; with a fixed port a failure is final.
  for (int i = 0; i < (addr.port() == 0 ? 8 : 1); i++) {
    fds = ReusePortSockets(addr, dual, g.Size(), &bound);
    if (fds) break;
  }
  if (!fds) return std::unexpected(fds.error());
  // The front has no loop or socket of its own; it is what the caller holds and stops.
  auto front = std::make_shared<QuicEndpoint>();
  front->server = true;
  front->st = st;
  // One random secret, copied to every loop below, so stateless reset tokens agree across loops.
  Random(front->secret, sizeof front->secret);
  std::vector<std::shared_ptr<QuicEndpoint>> eps;
  std::vector<std::weak_ptr<QuicEndpoint>> peers;
  for (size_t i = 0; i < g.Size(); i++) {
    auto ep = std::make_shared<QuicEndpoint>();
    ep->server = true;
    // Wildcard binds use pktinfo to pick each reply's source address.
    ep->pktinfo = IsWildcard(addr);
    ep->tls = tls;
    ep->st = st;
    std::memcpy(ep->secret, front->secret, sizeof ep->secret);  // any loop may answer for any CID
    ep->lp = &g.At(i);
    ep->index = uint16_t(i);
    // Socket i goes to loop i, whose index also names that loop in its CIDs.
    ep->udp = std::move((*fds)[i]);
    ep->local.len = sizeof ep->local.ss;
    getsockname(ep->udp.get(), ep->local.sa(), &ep->local.len);
    SetBuffers(ep->udp.get());
    eps.push_back(ep);
    // Weak pointers let the endpoints know each other without keeping each other alive.
    peers.push_back(ep);
  }
  // Every socket shares the port, so the first one's address stands for the listener.
  front->local = eps[0]->local;
  for (auto& ep : eps) ep->peers = peers;
  if (!front->StartGroup(std::move(eps))) {
    // Stop goes through stopGroup and stops the loops that did start.
    front->Stop();
    return base::Fail("a loop cannot poll its udp socket");
  }
  return front;
}

}  // namespace

}  // namespace transport::quic

namespace transport {

using namespace quic;

base::Result<std::shared_ptr<QuicEndpoint>> ListenQUIC(const SockAddr& addr, bool dual,
                                                       std::shared_ptr<TlsConfig> tls,
                                                       const QuicServerSettings& st) {
  // Listening runs only on loops: without them there is no endpoint.
  if (!st.loops) return base::Fail("no loops for the streams");
  return ListenQUICLoops(addr, dual, std::move(tls), st);
}

uint16_t EndpointPort(const QuicEndpoint& e) { return e.local.port(); }

size_t EndpointStreams(QuicEndpoint& e) { return e.Streams(); }

// Stops the listener; for a loop-mode endpoint with no group this does nothing.
void StopQUIC(QuicEndpoint& e) { e.Stop(); }

}  // namespace transport
