// One QUIC connection: its ngtcp2 connection and callbacks, its TLS
// session, its timer, its streams, the packets it writes and its close
// (closing and draining periods). The endpoint (quic_endpoint.h) owns the
// socket and the CID table, runs the rounds and calls in; the conversations
// on its streams (quic_stream.cpp, quic_client.cpp) queue work under the
// endpoint's mutex and wake the endpoint.
//
// Lifetime: shared by the endpoint's set (until Remove), its CID table
// entries, the round that touched it and its conversations; it outlives
// Remove while a conversation holds it, dead and without ngtcp2 state.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/transport/quic_endpoint.h"
#include "internal/transport/quic_internal.h"

namespace transport::quic {

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(QuicEndpoint* ep, const SockAddr& remote,
                 std::shared_ptr<mem::Account> acct = nullptr)
      : endpoint_(ep), remote_(remote), acct_(std::move(acct)) {}
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // ---- setting up, before anyone else sees the connection ----
  // Server: the first Initial, hd, from a client at from, to our address
  // to. Registers our CIDs with the endpoint.
  bool Accept(const ngtcp2_pkt_hd& hd, const SockAddr& from, const SockAddr& to, ngtcp2_tstamp now);
  // Client: the ngtcp2 connection and TLS session for a dial from local,
  // with 0-RTT when a ticket of an earlier connection allows it.
  base::Status Dial(const DialConfig& cfg, const SockAddr& local, std::shared_ptr<const void> keep);
  bool EarlyTried() const { return early_tried_; }

  QuicEndpoint* Endpoint() const { return endpoint_; }
  const std::shared_ptr<mem::Account>& Account() const { return acct_; }
  bool Dead() const { return dead_; }

  // ---- from conversation threads, under the endpoint's mutex ----
  base::Mutex& Mu() const RETURN_CAPABILITY(endpoint_->mu) { return endpoint_->mu; }
  // On a loop group the loop's thread stands for the mutex.
  void OnLoop() const ASSERT_CAPABILITY(endpoint_->mu) {}
  // The stream has bytes or a FIN to write.
  void Sendable(const std::shared_ptr<QStream>& s) REQUIRES(endpoint_->mu);
  // The stream has credit to give back, or its reading stopped.
  void Poke(const std::shared_ptr<QStream>& s) REQUIRES(endpoint_->mu);
  // Wanted in the endpoint's next round.
  void MarkDirty() REQUIRES(endpoint_->mu);
  // Client: the first writes go out (with 0-RTT, with the first stream's
  // bytes).
  void Begin() REQUIRES(endpoint_->mu);
  // Client: a new stream, once the peer's stream limit allows it.
  base::Result<std::shared_ptr<QStream>> Open(bool uni) EXCLUDES(endpoint_->mu);
  // Client: ends with code 0 "done" at the next round.
  void RequestClose() EXCLUDES(endpoint_->mu);
  // Closed, closing or draining.
  bool Ended() const EXCLUDES(endpoint_->mu);
  // Client: waits for the handshake's end; its failure otherwise.
  base::Status WaitHandshake() EXCLUDES(endpoint_->mu);
  QuicClient::Early EarlyState() const EXCLUDES(endpoint_->mu);
  int64_t TicketsReceived() const EXCLUDES(endpoint_->mu);

  // ---- client on a loop (quic_loop_client.cpp), on that loop only ----
  // A bidirectional stream that opens as soon as the peer's stream limit
  // allows; what it queues meanwhile waits for its ID.
  void OpenOnLoop(std::shared_ptr<QStream> s);
  // Why the connection died (a generic close when nothing said).
  base::Error Failure() const;
  bool HandshakeDone() const;
  // The peer's certificate chain (DER, leaf first), empty when it showed
  // none; on the connection's loop.
  std::vector<base::ByteVec> PeerCertificates() const;

  // ---- from the endpoint's round (mutex held, or the loop's thread) ----
  // Each asserts the mutex (OnLoop): the analysis cannot tell that the
  // round's lock is this connection's endpoint_->mu.
  bool Active() const;
  const SockAddr& Remote() const { return remote_; }
  // Still dialing: the handshake has not finished.
  bool Dialing() const;
  // When its timer is due: the next ngtcp2 expiry or probe deadline, or
  // the end of the closing period.
  ngtcp2_tstamp Expiry() const;
  // Once per round: true the first time in round r.
  bool MarkRound(uint64_t r);
  void ClearDirty();
  // Wanted again next round (the socket refuses more for now).
  void Postpone();
  void SetSlot(std::unique_ptr<ConnLimiter::Slot> slot) { slot_ = std::move(slot); }
  bool Timed() const { return timer_ != nullptr; }

  void Deliver(uint8_t* data, size_t n, const SockAddr& from, const SockAddr& to,
               ngtcp2_tstamp now);
  void Expire(ngtcp2_tstamp now);
  // What the conversations queued: credit, stopped reads, opens, a close.
  void Process();
  // Packets into the endpoint's batch, as many as the send quantum allows.
  void Write(ngtcp2_tstamp now);
  // Client liveness: keep-alive probes while streams wait for answers.
  void Watch(ngtcp2_tstamp now);
  // Loop mode: the timer to the next expiry.
  void Arm(ngtcp2_tstamp now);
  void CloseDone();
  void Fail(const base::Error& e);
  // Out of the endpoint, its streams failed, its ngtcp2 state gone.
  void Remove();

 private:
  enum class State { kActive, kClosing, kDraining };
  struct OpenReq {
    bool uni = false;
    std::shared_ptr<QStream> s;
    bool done = false;
    base::OptError err;
  };
  friend struct ConnCallbacks;  // ngtcp2's and GnuTLS's, in quic_connection.cpp

  void close(const ngtcp2_connection_close_error& cc, const base::Error& why) REQUIRES(endpoint_->mu);
  void fail(const base::Error& e) REQUIRES(endpoint_->mu);
  // A client stream has its whole answer, or will get no more of it.
  void settle(QStream* s) REQUIRES(endpoint_->mu);
  ngtcp2_tstamp probeDeadline() const;
  void addCid(std::string key);
  void resendEarly() REQUIRES(endpoint_->mu);
  base::Status setupTls(bool is_server, const DialConfig* dc);
  void fillParams(ngtcp2_settings* s, ngtcp2_transport_params* p, bool is_server, ngtcp2_tstamp now);

  // ---- constant after construction (or after Accept or Dial) ----
  QuicEndpoint* const endpoint_;
  const SockAddr remote_;
  const std::shared_ptr<mem::Account> acct_;  // server in loop mode: what the client makes us hold
  std::shared_ptr<const void> keep_;          // client credentials
  // Client 0-RTT: the tickets' cache key, and whether this connection sent
  // early data.
  std::string ticket_key_;
  bool early_tried_ = false;

  // ---- guarded by the endpoint's mutex ----
  ngtcp2_conn* conn_ GUARDED_BY(endpoint_->mu) = nullptr;
  State state_ GUARDED_BY(endpoint_->mu) = State::kActive;
  bool handshake_done_ GUARDED_BY(endpoint_->mu) = false;
  bool close_req_ GUARDED_BY(endpoint_->mu) = false;
  base::OptError fail_ GUARDED_BY(endpoint_->mu);
  std::map<int64_t, std::shared_ptr<QStream>> streams_ GUARDED_BY(endpoint_->mu);
  std::vector<std::shared_ptr<QStream>> sendable_ GUARDED_BY(endpoint_->mu);
  std::vector<std::shared_ptr<QStream>> pokes_ GUARDED_BY(endpoint_->mu);
  std::deque<OpenReq*> opens_ GUARDED_BY(endpoint_->mu);
  std::deque<std::shared_ptr<QStream>> loop_opens_ GUARDED_BY(endpoint_->mu);  // OpenOnLoop's, in order
  bool in_dirty_ GUARDED_BY(endpoint_->mu) = false;
  // Client: streams still waiting for the server's answer.
  size_t awaited_ GUARDED_BY(endpoint_->mu) = 0;
  bool early_taken_ GUARDED_BY(endpoint_->mu) = false;  // the server took our 0-RTT data
  int64_t tickets_ GUARDED_BY(endpoint_->mu) = 0;       // received from the server
  // Client 0-RTT: nothing sent yet. The first stream opens at once and its
  // first bytes leave with the ClientHello, in 0-RTT packets.
  bool held_ GUARDED_BY(endpoint_->mu) = false;
  std::atomic<bool> dead_{false};  // read without the mutex

  // ---- loop-only: the endpoint's thread, or its loop's ----
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::unique_ptr<ConnLimiter::Slot> slot_;  // its client address's place, until removed
  ngtcp2_tstamp close_deadline_ = 0;
  std::vector<uint8_t> close_pkt_;
  std::vector<std::string> cids_;  // keys in the endpoint's table (server)
  uint64_t round_ = 0;
  std::unique_ptr<loop::Timer> timer_;  // loop mode: armed to the next expiry; gone once removed
  // Client liveness: whether keep-alive probes run, and since when
  // ack-eliciting packets have gone unanswered (0: not now).
  bool probing_ = false;
  ngtcp2_tstamp unacked_since_ = 0;
  std::string server_name_;  // GnuTLS keeps a pointer to it
};

}  // namespace transport::quic
