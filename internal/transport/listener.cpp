// The tunnel listener: QUIC and TLS over TCP on one port, every
// conversation handed to the caller's loops.
#include <fmt/format.h>

#include "internal/transport/internal.h"
#include "internal/transport/tcp_loop.h"

namespace transport {
namespace {

class ListenerImpl final : public Listener {
 public:
  std::shared_ptr<QuicEndpoint> quic;
  std::unique_ptr<TcpLoopListener> tcp;
  uint16_t port = 0;
  std::once_flag once;

  ~ListenerImpl() override { Cancel(); }

  void Cancel() override {
    std::call_once(once, [this] {
      StopQUIC(*quic);
      tcp.reset();  // waits for every loop to let go of its socket
    });
  }
  uint16_t Port() const override { return port; }
  size_t QuicStreams() const override { return EndpointStreams(*quic); }
};

}  // namespace

base::Result<std::unique_ptr<Listener>> Server::Listen() {
  if (!Loops) return base::Fail("quic listen: no loops for the streams");
  if (!OnStream) return base::Fail("quic listen: loops without a callback for the streams");
  auto tls = LoadTlsConfig(CertFile, KeyFile, ClientCAFile);
  if (!tls) return base::Fail(base::Error::Wrap("load cert: ", tls.error()));
  TLSConfig = *tls;
  TLSConfig->early_data = EarlyData;
  TLSConfig->ask_client_cert = AskClientCert;
  bool dual = false;
  auto addr = ResolveListenAddr(Addr, &dual);
  if (!addr) return base::Fail(base::Error::Wrap("quic listen: ", addr.error()));
  QuicServerSettings st{HandshakeTimeout, IdleTimeout, KeepAlive, StreamHighWater, Loops, OnStream,
                        OnRefused, nullptr};
  if (MaxConnsPerIP > 0) st.per_ip = std::make_shared<ConnLimiter>(MaxConnsPerIP);
  // With port 0 the UDP sockets pick the number and TCP follows it; another
  // program may hold that TCP port, so try a few fresh numbers.
  const int attempts = addr->port() == 0 ? 8 : 1;
  for (int i = 0;; i++) {
    auto quic = ListenQUIC(*addr, dual, TLSConfig, st);
    if (!quic) return base::Fail(base::Error::Wrap("quic listen: ", quic.error()));
    uint16_t port = EndpointPort(**quic);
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
    auto l = std::make_unique<ListenerImpl>();
    l->tcp = std::move(*tcp);
    l->quic = std::move(*quic);
    l->port = port;
    return std::unique_ptr<Listener>(std::move(l));
  }
}

}  // namespace transport
