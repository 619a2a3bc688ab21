#include <fmt/format.h>

#include "internal/transport/internal.h"
#include "internal/transport/tcp_loop.h"

namespace transport {
namespace {

class ListenerImpl final : public Listener {
 public:
  std::shared_ptr<AcceptQueue> q;
  std::shared_ptr<QuicEndpoint> quic;
  std::shared_ptr<TcpAcceptor> tcp;             // blocking mode
  std::unique_ptr<TcpLoopListener> tcp_loops;  // loop mode
  uint16_t port = 0;
  std::once_flag once;

  ~ListenerImpl() override { Cancel(); }

  Accept Next() override { return q->Next(); }
  std::optional<Accept> NextFor(std::chrono::nanoseconds d) override { return q->NextFor(d); }
  void Cancel() override {
    std::call_once(once, [this] {
      StopQUIC(*quic);
      if (tcp) StopTCP(*tcp);
      tcp_loops.reset();  // waits for every loop to let go of its socket
      q->DropWaiting();
    });
  }
  uint16_t Port() const override { return port; }
  size_t Queued() const override { return q->Queued(); }
  size_t Waiting() const override { return q->Waiting(); }
  size_t QuicStreams() const override { return EndpointStreams(*quic); }
};

}  // namespace

base::Result<std::unique_ptr<Listener>> Server::Listen() {
  auto tls = LoadTlsConfig(CertFile, KeyFile, ClientCAFile);
  if (!tls) return base::Fail(base::Error::Wrap("load cert: ", tls.error()));
  TLSConfig = *tls;
  TLSConfig->early_data = EarlyData;
  TLSConfig->ask_client_cert = AskClientCert;
  if (Loops && !OnStream) return base::Fail("quic listen: loops without a callback for the streams");
  auto q = std::make_shared<AcceptQueue>(QueueCap);
  bool dual = false;
  auto addr = ResolveListenAddr(Addr, &dual);
  if (!addr) return base::Fail(base::Error::Wrap("quic listen: ", addr.error()));
  QuicServerSettings st{HandshakeTimeout, IdleTimeout, KeepAlive, StreamHighWater, Loops, OnStream,
                        OnRefused, nullptr};
  if (MaxConnsPerIP > 0) st.per_ip = std::make_shared<ConnLimiter>(MaxConnsPerIP);
  // With port 0 the UDP socket picks the number and TCP follows it; another
  // program may hold that TCP port, so try a few fresh numbers.
  const int attempts = addr->port() == 0 ? 8 : 1;
  for (int i = 0;; i++) {
    auto quic = ListenQUIC(*addr, dual, TLSConfig, q, st);
    if (!quic) return base::Fail(base::Error::Wrap("quic listen: ", quic.error()));
    uint16_t port = EndpointPort(**quic);
    std::unique_ptr<TcpLoopListener> tcp_loops;
    std::shared_ptr<TcpAcceptor> tcp_blocking;
    if (Loops) {
      TcpLoopConfig tc;
      tc.Addr = fmt::format("{}:{}", Addr.substr(0, Addr.rfind(':')), port);
      tc.TLSConfig = TLSConfig;
      tc.OnRefused = OnRefused;
      tc.PerIP = st.per_ip;
      tc.HandshakeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(HandshakeTimeout);
      auto tcp = TcpLoopListener::Listen(*Loops, std::move(tc), OnStream);
      if (!tcp) {
        StopQUIC(**quic);
        if (i + 1 < attempts) continue;
        return base::Fail(tcp.error());  // "tcp listen: " already
      }
      tcp_loops = std::move(*tcp);
    } else {
      SockAddr taddr = *addr;
      taddr.setPort(port);
      auto tcp = ListenTCP(taddr, dual, TLSConfig, q);
      if (!tcp) {
        StopQUIC(**quic);
        if (i + 1 < attempts) continue;
        return base::Fail(base::Error::Wrap("tcp listen: ", tcp.error()));
      }
      tcp_blocking = std::move(*tcp);
    }
    auto l = std::make_unique<ListenerImpl>();
    l->tcp = std::move(tcp_blocking);
    l->tcp_loops = std::move(tcp_loops);
    l->q = std::move(q);
    l->quic = std::move(*quic);
    l->port = port;
    return std::unique_ptr<Listener>(std::move(l));
  }
}

}  // namespace transport
