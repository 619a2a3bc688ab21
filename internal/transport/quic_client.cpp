// The client: DialQUIC and the connection it returns, on an endpoint of
// its own with one connected UDP socket.
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "internal/transport/quic_connection.h"

namespace transport::quic {

namespace {

struct earlyTicket {
  base::ByteVec ticket;
  ngtcp2_transport_params params;
};

// Taken inside an endpoint's round (TicketHook), so after that endpoint's
// mutex, never before it.
struct ticketCache {
  static constexpr size_t kPerServer = 8;  // the oldest may have expired
  base::Mutex mu;
  std::map<std::string, std::deque<earlyTicket>> by_server GUARDED_BY(mu);
};

// The cache is allocated on first use, which a function-local static makes happen once even if
// threads race, and it is never deleted, so no static destructor runs under an endpoint thread
// still holding it.
ticketCache& tickets() {
  static ticketCache* c = new ticketCache;  // used by endpoint threads until the process ends
  return *c;
}

}  // namespace

// Appends under the cache mutex and trims from the front, so a server keeps its newest kPerServer
// tickets: with 8 stored, a ninth push evicts the oldest and leaves 8.
void PutQuicTicket(const std::string& key, base::ByteVec ticket,
                   const ngtcp2_transport_params& params) {
  ticketCache& c = tickets();
  base::MutexLock lk(c.mu);
  auto& q = c.by_server[key];
  q.push_back({std::move(ticket), params});
  if (q.size() > ticketCache::kPerServer) q.pop_front();
}

// Returns false and leaves both outputs untouched when the key is unknown or its queue is empty.
// On success the ticket and parameters are copied out, so a reused front entry stays whole for
// later calls.
bool TakeQuicTicket(const std::string& key, bool reuse, base::ByteVec* ticket,
                    ngtcp2_transport_params* params) {
  ticketCache& c = tickets();
  base::MutexLock lk(c.mu);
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

// Client handle holding the endpoint that owns the socket and loop together with its single
// connection; both pointers are passed to every stream wrapper that OpenStream makes.
class QuicClientImpl final : public QuicClient {
 public:
  QuicClientImpl(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicConnection> qc)
      : endpoint_(std::move(ep)), conn_(std::move(qc)) {}
  ~QuicClientImpl() override { Close(); }

  base::Result<std::unique_ptr<Conn>> OpenStream() override {
    auto s = conn_->Open(false);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<Conn>(NewQuicConn(endpoint_, conn_, std::move(*s)));
  }

  // A one-shot unidirectional stream: the whole payload goes into one buffer with FIN already
  // queued, so the loop sends data and FIN together and the call returns without waiting for
  // acknowledgement.
  base::Status SendUniStream(std::span<const uint8_t> data) override {
    auto s = conn_->Open(true);
    if (!s) return std::unexpected(s.error());
    // The stream's send fields are loop state, so they are filled and the stream marked sendable
    // under the connection mutex.
    base::MutexLock lk(conn_->Mu());
    QStream* st = s->get();
    if (st->werr) return base::Fail(*st->werr);
    // At least one byte is allocated, so an empty payload still has a buffer; its len and end stay
    // 0 and only the FIN goes out.
    Buf b = Buf::Make(std::max<size_t>(data.size(), 1));
    if (!data.empty()) std::memcpy(b.data.get(), data.data(), data.size());
    b.len = data.size();
    st->sq_base = 0;
    st->sq.push_back(std::move(b));
    st->end = data.size();
    st->fin_queued = true;
    conn_->Sendable(*s);
    endpoint_->Wake();
    return {};
  }

  // Waits at most about 200 ms (200 sleeps of 1 ms) for the connection to leave the active state,
  // then stops the endpoint whether or not it did.
  void Close() override {
    if (!endpoint_) return;
    conn_->RequestClose();
    endpoint_->Wake();
    // Give the loop a moment to send CONNECTION_CLOSE before it stops.
    for (int i = 0; i < 200; i++) {
      if (conn_->Ended()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    endpoint_->Stop();
  }

  bool Alive() const override { return !conn_->Dead(); }
  Early EarlyData() const override { return conn_->EarlyState(); }
  int64_t TicketsReceived() const override { return conn_->TicketsReceived(); }

 private:
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<QuicConnection> conn_;
};

}  // namespace

}  // namespace transport::quic

namespace transport {

using namespace quic;

// Resolves the address, loads the credentials, connects a non-blocking UDP socket, builds a client
// endpoint and its connection, registers it and starts the loop. A 0-RTT attempt returns at once;
// otherwise the call blocks until the handshake ends, and on failure closes the client before
// returning the wrapped error.
base::Result<std::unique_ptr<QuicClient>> DialQUIC(const DialConfig& cfg) {
  auto addr = ResolveAddr(cfg.Addr, false);
  if (!addr) return std::unexpected(addr.error());
  auto cred = ClientCredentials(cfg);
  if (!cred) return std::unexpected(cred.error());
  // The credentials now belong to this pointer, whose deleter frees them through GnuTLS; the
  // connection keeps a copy for its TLS session.
  std::shared_ptr<const void> keep(*cred, [](const void* c) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(const_cast<void*>(c)));
  });
  Fd udp(::socket(addr->ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!udp) return base::Fail("quic: socket: " + ErrnoText(errno));
  // Connecting the UDP socket fixes its peer, so it receives only from that address.
  if (::connect(udp.get(), addr->sa(), addr->len) != 0)
    return base::Fail(fmt::format("quic: dial {}: {}", cfg.Addr, ErrnoText(errno)));
  auto ep = std::make_shared<QuicEndpoint>();
  ep->server = false;
  ep->client_idle = cfg.IdleTimeout;
  // A negative probe timeout becomes 0, which Watch takes as probing off.
  ep->probe_timeout = uint64_t(std::max<int64_t>(0, cfg.ProbeTimeout.count()));
  if (auto st = AttachSocket(*ep, std::move(udp)); !st) return std::unexpected(st.error());

  auto qc = std::make_shared<QuicConnection>(ep.get(), *addr);
  if (auto st = qc->Dial(cfg, ep->local, keep); !st) return std::unexpected(st.error());
  {
    base::MutexLock lk(qc->Mu());
    ep->AddClient(qc);
    qc->Begin();
  }
  ep->Start();
  auto client = std::make_unique<QuicClientImpl>(ep, qc);
  // With 0-RTT tried, the caller may open streams at once; a failed handshake then shows through
  // those streams and EarlyData.
  if (qc->EarlyTried()) return std::unique_ptr<QuicClient>(std::move(client));
  if (auto st = qc->WaitHandshake(); !st) {
    client->Close();
    return base::Fail(base::Error::Wrap(fmt::format("quic: dial {}: ", cfg.Addr), st.error()));
  }
  return std::unique_ptr<QuicClient>(std::move(client));
}

}  // namespace transport
