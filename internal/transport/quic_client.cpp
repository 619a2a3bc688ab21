// The client: DialQUIC and the connection it returns, on an endpoint of
// its own with one connected UDP socket.
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/transport/quic_internal.h"

namespace transport::quic {

namespace {

struct earlyTicket {
  base::ByteVec ticket;
  ngtcp2_transport_params params;
};

struct ticketCache {
  static constexpr size_t kPerServer = 8;  // the oldest may have expired
  std::mutex mu;
  std::map<std::string, std::deque<earlyTicket>> by_server;
};

ticketCache& tickets() {
  static ticketCache* c = new ticketCache;  // used by endpoint threads until the process ends
  return *c;
}

}  // namespace

void PutQuicTicket(const std::string& key, base::ByteVec ticket,
                   const ngtcp2_transport_params& params) {
  ticketCache& c = tickets();
  std::lock_guard lk(c.mu);
  auto& q = c.by_server[key];
  q.push_back({std::move(ticket), params});
  if (q.size() > ticketCache::kPerServer) q.pop_front();
}

bool TakeQuicTicket(const std::string& key, bool reuse, base::ByteVec* ticket,
                    ngtcp2_transport_params* params) {
  ticketCache& c = tickets();
  std::lock_guard lk(c.mu);
  auto it = c.by_server.find(key);
  if (it == c.by_server.end() || it->second.empty()) return false;
  // Reuse keeps handing out the first ticket; otherwise the newest goes,
  // once: a ticket used twice would let an observer link the connections.
  earlyTicket& t = reuse ? it->second.front() : it->second.back();
  *ticket = t.ticket;
  *params = t.params;
  if (!reuse) it->second.pop_back();
  return true;
}

namespace {

class QuicClientImpl final : public QuicClient {
 public:
  std::shared_ptr<QuicEndpoint> ep;
  std::shared_ptr<QConn> qc;

  ~QuicClientImpl() override { Close(); }

  base::Result<std::unique_ptr<Conn>> OpenStream() override {
    auto s = open(false);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<Conn>(NewQuicConn(ep, qc, std::move(*s)));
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

  Early EarlyData() const override {
    std::lock_guard lk(ep->mu);
    if (!qc->early_tried) return Early::kNone;
    if (!qc->handshake_done) return Early::kPending;
    return qc->early_taken ? Early::kAccepted : Early::kRejected;
  }

  int64_t TicketsReceived() const override {
    std::lock_guard lk(ep->mu);
    return qc->tickets;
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
    if (qc->held && !uni) {
      // Opened here, the loop not woken: the stream's first bytes wake it,
      // and go out with the ClientHello.
      int64_t id;
      if (ngtcp2_conn_open_bidi_stream(qc->conn, &id, s.get()) == 0) {
        s->id = id;
        qc->streams[id] = s;
        ep->nstreams.fetch_add(1, std::memory_order_relaxed);
        s->awaited = true;
        qc->awaited++;
        return s;
      }
    }
    qc->opens.push_back(&r);
    ep->MarkDirtyLocked(qc.get());
    ep->Wake();
    s->cv.wait(lk, [&] { return r.done; });
    if (r.err) return base::Fail(*r.err);
    return s;
  }
};

}  // namespace

}  // namespace transport::quic

namespace transport {

using namespace quic;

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
  // A ticket skips the certificate's check: only a dial that would trust
  // the same server, and show the same client certificate, may use it.
  qc->ticket_key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", cfg.Addr, ServerNameOf(cfg),
                               cfg.CAFile, cfg.Pin, cfg.Insecure, cfg.CertFile, cfg.KeyFile);
  base::ByteVec ticket;
  ngtcp2_transport_params early{};
  bool resume = TakeQuicTicket(qc->ticket_key, cfg.TestReuseTicket, &ticket, &early);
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
  // A 0-RTT dial returns before the server answered: a server gone silent
  // shows as a handshake that does not finish, within the probes' limit.
  if (resume && !cfg.Ready && cfg.ProbeTimeout.count() > 0)
    s.handshake_timeout = std::min<uint64_t>(s.handshake_timeout, uint64_t(cfg.ProbeTimeout.count()));
  ngtcp2_path path{{ep->local.sa(), ep->local.len}, {qc->remote.sa(), qc->remote.len}, nullptr};
  int rv = ngtcp2_conn_client_new(&qc->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                                  qc.get());
  if (rv != 0) return base::Fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  if (auto st = ep->setupTls(qc.get(), false, &cfg); !st) return std::unexpected(st.error());
  if (resume && gnutls_session_set_data(qc->tls, ticket.data(), ticket.size()) == 0 &&
      gnutls_record_get_max_early_data_size(qc->tls) > 0 && !cfg.Ready) {
    // 0-RTT: streams open and send at once, within the limits the server
    // gave last time; the handshake runs meanwhile.
    ngtcp2_conn_set_early_remote_transport_params(qc->conn, &early);
    qc->early_tried = true;
  }
  {
    std::lock_guard lk(ep->mu);
    ep->conns.insert(qc);
    if (qc->early_tried)
      qc->held = true;
    else
      ep->MarkDirtyLocked(qc.get());
  }
  ep->Start();
  auto client = std::make_unique<QuicClientImpl>();
  client->ep = ep;
  client->qc = qc;
  if (qc->early_tried) return std::unique_ptr<QuicClient>(std::move(client));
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
