// One QUIC connection (QuicConnection): ngtcp2's callbacks and settings,
// the TLS session, and reading, processing, writing and closing.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/transport/quic_connection.h"

namespace transport::quic {
namespace {

// Flow-control sizes: each stream starts with a 1 MiB window (1 << 20 bytes) that ngtcp2 may grow
// to 4 MiB, and the connection as a whole is capped at 16 MiB.
constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kMaxStreamWindow = 4 << 20;
constexpr uint64_t kConnWindow = 16 << 20;
// Streams a server lets its peer open at start; StreamClose grants one more per closed peer
// stream. A client grants 0 of each (fillParams), so a server cannot open streams toward it.
constexpr uint64_t kServerMaxBidi = 10000;
constexpr uint64_t kServerMaxUni = 100;

// The names SetQuicCongestionControl accepts and QuicCongestionControl reports.
constexpr std::pair<const char*, ngtcp2_cc_algo> kCcAlgos[] = {
    {"cubic", NGTCP2_CC_ALGO_CUBIC},
    {"bbr", NGTCP2_CC_ALGO_BBR},
    {"bbr2", NGTCP2_CC_ALGO_BBR2},
    {"reno", NGTCP2_CC_ALGO_RENO},
};
// BBR: on a 100 ms, 1 MB/s link with 2% loss an 8 MiB download ran at
// 0.73-0.87 MB/s against cubic's 0.12-0.13 (bench/RESULTS-notes.md).
std::atomic<int> g_cc_algo{NGTCP2_CC_ALGO_BBR};

}  // namespace

// ---- ngtcp2 callbacks: small, each on the endpoint's thread under its
// mutex (or on its loop) ----
struct ConnCallbacks {
  // Every ngtcp2 callback gets this connection as user data, because the ngtcp2 connection is
  // created with this as its user pointer.
  static QuicConnection* Q(void* ud) { return static_cast<QuicConnection*>(ud); }

  // GnuTLS reaches the ngtcp2 connection through ref_, which setupTls stores as the session
  // pointer.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    QuicConnection* qc = Q(ref->user_data);
    qc->OnLoop();
    return qc->conn_;
  }

  static void Rand(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { Random(dest, n); }

  // A new connection ID is random bytes of the requested length. A server also applies NameLoop to
  // it, derives its stateless reset token from the endpoint secret and the ID, so the same ID
  // always yields the same token, and registers the ID with the endpoint; a client just uses a
  // random token.
  static int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    QuicConnection* qc = Q(ud);
    qc->OnLoop();
    QuicEndpoint* ep = qc->endpoint_;
    Random(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ep->server) ep->NameLoop(cid->data);
    if (ep->server) {
      if (ngtcp2_crypto_generate_stateless_reset_token(token, ep->secret, sizeof ep->secret, cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
      qc->addCid(CidKey(cid->data, cid->datalen));
    } else {
      Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    }
    return 0;
  }

  // Only a server registers IDs with the endpoint, so only a server has any to drop from the
  // endpoint's table and from cids_.
  static int RemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    QuicConnection* qc = Q(ud);
    qc->OnLoop();
    if (qc->endpoint_->server) {
      std::string k = CidKey(cid->data, cid->datalen);
      qc->endpoint_->DropCid(k);
      std::erase(qc->cids_, k);
    }
    return 0;
  }

  // At the handshake's end a server sends one session ticket, automatic sending being off
  // (setupTls). A client that sent 0-RTT asks GnuTLS whether the early data was taken; if not,
  // ngtcp2 is told of the rejection and resendEarly reopens the streams. Either way
  // WaitHandshake's waiters wake.
  static int HandshakeDone(ngtcp2_conn* conn, void* ud) {
    QuicConnection* qc = Q(ud);
    qc->OnLoop();
    if (qc->endpoint_->server) {
      // A ticket for the client's next connection: resumed, and with 0-RTT
      // when early data is on. Best effort.
      (void)gnutls_session_ticket_send(qc->tls_, 1, 0);
    } else if (qc->early_tried_) {
      qc->early_taken_ = gnutls_session_get_flags(qc->tls_) & GNUTLS_SFLAGS_EARLY_DATA;
      if (!qc->early_taken_) {
        if (ngtcp2_conn_early_data_rejected(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        qc->resendEarly();
      }
    }
    qc->handshake_done_ = true;
    qc->endpoint_->hs_cv.SignalAll();
    return 0;
  }

  static int StreamOpen(ngtcp2_conn* conn, int64_t id, void* ud) {
    QuicConnection* qc = Q(ud);
    qc->OnLoop();
    // Only client-opened bidirectional streams are conversations; the others
    // are drained and credited without user data.
    if (!qc->endpoint_->server || !ngtcp2_is_bidi_stream(id)) return 0;
    // The stream is stored in streams_ before ngtcp2 gets its raw pointer as user data, so that
    // pointer has an owner for as long as ngtcp2 can hand it back.
    auto s = std::make_shared<QStream>();
    s->id = id;
    s->high_water = qc->endpoint_->st.high_water;
    qc->streams_[id] = s;
    qc->endpoint_->nstreams.fetch_add(1, std::memory_order_relaxed);
    ngtcp2_conn_set_stream_user_data(conn, id, s.get());
    HandOver(qc, std::move(s));
    return 0;
  }

  // Incoming bytes go straight into an armed target buffer while nothing is queued, with their
  // flow-control credit returned at once; the rest is appended to rq and its credit is not
  // returned here (Process returns s->credit). Data for an unowned or stopped stream is credited
  // immediately so the peer's window keeps moving.
  static int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t n, void* ud, void* sud) {
    QStream* s = static_cast<QStream*>(sud);
    QuicConnection* qc = Q(ud);
    qc->OnLoop();
    // A FIN means the peer has finished, so the stream stops counting as awaited for probing.
    if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) qc->settle(s);
    if (!s || s->discard || s->read_stopped || s->stop_read) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, n);
      ngtcp2_conn_extend_max_offset(conn, n);
      return 0;
    }
    // had records data already pending: a waiting reader is woken only by the first bytes or by
    // FIN, so a burst of packets wakes it once.
    bool had = s->rq_bytes > 0 || s->target_got > 0;
    // The target is filled only while rq is empty, or bytes would arrive out of order. Example:
    // target_len 100, target_got 40 and n 150 send 60 bytes to the target and 90 into rq.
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
      // A new buffer is added when there is none or the last is full, sized max(kChunk, n) so one
      // large delivery fits a single buffer.
      if (s->rq.empty() || s->rq.back().len == s->rq.back().cap) s->rq.push_back(Buf::Make(std::max(kChunk, n)));
      Buf& b = s->rq.back();
      size_t k = std::min(n, b.cap - b.len);
      std::memcpy(b.data.get() + b.len, data, k);
      b.len += k;
      s->rq_bytes += k;
      data += k;
      n -= k;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
    // A stream bound to a loop link is notified only while it reads on the loop; others are woken
    // through their condition variable.
    if (s->link) {
      if (s->loop_reading) s->link->Notify();
    } else if (s->read_waiting && (!had || s->fin)) {
      s->cv.SignalAll();
    }
    return 0;
  }

  // acked is the highest acknowledged end offset; front buffers lying wholly below it are freed,
  // sq_base advancing by each. Example: sq_base 0 with buffers of 100 and 50 bytes and an ack up
  // to 120 frees the first, sets sq_base to 100 and keeps the second.
  static int Acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud) {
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
      // A waiting writer wakes when the unacknowledged bytes drop below a threshold: a quarter of
      // high_water for linked streams, all of it for others. With high_water 1 MiB a linked writer
      // is notified at 256 KiB outstanding.
      if (fin_now || (s->write_waiting && s->end - s->acked <= s->high_water / 4)) s->link->Notify();
    } else if (s->write_waiting && s->end - s->acked < s->high_water) {
      s->cv.SignalAll();
    }
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void* ud, void* sud) {
    QStream* s = static_cast<QStream*>(sud);
    QuicConnection* qc = Q(ud);
    qc->OnLoop();
    if (s) qc->settle(s);
    // Only the first reset sets the read error, with the peer's code; later ones keep it.
    if (s && !s->rerr) {
      s->rerr = Closed(fmt::format("transport: stream reset by peer (code {})", code));
      s->notifyLocked();
    }
    return 0;
  }

  // Called when our own read side stops; a peer's STOP_SENDING instead makes
  // ngtcp2 reset our sending side, which the write round reports.
  static int StopSending(ngtcp2_conn*, int64_t, uint64_t, void*, void* sud) {
    if (QStream* s = static_cast<QStream*>(sud)) s->read_stopped = true;
    return 0;
  }

  // The stream is failed for every waiter and leaves streams_; the endpoint count drops only if it
  // was in the map, which a server's peer uni streams never are.
  static int StreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void* sud) {
    QuicConnection* qc = Q(ud);
    qc->OnLoop();
    if (QStream* s = static_cast<QStream*>(sud)) {
      qc->settle(s);
      s->failLocked(Closed("transport: stream closed"));
    }
    if (qc->streams_.erase(id)) qc->endpoint_->nstreams.fetch_sub(1, std::memory_order_relaxed);
    // Keep the peer's stream budget constant: one closed, one more allowed.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    return 0;
  }

  // Client: the server raised its stream limit, so a connection with opens still queued is handed
  // to Touch and Process retries the ones it blocked.
  static int ExtendStreams(ngtcp2_conn*, uint64_t, void* ud) {
    QuicConnection* qc = Q(ud);
    qc->OnLoop();
    if (!qc->opens_.empty() || !qc->loop_opens_.empty()) qc->endpoint_->Touch(qc);
    return 0;
  }

  static int ExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    // A stream parked on its exhausted window is a candidate again; the write
    // round that follows every read picks it up.
    QuicConnection* qc = Q(ud);
    qc->OnLoop();
    auto it = qc->streams_.find(id);
    // Only streams with unsent bytes rejoin; a stream with just a FIN left is never parked by
    // Write.
    if (it != qc->streams_.end() && it->second->sent < it->second->end) qc->Sendable(it->second);
    return 0;
  }

  // Client hello hook: QUIC requires ALPN, and ours is the only one; early
  // data's anti-replay check runs inside it, one ClientHello at a time.
  static int ServerHelloHook(gnutls_session_t s, unsigned htype, unsigned when, unsigned,
                             const gnutls_datum_t*) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    // The anti-replay check runs on every hook call, before the PRE/POST split; the ALPN check
    // only after the ClientHello was parsed.
    if (ref && Q(ref->user_data)->endpoint_->tls->early_data) AntiReplayHook(htype, when);
    if (when != GNUTLS_HOOK_POST) return 0;
    return AlpnIsOurs(s) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }

  // Client: each ticket the server sends is kept, with its transport
  // parameters, for a later connection's 0-RTT.
  static int TicketHook(gnutls_session_t s, unsigned htype, unsigned, unsigned,
                        const gnutls_datum_t*) {
    // Only NewSessionTicket messages are kept, and only by a connection with a ticket key, which
    // Dial sets.
    if (htype != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    QuicConnection* qc = ref ? Q(ref->user_data) : nullptr;
    if (!qc || qc->ticket_key_.empty()) return 0;
    qc->OnLoop();
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(qc->conn_);
    gnutls_datum_t d{};
    // A ticket is stored only when the server's transport parameters are known and GnuTLS gives
    // resumption data; GnuTLS's copy is freed once copied into the cache.
    if (!p || gnutls_session_get_data2(s, &d) < 0) return 0;
    PutQuicTicket(qc->ticket_key_, base::ByteVec(d.data, d.data + d.size), *p);
    qc->tickets_++;
    gnutls_free(d.data);
    return 0;
  }

  // Zeroing first leaves every callback not set here null. Servers handle the client's Initial;
  // clients create it, handle Retry and learn of raised stream limits; the rest is shared.
  static void Fill(ngtcp2_callbacks* cb, bool is_server) {
    std::memset(cb, 0, sizeof *cb);
    if (is_server) {
      cb->recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb->client_initial = ngtcp2_crypto_client_initial_cb;
      cb->recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb->extend_max_local_streams_bidi = ExtendStreams;
      cb->extend_max_local_streams_uni = ExtendStreams;
    }
    cb->recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb->handshake_completed = HandshakeDone;
    cb->encrypt = ngtcp2_crypto_encrypt_cb;
    cb->decrypt = ngtcp2_crypto_decrypt_cb;
    cb->hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb->recv_stream_data = RecvStreamData;
    cb->acked_stream_data_offset = Acked;
    cb->stream_open = StreamOpen;
    cb->stream_close = StreamClose;
    cb->rand = Rand;
    cb->get_new_connection_id = NewCid;
    cb->remove_connection_id = RemoveCid;
    cb->update_key = ngtcp2_crypto_update_key_cb;
    cb->stream_reset = StreamReset;
    cb->extend_max_stream_data = ExtendStreamData;
    cb->delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb->delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb->get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb->stream_stop_sending = StopSending;
    cb->version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  }
};

QuicConnection::~QuicConnection() {
  // Remove may already have freed both handles and nulled them, hence the checks; ngtcp2 goes
  // first because it holds the TLS session as its native handle.
  OnLoop();  // the last owner: nobody else reaches it any more
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// ---- setting up ----

void QuicConnection::fillParams(ngtcp2_settings* s, ngtcp2_transport_params* p, bool is_server,
                                ngtcp2_tstamp now) {
  ngtcp2_settings_default(s);
  s->initial_ts = now;
  s->cc_algo = ngtcp2_cc_algo(g_cc_algo.load());
  s->max_window = kConnWindow;
  s->max_stream_window = kMaxStreamWindow;
  // Only a server takes its handshake limit from the endpoint settings; Dial sets the client's.
  if (is_server) s->handshake_timeout = uint64_t(endpoint_->st.handshake_timeout.count());
  ngtcp2_transport_params_default(p);
  p->initial_max_stream_data_bidi_local = kStreamWindow;
  p->initial_max_stream_data_bidi_remote = kStreamWindow;
  p->initial_max_stream_data_uni = kStreamWindow;
  p->initial_max_data = kConnWindow;
  // A client allows its peer no streams of either kind.
  p->initial_max_streams_bidi = is_server ? kServerMaxBidi : 0;
  p->initial_max_streams_uni = is_server ? kServerMaxUni : 0;
  auto idle = is_server ? endpoint_->st.idle_timeout : endpoint_->client_idle;
  p->max_idle_timeout = uint64_t(idle.count());
  // At most 4 of the peer's connection IDs are kept at once.
  p->active_connection_id_limit = 4;
}

// Creates the TLS session for the role: a server gets priorities, certificate, ticket key, early
// data and the ClientHello hook; a client gets the ticket hook, priorities, the credentials in
// keep_ and verification against the server name. ref_ ties the session back to this connection,
// and the session is handed to conn_ last, so conn_ must exist before this runs.
base::Status QuicConnection::setupTls(bool is_server, const DialConfig* dc) {
  OnLoop();
  const TlsConfig* tls = endpoint_->tls.get();
  // QUIC has no EndOfEarlyData message; tickets go out from the
  // handshake's end (HandshakeDone), when ngtcp2 can carry them.
  unsigned flags = is_server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT;
  // A client always allows early data; a server only when its configuration turns it on.
  if (!is_server || tls->early_data) flags |= GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&tls_, flags);
  if (rv < 0) return base::Fail(fmt::format("tls: init: {}", gnutls_strerror(rv)));
  if (is_server) {
    gnutls_priority_set(tls_, tls->quic_prio);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tls->cred);
    // A node relaying to another shows its certificate on the kept
    // connection, as it would on TLS over TCP.
    SetTcpClientAuth(tls_, *tls);
    gnutls_session_ticket_enable_server(tls_, &tls->ticket_key);
    // QUIC takes 0-RTT data up to the transport's flow control, so TLS's
    // own limit must be the largest (RFC 9001, 4.6.1).
    if (tls->early_data) EnableEarlyData(tls_, 0xffffffffu, false);
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_BOTH,
                                       ConnCallbacks::ServerHelloHook);
    if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return base::Fail("tls: quic setup failed");
  } else {
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                       GNUTLS_HOOK_POST, ConnCallbacks::TicketHook);
    rv = gnutls_priority_set_direct(tls_, kQuicClientPrio, nullptr);
    if (rv < 0) return base::Fail(fmt::format("tls: priority: {}", gnutls_strerror(rv)));
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE,
                           static_cast<gnutls_certificate_credentials_t>(const_cast<void*>(keep_.get())));
    server_name_ = ServerNameOf(*dc);
    SetVerify(tls_, *dc, server_name_);
    if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return base::Fail("tls: quic setup failed");
  }
  SetAlpn(tls_);
  ref_.get_conn = ConnCallbacks::GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// Server: builds the ngtcp2 side for a client's first packet. Our source ID is random with
// NameLoop applied, and the transport parameters carry the client's original destination ID and a
// reset token derived from the secret. Both our ID and the client's chosen destination ID are
// registered, so packets sent to either find this connection. Returns false on any failure.
bool QuicConnection::Accept(const ngtcp2_pkt_hd& hd, const SockAddr& from, const SockAddr& to,
                            ngtcp2_tstamp now) {
  OnLoop();
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  Random(scid.data, scid.datalen);
  endpoint_->NameLoop(scid.data);
  ngtcp2_callbacks cb;
  ConnCallbacks::Fill(&cb, true);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillParams(&s, &p, true, now);
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, endpoint_->secret,
                                                   sizeof endpoint_->secret, &scid) != 0)
    return false;
  // The packet's destination is our address, so it is the path's local end and its sender the
  // remote one.
  ngtcp2_path path{{const_cast<sockaddr*>(to.sa()), to.len},
                   {const_cast<sockaddr*>(from.sa()), from.len}, nullptr};
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this) != 0)
    return false;
  if (!setupTls(true, nullptr)) return false;
  ngtcp2_conn_set_keep_alive_timeout(conn_, uint64_t(endpoint_->st.keep_alive.count()));
  if (endpoint_->lp)
    timer_ = std::make_unique<loop::Timer>(*endpoint_->lp, [this] { endpoint_->onConnTimer(this); });
  for (auto k : {CidKey(scid.data, scid.datalen), CidKey(hd.dcid.data, hd.dcid.datalen)})
    addCid(std::move(k));
  return true;
}

// The key goes into the endpoint's table with a shared reference and into cids_, so Remove can
// unregister every key.
void QuicConnection::addCid(std::string key) {
  endpoint_->AddCid(key, shared_from_this());
  cids_.push_back(std::move(key));
}

// Client set-up: builds the ticket key, takes the newest stored ticket (or, with TestReuseTicket,
// always the first), makes random IDs and client settings, creates the ngtcp2 connection and TLS
// session, and tries 0-RTT when the ticket allows it.
base::Status QuicConnection::Dial(const DialConfig& cfg, const SockAddr& local,
                                  std::shared_ptr<const void> keep) {
  OnLoop();  // the endpoint's thread is not running yet
  keep_ = std::move(keep);
  // A ticket skips the certificate's check: only a dial that would trust
  // the same server, and show the same client certificate, may use it.
  ticket_key_ = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", cfg.Addr, ServerNameOf(cfg), cfg.CAFile,
                            cfg.Pin, cfg.Insecure, cfg.CertFile, cfg.KeyFile);
  base::ByteVec ticket;
  ngtcp2_transport_params early{};
  bool resume = TakeQuicTicket(ticket_key_, cfg.TestReuseTicket, &ticket, &early);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kScidLen;
  scid.datalen = kScidLen;
  Random(dcid.data, dcid.datalen);
  Random(scid.data, scid.datalen);
  ngtcp2_callbacks cb;
  ConnCallbacks::Fill(&cb, false);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  ngtcp2_tstamp now = Now();
  fillParams(&s, &p, false, now);
  // Clients give up a handshake after 10 s unless the probe limit below is shorter.
  s.handshake_timeout = 10 * NGTCP2_SECONDS;
  // A 0-RTT dial returns before the server answered: a server gone silent
  // shows as a handshake that does not finish, within the probes' limit.
  if (resume && !cfg.Ready && cfg.ProbeTimeout.count() > 0)
    s.handshake_timeout = std::min<uint64_t>(s.handshake_timeout, uint64_t(cfg.ProbeTimeout.count()));
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len},
                   {const_cast<sockaddr*>(remote_.sa()), remote_.len}, nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                                  this);
  if (rv != 0) return base::Fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  if (auto st = setupTls(false, &cfg); !st) return st;
  if (endpoint_->lp)
    timer_ = std::make_unique<loop::Timer>(*endpoint_->lp, [this] { endpoint_->onConnTimer(this); });
  // 0-RTT needs the ticket accepted by GnuTLS, an early data allowance above 0 and cfg.Ready
  // unset; a loaded ticket without that allowance still resumes the session, without early data.
  if (resume && gnutls_session_set_data(tls_, ticket.data(), ticket.size()) == 0 &&
      gnutls_record_get_max_early_data_size(tls_) > 0 && !cfg.Ready) {
    // 0-RTT: streams open and send at once, within the limits the server
    // gave last time; the handshake runs meanwhile.
    ngtcp2_conn_set_early_remote_transport_params(conn_, &early);
    early_tried_ = true;
  }
  return {};
}

// ---- from conversations ----

void QuicConnection::MarkDirty() {
  // A connection joins the dirty list once until ClearDirty resets in_dirty_, and a dead one never
  // joins.
  if (!in_dirty_ && !dead_) {
    in_dirty_ = true;
    endpoint_->AddDirty(shared_from_this());
  }
}

// poked keeps a stream in pokes_ once until Process has returned its credit and carried out a stop
// request.
void QuicConnection::Poke(const std::shared_ptr<QStream>& s) {
  if (!s->poked) {
    s->poked = true;
    pokes_.push_back(s);
  }
  MarkDirty();
}

// in_sendable keeps a stream in sendable_ once; Write drops it when it has nothing to send.
void QuicConnection::Sendable(const std::shared_ptr<QStream>& s) {
  if (!s->in_sendable) {
    s->in_sendable = true;
    sendable_.push_back(s);
  }
  MarkDirty();
}

// With 0-RTT the connection is held off the dirty list, so nothing is sent until a stream's first
// bytes (see Open); Write clears held_.
void QuicConnection::Begin() {
  if (early_tried_)
    held_ = true;
  else
    MarkDirty();
}

// With held_ and a bidirectional stream, ngtcp2 opens it at once under the endpoint mutex.
// Otherwise an OpenReq on this stack frame joins opens_, the loop is woken and the caller sleeps
// until Process or fail sets done; both pop the request from opens_ before signalling, so it is
// gone before this frame ends.
base::Result<std::shared_ptr<QStream>> QuicConnection::Open(bool uni) {
  auto s = std::make_shared<QStream>();
  s->high_water = 1 << 20;
  OpenReq r;
  r.uni = uni;
  r.s = s;
  base::MutexLock lk(endpoint_->mu);
  // After death the first recorded failure is reported, or a plain closed error when none was.
  if (dead_) return base::Fail(fail_ ? *fail_ : Closed("transport: connection closed"));
  if (held_ && !uni) {
    // Opened here, the loop not woken: the stream's first bytes wake it,
    // and go out with the ClientHello.
    int64_t id;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, s.get()) == 0) {
      s->id = id;
      streams_[id] = s;
      endpoint_->nstreams.fetch_add(1, std::memory_order_relaxed);
      s->awaited = true;
      awaited_++;
      return s;
    }
  }
  opens_.push_back(&r);
  MarkDirty();
  endpoint_->Wake();
  while (!r.done) s->cv.Wait(endpoint_->mu);
  if (r.err) return base::Fail(*r.err);
  return s;
}

// The loop's own open: no waiting, the stream is queued for Process or failed at once when the
// connection is dead.
void QuicConnection::OpenOnLoop(std::shared_ptr<QStream> s) {
  OnLoop();
  if (dead_) {
    s->failLocked(Failure());
    return;
  }
  loop_opens_.push_back(std::move(s));
  MarkDirty();
}

base::Error QuicConnection::Failure() const {
  OnLoop();
  return fail_ ? *fail_ : Closed("transport: connection closed");
}

bool QuicConnection::HandshakeDone() const {
  OnLoop();
  return handshake_done_;
}

void QuicConnection::RequestClose() {
  base::MutexLock lk(endpoint_->mu);
  if (!dead_) {
    close_req_ = true;
    MarkDirty();
  }
}

bool QuicConnection::Ended() const {
  base::MutexLock lk(endpoint_->mu);
  return dead_ || state_ != State::kActive;
}

// Sleeps on hs_cv until HandshakeDone signals, or fail or Remove marks the connection dead.
base::Status QuicConnection::WaitHandshake() {
  base::MutexLock lk(endpoint_->mu);
  while (!handshake_done_ && !dead_) endpoint_->hs_cv.Wait(endpoint_->mu);
  if (!handshake_done_)
    return base::Fail(fail_ ? *fail_ : Closed("transport: quic handshake failed"));
  return {};
}

// kNone without 0-RTT, kPending until the handshake ends, then kAccepted or kRejected as
// HandshakeDone found.
QuicClient::Early QuicConnection::EarlyState() const {
  base::MutexLock lk(endpoint_->mu);
  if (!early_tried_) return QuicClient::Early::kNone;
  if (!handshake_done_) return QuicClient::Early::kPending;
  return early_taken_ ? QuicClient::Early::kAccepted : QuicClient::Early::kRejected;
}

int64_t QuicConnection::TicketsReceived() const {
  base::MutexLock lk(endpoint_->mu);
  return tickets_;
}

// ---- from the endpoint's round ----

bool QuicConnection::Active() const {
  OnLoop();
  return state_ == State::kActive && conn_;
}

bool QuicConnection::Dialing() const {
  OnLoop();
  return state_ == State::kActive && !handshake_done_;
}

// A deadline holds only while probing and with bytes unacknowledged since unacked_since_;
// UINT64_MAX means none. Example: bytes in flight since t with a 3 s probe_timeout give t + 3 s.
ngtcp2_tstamp QuicConnection::probeDeadline() const {
  return probing_ && unacked_since_ ? unacked_since_ + endpoint_->probe_timeout : UINT64_MAX;
}

// While active, the earlier of ngtcp2's timer and the probe deadline; afterwards, the end of the
// closing or draining period.
ngtcp2_tstamp QuicConnection::Expiry() const {
  OnLoop();
  return state_ == State::kActive ? std::min(ngtcp2_conn_get_expiry(conn_), probeDeadline())
                                  : close_deadline_;
}

// True once per round number, so a connection reached several times in one round is handled once.
bool QuicConnection::MarkRound(uint64_t r) {
  if (round_ == r) return false;
  round_ = r;
  return true;
}

void QuicConnection::ClearDirty() {
  OnLoop();
  in_dirty_ = false;
}

void QuicConnection::Postpone() {
  OnLoop();
  MarkDirty();
}

// awaited_ counts streams still expecting the peer's data; settle takes a stream out of it once.
void QuicConnection::settle(QStream* s) {
  if (s->awaited) {
    s->awaited = false;
    awaited_--;
  }
}

// Client: the server refused our 0-RTT data, and ngtcp2 forgot the streams
// that carried it. They open again and send everything from the start.
void QuicConnection::resendEarly() {
  // Uni streams are reopened too. A stream that fails to reopen is failed and uncounted; the
  // others restart from offset 0 with their FIN flags cleared.
  auto old = std::move(streams_);
  streams_.clear();
  for (auto& [oid, s] : old) {
    int64_t id;
    int rv = ngtcp2_is_bidi_stream(oid) ? ngtcp2_conn_open_bidi_stream(conn_, &id, s.get())
                                        : ngtcp2_conn_open_uni_stream(conn_, &id, s.get());
    if (rv != 0) {
      settle(s.get());
      s->failLocked(base::Error(fmt::format("transport: open stream: {}", ngtcp2_strerror(rv))));
      endpoint_->nstreams.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    s->id = id;
    s->sent = 0;
    s->fin_sent = s->fin_with_data = false;
    streams_[id] = s;
    if (s->end > 0 || s->fin_queued) Sendable(s);
  }
}

// A connection whose expiry has come (or whose closing period is over).
void QuicConnection::Expire(ngtcp2_tstamp now) {
  OnLoop();
  if (state_ != State::kActive) {
    Remove();
    return;
  }
  // The probe deadline is checked first: a waited-on connection whose bytes stayed unacknowledged
  // for probe_timeout closes with an application error whose reason is the 12-byte text.
  if (probeDeadline() <= now) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(
        &cc, 0, reinterpret_cast<const uint8_t*>("unresponsive"), 12);
    close(cc, Closed(fmt::format("transport: quic: no answer from the server for {}",
                                 base::FormatDuration(std::chrono::nanoseconds(endpoint_->probe_timeout)))));
    return;
  }
  // 0 means ngtcp2 did its timed work and the connection is touched so it writes. Idle and
  // handshake timeouts remove it without sending a CONNECTION_CLOSE; any other error sends one.
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) {
    endpoint_->Touch(this);
  } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail(Closed("transport: quic idle timeout"));
    Remove();
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail(Closed("transport: quic handshake timeout"));
    Remove();
  } else {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    close(cc, Closed(fmt::format("transport: quic: {}", ngtcp2_strerror(rv))));
  }
}

void QuicConnection::Watch(ngtcp2_tstamp now) {
  OnLoop();
  // Client only, after the handshake: keep-alive probing is on while any stream or open waits on
  // the server and off otherwise, and unacked_since_ tracks how long bytes have been in flight.
  if (endpoint_->server || endpoint_->probe_timeout == 0 || !handshake_done_) return;
  bool want = awaited_ > 0 || !opens_.empty() || !loop_opens_.empty();
  if (want != probing_) {
    probing_ = want;
    // A probe every third of the time-out, and often enough that the
    // negotiated idle time-out never ends a connection that is waited on.
    ngtcp2_duration every = 0;
    if (want) {
      // Example: probe_timeout 3 s, client idle 0 and server idle 30 s give min(1 s, 15 s) = 1 s;
      // the floor is 1 ms.
      every = endpoint_->probe_timeout / 3;
      uint64_t idle = uint64_t(endpoint_->client_idle.count());
      const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
      if (rp && rp->max_idle_timeout && (idle == 0 || rp->max_idle_timeout < idle))
        idle = rp->max_idle_timeout;
      if (idle) every = std::min<ngtcp2_duration>(every, idle / 2);
      every = std::max<ngtcp2_duration>(every, NGTCP2_MILLISECONDS);
    }
    ngtcp2_conn_set_keep_alive_timeout(conn_, every);
  }
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  // unacked_since_ marks the start of continuous bytes in flight, and Deliver clears it on every
  // packet that reads without error.
  if (cs.bytes_in_flight == 0)
    unacked_since_ = 0;
  else if (unacked_since_ == 0)
    unacked_since_ = now;
}

void QuicConnection::Deliver(uint8_t* data, size_t n, const SockAddr& from, const SockAddr& to,
                             ngtcp2_tstamp now) {
  OnLoop();
  // While closing, every incoming packet is answered with the saved CONNECTION_CLOSE; while
  // draining, packets are dropped.
  if (state_ == State::kClosing) {
    if (!close_pkt_.empty()) endpoint_->sendRaw(close_pkt_.data(), close_pkt_.size(), from, to);
    return;
  }
  if (state_ == State::kDraining || !conn_) return;
  bool server = endpoint_->server;
  ngtcp2_path path{{const_cast<sockaddr*>(to.sa()), to.len},
                   {const_cast<sockaddr*>(from.sa()), from.len}, nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, now);
  // AntiReplayHook can run inside the read, so a server calls AntiReplayRelease after every read,
  // whatever it returned.
  if (server) AntiReplayRelease();
  if (rv == 0) {
    unacked_since_ = 0;  // the peer answers
    endpoint_->Touch(this);
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    state_ = State::kDraining;
    // Draining lasts three PTOs from now.
    close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
    std::string why = "transport: connection closed by peer";
    ngtcp2_connection_close_error cc{};
    // A TLS alert comes as NGTCP2_CRYPTO_ERROR with the alert number in the low byte of the code.
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    // A refused handshake comes as a TLS alert; its name tells the client
    // why (a client certificate that the relay requires, say).
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
        (cc.error_code & ~uint64_t(0xff)) == NGTCP2_CRYPTO_ERROR)
      if (const char* name =
              gnutls_alert_get_name(gnutls_alert_description_t(cc.error_code & 0xff)))
        why += fmt::format(": tls alert: {}", name);
    fail(Closed(why));
    if (endpoint_->lp) endpoint_->Touch(this);  // its timer now counts down the draining period
    return;
  }
  // A dropped connection or a Retry is removed without a closing packet.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    fail(Closed(fmt::format("transport: quic: {}", ngtcp2_strerror(rv))));
    Remove();
    return;
  }
  ngtcp2_connection_close_error cc;
  std::string why;
  base::ErrKind kind = base::ErrKind::kClosed;
  // A local TLS failure closes with its alert; a client whose certificate check failed reports
  // GnuTLS's verification text and the unverified-peer kind instead.
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    why = fmt::format("transport: quic handshake: tls alert {}", alert);
    unsigned status = tls_ ? gnutls_session_get_verify_cert_status(tls_) : 0;
    gnutls_datum_t out{};
    if (!server && status != 0 &&
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      why = fmt::format("transport: quic handshake: certificate: {}", reinterpret_cast<char*>(out.data));
      gnutls_free(out.data);
      kind = base::ErrKind::kUnverifiedPeer;
    }
    // A server tells on_refused about a client certificate that ClientCertRefusal reports as
    // refused, with kind quic and the peer's address.
    if (server && endpoint_->st.on_refused && tls_) {
      // An empty Certificate under GNUTLS_CERT_REQUIRE makes GnuTLS send
      // certificate_required.
      std::string refused =
          ClientCertRefusal(tls_, *endpoint_->tls, alert == GNUTLS_A_CERTIFICATE_REQUIRED);
      if (!refused.empty()) {
        static const Kind k = "quic";
        endpoint_->st.on_refused(k, AddrText(remote_.sa()), refused);
      }
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    why = fmt::format("transport: quic: {}", ngtcp2_strerror(rv));
  }
  close(cc, base::Error(why, kind));
}

// Carries out conversation requests in order: returns stream credit and stops reads, opens queued
// streams up to the peer's limit, then a requested close. Opens stop at the first blocked one,
// keeping their order, and ExtendStreams brings the connection back.
void QuicConnection::Process() {
  OnLoop();
  for (auto& s : pokes_) {
    s->poked = false;
    if (s->credit) {
      ngtcp2_conn_extend_max_stream_offset(conn_, s->id, s->credit);
      ngtcp2_conn_extend_max_offset(conn_, s->credit);
      s->credit = 0;
    }
    if (s->stop_read && !s->read_stopped) {
      s->read_stopped = true;
      settle(s.get());
      ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
    }
  }
  pokes_.clear();
  while (!opens_.empty()) {
    OpenReq* r = opens_.front();
    int64_t id;
    int rv = r->uni ? ngtcp2_conn_open_uni_stream(conn_, &id, r->s.get())
                    : ngtcp2_conn_open_bidi_stream(conn_, &id, r->s.get());
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;  // the peer extends MAX_STREAMS later
    opens_.pop_front();
    if (rv != 0) {
      r->err = base::Error(fmt::format("transport: open stream: {}", ngtcp2_strerror(rv)));
    } else {
      r->s->id = id;
      streams_[id] = r->s;
      endpoint_->nstreams.fetch_add(1, std::memory_order_relaxed);
      if (!r->uni) {
        r->s->awaited = true;
        awaited_++;
      }
      if (r->s->end > 0 || r->s->fin_queued) Sendable(r->s);
    }
    r->done = true;
    r->s->cv.SignalAll();
  }
  while (!loop_opens_.empty()) {
    std::shared_ptr<QStream>& s = loop_opens_.front();
    // Given up before it opened, with nothing to say: the peer never hears of it.
    if (!s->link && s->end == 0) {
      loop_opens_.pop_front();
      continue;
    }
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, s.get());
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    auto st = std::move(s);
    loop_opens_.pop_front();
    if (rv != 0) {
      st->failLocked(base::Error(fmt::format("transport: open stream: {}", ngtcp2_strerror(rv))));
      continue;
    }
    st->id = id;
    streams_[id] = st;
    endpoint_->nstreams.fetch_add(1, std::memory_order_relaxed);
    st->awaited = true;
    awaited_++;
    if (st->end > 0 || st->fin_queued) Sendable(st);
  }
  if (close_req_) CloseDone();
}

// Fills up to max_pkts packets. Each pass picks a candidate: streams with nothing to send or no
// stream window leave sendable_ by swap with the last entry, so order is not kept, and streams
// blocked only by the connection window are skipped but kept. Up to 16 vectors cover queued
// buffers from the stream's sent offset.
void QuicConnection::Write(ngtcp2_tstamp now) {
  OnLoop();
  ngtcp2_conn* conn = conn_;
  held_ = false;
  size_t maxpl = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), kTxSlot);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  // Example: a 64 KiB quantum with 1452-byte packets gives 45, clamped between 1 and kMaxTxPkts.
  size_t max_pkts = std::clamp<size_t>(quantum / maxpl, 1, kMaxTxPkts);
  size_t pkts = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto& cand = sendable_;
  size_t ci = 0;
  for (;;) {
    QStream* s = nullptr;
    ngtcp2_vec vec[16];
    size_t vn = 0;
    // MORE lets ngtcp2 return WRITE_MORE, so another stream's data may share the packet.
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
      // A stream out of window leaves the candidates until the peer widens
      // it (ExtendStreamData): thousands of unread streams then cost no
      // write attempt each per packet.
      if (data && ngtcp2_conn_get_max_stream_data_left(conn, c->id) == 0) {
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
          vec[vn++] = {b.data.get() + (from - off), size_t(bend - from)};
        }
        off = bend;
      }
      // FIN goes only when the vectors reach end; with 16 buffers cut short, off stays below end
      // and FIN waits.
      if (s->fin_queued && off >= s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    uint8_t* dst = endpoint_->txSlot();
    if (!dst) {  // loop mode, the socket refuses more: the rest waits
      MarkDirty();
      break;
    }
    ngtcp2_pkt_info pi;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nw = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dst, maxpl, &ndatalen, flags,
                                                s ? s->id : -1, vec, vn, now);
    // ndatalen counts the stream bytes accepted, even on WRITE_MORE, so sent advances before nw is
    // checked.
    if (s && ndatalen >= 0) {
      s->sent += uint64_t(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end && !s->fin_sent) {
        s->fin_sent = true;
        // Acked needs to know whether the FIN left with data or alone.
        s->fin_with_data = ndatalen > 0;
      }
    }
    if (nw < 0) {
      // The packet is unfinished; the next pass picks a stream again, the same one if it still has
      // data.
      if (nw == NGTCP2_ERR_WRITE_MORE) continue;
      // This stream is blocked; the next candidate is tried.
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        ci++;
        continue;
      }
      if (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s && !s->werr) {
          s->werr = Closed("transport: stream closed");
          s->notifyLocked();
        }
        // The stream now has a write error, so the next pass drops it from the candidates.
        continue;
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, int(nw), nullptr, 0);
      close(cc, Closed(fmt::format("transport: quic: {}", ngtcp2_strerror(int(nw)))));
      return;
    }
    // 0 means ngtcp2 has nothing more to send now.
    if (nw == 0) break;
    endpoint_->queuePacket(dst, size_t(nw), &ps.path.remote, &ps.path.local);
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

void QuicConnection::Arm(ngtcp2_tstamp now) {
  OnLoop();
  if (!timer_ || !conn_) return;
  // Expiry stopping at UINT64_MAX means nothing is due, so the timer stops. Example: an expiry 2.7
  // ms away arms the timer for 2 ms.
  ngtcp2_tstamp e = Expiry();
  if (e == UINT64_MAX) {
    timer_->Stop();
    return;
  }
  // Rounded down: the loop's timers count whole milliseconds, and the
  // pacer's next send is often less than one away; rounded up, a bulk
  // download got one send quantum (64 KiB) per millisecond at most. A
  // timer that fires early finds the connection not yet due and arms it
  // again.
  uint64_t ms = e > now ? (e - now) / NGTCP2_MILLISECONDS : 0;
  timer_->Start(std::chrono::milliseconds(ms));
}

void QuicConnection::CloseDone() {
  OnLoop();
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, 0, reinterpret_cast<const uint8_t*>("done"), 4);
  close(cc, Closed("transport: connection closed"));
}

// Acts on the first close only: builds CONNECTION_CLOSE once, keeps a copy for Deliver to repeat
// while closing, sets the closing period to three PTOs, then fails every waiter.
void QuicConnection::close(const ngtcp2_connection_close_error& cc, const base::Error& why) {
  if (state_ != State::kActive || !conn_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  uint8_t buf[kTxSlot];
  ngtcp2_tstamp now = Now();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &cc, now);
  if (n > 0) {
    close_pkt_.assign(buf, buf + n);
    endpoint_->queuePacket(buf, size_t(n), &ps.path.remote, &ps.path.local);
  }
  state_ = State::kClosing;
  close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  fail(why);
  if (endpoint_->lp) endpoint_->Touch(this);  // its timer now counts down the closing period
}

void QuicConnection::Fail(const base::Error& e) {
  OnLoop();
  fail(e);
}

// Marks the connection dead, keeps the first error, fails streams and pending opens and wakes
// handshake waiters; ngtcp2 and TLS stay until Remove.
void QuicConnection::fail(const base::Error& e) {
  dead_ = true;
  if (!fail_) fail_ = e;
  for (auto& [id, s] : streams_) s->failLocked(e);
  for (OpenReq* r : opens_) {
    r->err = e;
    r->done = true;
    r->s->cv.SignalAll();
  }
  opens_.clear();
  for (auto& s : loop_opens_) s->failLocked(e);
  loop_opens_.clear();
  endpoint_->hs_cv.SignalAll();
}

void QuicConnection::Remove() {
  OnLoop();
  // self holds a reference for the rest of the call, since Unregister drops the ones the
  // endpoint's tables hold.
  auto self = shared_from_this();
  endpoint_->Unregister(this, cids_);
  cids_.clear();
  slot_.reset();
  dead_ = true;
  sendable_.clear();
  pokes_.clear();
  for (auto& [id, s] : streams_) s->failLocked(Closed("transport: connection closed"));
  // Each entry in streams_ was counted when added, so the count drops by the map's size.
  endpoint_->nstreams.fetch_sub(streams_.size(), std::memory_order_relaxed);
  streams_.clear();
  for (auto& s : loop_opens_) s->failLocked(Closed("transport: connection closed"));
  loop_opens_.clear();
  timer_.reset();
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (tls_) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
  endpoint_->hs_cv.SignalAll();
}

}  // namespace transport::quic

namespace transport {

// fillParams reads the value when a connection is set up, so a change affects later connections
// only; an unknown name returns false and changes nothing.
bool SetQuicCongestionControl(const std::string& name) {
  for (auto& [n, algo] : quic::kCcAlgos) {
    if (name == n) {
      quic::g_cc_algo = algo;
      return true;
    }
  }
  return false;
}

// Returns the name matching the current value, or an empty string when no entry matches.
std::string QuicCongestionControl() {
  for (auto& [n, algo] : quic::kCcAlgos)
    if (algo == quic::g_cc_algo) return n;
  return "";
}

}  // namespace transport

namespace transport::quic {

// Copies the peer's chain as GnuTLS holds it; empty without a session or without certificates.
std::vector<base::ByteVec> QuicConnection::PeerCertificates() const {
  std::vector<base::ByteVec> out;
  if (!tls_) return out;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &n);
  for (unsigned i = 0; certs && i < n; i++)
    out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

}  // namespace transport::quic
