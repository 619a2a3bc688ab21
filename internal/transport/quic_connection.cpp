// One QUIC connection's side of the endpoint: ngtcp2's callbacks and
// settings, the TLS session, and reading, processing, writing and closing
// a connection.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/transport/quic_internal.h"

namespace transport::quic {
namespace {

constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kMaxStreamWindow = 4 << 20;
constexpr uint64_t kConnWindow = 16 << 20;
constexpr uint64_t kServerMaxBidi = 10000;
constexpr uint64_t kServerMaxUni = 100;

// ---- ngtcp2 callbacks: small, each on the loop thread under mu ----

QConn* Q(void* ud) { return static_cast<QConn*>(ud); }

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QConn*>(ref->user_data)->conn; }

void RandCb(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { Random(dest, n); }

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

// Client: the server refused our 0-RTT data, and ngtcp2 forgot the streams
// that carried it. They open again and send everything from the start.
void ResendEarly(QConn* qc) {
  auto old = std::move(qc->streams);
  qc->streams.clear();
  for (auto& [oid, s] : old) {
    int64_t id;
    int rv = ngtcp2_is_bidi_stream(oid) ? ngtcp2_conn_open_bidi_stream(qc->conn, &id, s.get())
                                        : ngtcp2_conn_open_uni_stream(qc->conn, &id, s.get());
    if (rv != 0) {
      Settle(qc, s.get());
      s->failLocked(base::Error(fmt::format("transport: open stream: {}", ngtcp2_strerror(rv))));
      qc->ep->nstreams.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    s->id = id;
    s->sent = 0;
    s->fin_sent = s->fin_with_data = false;
    qc->streams[id] = s;
    if (s->end > 0 || s->fin_queued) qc->ep->SendableLocked(qc, s);
  }
}

int HandshakeDoneCb(ngtcp2_conn* conn, void* ud) {
  QConn* qc = Q(ud);
  if (qc->ep->server) {
    // A ticket for the client's next connection: resumed, and with 0-RTT
    // when early data is on. Best effort.
    (void)gnutls_session_ticket_send(qc->tls, 1, 0);
  } else if (qc->early_tried) {
    qc->early_taken = gnutls_session_get_flags(qc->tls) & GNUTLS_SFLAGS_EARLY_DATA;
    if (!qc->early_taken) {
      if (ngtcp2_conn_early_data_rejected(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      ResendEarly(qc);
    }
  }
  qc->handshake_done = true;
  qc->ep->hs_cv.notify_all();
  return 0;
}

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

int ExtendStreamDataCb(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  // A stream parked on its exhausted window is a candidate again; the write
  // round that follows every read picks it up.
  QConn* qc = Q(ud);
  auto it = qc->streams.find(id);
  if (it != qc->streams.end() && it->second->sent < it->second->end)
    qc->ep->SendableLocked(qc, it->second);
  return 0;
}

// Client hello hook: QUIC requires ALPN, and ours is the only one; early
// data's anti-replay check runs inside it, one ClientHello at a time.
int ServerHelloHook(gnutls_session_t s, unsigned htype, unsigned when, unsigned,
                    const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  if (ref && static_cast<QConn*>(ref->user_data)->ep->tls->early_data) AntiReplayHook(htype, when);
  if (when != GNUTLS_HOOK_POST) return 0;
  return AlpnIsOurs(s) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// Client: each ticket the server sends is kept, with its transport
// parameters, for a later connection's 0-RTT.
int TicketHook(gnutls_session_t s, unsigned htype, unsigned, unsigned, const gnutls_datum_t*) {
  if (htype != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET) return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  QConn* qc = ref ? static_cast<QConn*>(ref->user_data) : nullptr;
  if (!qc || qc->ticket_key.empty()) return 0;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(qc->conn);
  gnutls_datum_t d{};
  if (!p || gnutls_session_get_data2(s, &d) < 0) return 0;
  PutQuicTicket(qc->ticket_key, base::ByteVec(d.data, d.data + d.size), *p);
  qc->tickets++;
  gnutls_free(d.data);
  return 0;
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

namespace {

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

void QuicEndpoint::fillParams(ngtcp2_settings* s, ngtcp2_transport_params* p, bool is_server,
                              ngtcp2_tstamp now) {
  ngtcp2_settings_default(s);
  s->initial_ts = now;
  s->cc_algo = ngtcp2_cc_algo(g_cc_algo.load());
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
  // QUIC has no EndOfEarlyData message; tickets go out from the
  // handshake's end (HandshakeDoneCb), when ngtcp2 can carry them.
  unsigned flags = is_server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT;
  if (!is_server || tls->early_data) flags |= GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&qc->tls, flags);
  if (rv < 0) return base::Fail(fmt::format("tls: init: {}", gnutls_strerror(rv)));
  if (is_server) {
    gnutls_priority_set(qc->tls, tls->quic_prio);
    gnutls_credentials_set(qc->tls, GNUTLS_CRD_CERTIFICATE, tls->cred);
    SetClientAuth(qc->tls, *tls);
    gnutls_session_ticket_enable_server(qc->tls, &tls->ticket_key);
    // QUIC takes 0-RTT data up to the transport's flow control, so TLS's
    // own limit must be the largest (RFC 9001, 4.6.1).
    if (tls->early_data) EnableEarlyData(qc->tls, 0xffffffffu, false);
    gnutls_handshake_set_hook_function(qc->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_BOTH,
                                       ServerHelloHook);
    if (ngtcp2_crypto_gnutls_configure_server_session(qc->tls) != 0) return base::Fail("tls: quic setup failed");
  } else {
    gnutls_handshake_set_hook_function(qc->tls, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                       GNUTLS_HOOK_POST, TicketHook);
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

std::shared_ptr<QConn> QuicEndpoint::acceptConn(const ngtcp2_pkt_hd& hd, const SockAddr& from,
                                                const SockAddr& to, ngtcp2_tstamp now) {
  auto qc = std::make_shared<QConn>();
  qc->ep = this;
  qc->remote = from;
  if (lp) qc->acct = mem::Account::New(lp);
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
  if (server) AntiReplayRelease();
  if (rv == 0) {
    qc->unacked_since = 0;  // the peer answers
    touch(qc);
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    qc->state = State::kDraining;
    qc->close_deadline = now + 3 * ngtcp2_conn_get_pto(qc->conn);
    std::string why = "transport: connection closed by peer";
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(qc->conn, &cc);
    // A refused handshake comes as a TLS alert; its name tells the client
    // why (a client certificate that the relay requires, say).
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
        (cc.error_code & ~uint64_t(0xff)) == NGTCP2_CRYPTO_ERROR)
      if (const char* name =
              gnutls_alert_get_name(gnutls_alert_description_t(cc.error_code & 0xff)))
        why += fmt::format(": tls alert: {}", name);
    failConn(qc, Closed(why));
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
    if (server && st.on_refused && qc->tls) {
      // An empty Certificate under GNUTLS_CERT_REQUIRE makes GnuTLS send
      // certificate_required.
      std::string refused =
          ClientCertRefusal(qc->tls, *tls, alert == GNUTLS_A_CERTIFICATE_REQUIRED);
      if (!refused.empty()) {
        static const Kind k = "quic";
        st.on_refused(k, AddrText(qc->remote.sa()), refused);
      }
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    why = fmt::format("transport: quic: {}", ngtcp2_strerror(rv));
  }
  closeConn(qc, cc, base::Error(why, kind));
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
  qc->held = false;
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
      // A stream out of window leaves the candidates until the peer widens
      // it (ExtendStreamDataCb): thousands of unread streams then cost no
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
  qc->slot.reset();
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

}  // namespace transport::quic

namespace transport {

bool SetQuicCongestionControl(const std::string& name) {
  for (auto& [n, algo] : quic::kCcAlgos) {
    if (name == n) {
      quic::g_cc_algo = algo;
      return true;
    }
  }
  return false;
}

std::string QuicCongestionControl() {
  for (auto& [n, algo] : quic::kCcAlgos)
    if (algo == quic::g_cc_algo) return n;
  return "";
}

}  // namespace transport
