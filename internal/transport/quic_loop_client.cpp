// The client's QUIC connection on an event loop (QuicLoopClient): an
// endpoint of its own on one connected UDP socket, polled by the loop, whose
// streams are the same event-driven streams the server hands over.
#include <sys/socket.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/transport/quic_connection.h"

namespace transport::quic {
namespace {

// What the client and the endpoint's round share; on the loop only.
struct Core : std::enable_shared_from_this<Core> {
  Core(loop::Loop& l, std::string a) : lp(l), addr(std::move(a)) {}

  loop::Loop& lp;
  const std::string addr;
  std::shared_ptr<QuicEndpoint> ep;
  std::shared_ptr<QuicConnection> qc;
  QuicLoopDialed dialed;       // set until the dial's outcome is told
  std::shared_ptr<Core> self;  // holds the dial until then
  std::function<void(base::Error)> on_closed;
  bool closed = false;  // by the owner
  bool told = false;    // the end is told (or will be, by the notice)
  // Outcomes reach the owner from here, never from inside a round.
  std::unique_ptr<loop::Timer> notice;

  void onRound() {
    if (closed) return;
    qc->OnLoop();
    if (qc->Active() && qc->HandshakeDone()) {
      // Probes while streams wait for answers.
      ngtcp2_tstamp now = Now();
      qc->Watch(now);
      qc->Arm(now);
    }
    if (dialed) {
      if (qc->Dead() || qc->HandshakeDone()) notice->Start(std::chrono::milliseconds(0));
      return;
    }
    if (qc->Dead() && !told) {
      told = true;
      notice->Start(std::chrono::milliseconds(0));
    }
  }

  void onNotice();

  void shut() {
    closed = true;
    ep->on_round = nullptr;
    ep->stopOnLoop();
  }
};

class LoopClient final : public QuicLoopClient {
 public:
  explicit LoopClient(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  ~LoopClient() override { Close(); }

  base::Result<std::unique_ptr<Stream>> OpenStream() override {
    QuicConnection& qc = *core_->qc;
    qc.OnLoop();
    if (core_->closed) return base::Fail(Closed("transport: connection closed"));
    if (qc.Dead()) return base::Fail(qc.Failure());
    auto s = std::make_shared<QStream>();
    auto st = NewQuicLoopStream(core_->ep, core_->qc, s);
    qc.OpenOnLoop(std::move(s));
    core_->ep->Wake();
    return st;
  }

  bool Alive() const override { return !core_->closed && !core_->qc->Dead(); }

  void SetOnConnClosed(std::function<void(base::Error)> fn) override { core_->on_closed = std::move(fn); }

  void Close() override {
    if (core_->closed) return;
    core_->shut();
    core_->notice.reset();
  }

  size_t Streams() const override { return core_->ep->nstreams.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Core> core_;
};

void Core::onNotice() {
  auto keep = shared_from_this();
  qc->OnLoop();
  if (dialed) {
    auto done = std::exchange(dialed, nullptr);
    self.reset();
    if (closed || qc->Dead() || !qc->HandshakeDone()) {
      base::Error why = qc->Failure();
      if (!closed) shut();
      done(base::Fail(base::Error::Wrap(fmt::format("quic: dial {}: ", addr), why)));
      return;
    }
    done(std::make_unique<LoopClient>(keep));
    return;
  }
  if (closed || !on_closed) return;
  auto fn = on_closed;
  fn(qc->Failure());
}

void Dial(loop::Loop& l, const DialConfig& cfg, const SockAddr& addr, std::shared_ptr<const void> cred,
          QuicLoopDialed done) {
  auto fail = [&](base::Error e) { done(base::Fail(base::Error::Wrap(fmt::format("quic: dial {}: ", cfg.Addr), e))); };
  Fd udp(::socket(addr.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!udp) return fail(base::Error("socket: " + ErrnoText(errno)));
  if (::connect(udp.get(), addr.sa(), addr.len) != 0) return fail(base::Error(ErrnoText(errno)));
  auto ep = std::make_shared<QuicEndpoint>();
  ep->server = false;
  ep->client_idle = cfg.IdleTimeout;
  ep->probe_timeout = uint64_t(std::max<int64_t>(0, cfg.ProbeTimeout.count()));
  if (auto st = AttachLoopSocket(*ep, std::move(udp), l); !st) return fail(st.error());
  auto qc = std::make_shared<QuicConnection>(ep.get(), addr);
  // Early data would go out before the server is known; the dial's outcome
  // waits for the handshake anyway.
  DialConfig c = cfg;
  c.Ready = true;
  if (auto st = qc->Dial(c, ep->local, std::move(cred)); !st) {
    ep->stopOnLoop();
    return fail(st.error());
  }
  ep->AddClient(qc);
  auto core = std::make_shared<Core>(l, cfg.Addr);
  core->ep = ep;
  core->qc = qc;
  core->dialed = std::move(done);
  core->self = core;
  core->notice = std::make_unique<loop::Timer>(l, [c = core.get()] { c->onNotice(); });
  ep->on_round = [w = std::weak_ptr<Core>(core)] {
    if (auto c = w.lock()) c->onRound();
  };
  qc->OnLoop();
  qc->Begin();
  ep->Wake();
}

}  // namespace
}  // namespace transport::quic

namespace transport {

using namespace quic;

void DialQUICOnLoop(loop::Loop& l, const DialConfig& cfg, QuicLoopDialed done) {
  auto addr = ResolveAddr(cfg.Addr, false);
  base::OptError err;
  std::shared_ptr<const void> keep;
  if (!addr) {
    err = base::Error::Wrap(fmt::format("quic: dial {}: ", cfg.Addr), addr.error());
  } else if (auto cred = ClientCredentials(cfg); !cred) {
    err = cred.error();
  } else {
    keep = std::shared_ptr<const void>(*cred, [](const void* c) {
      gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(const_cast<void*>(c)));
    });
  }
  if (err) {
    l.Post([done = std::move(done), e = *err]() mutable { done(base::Fail(e)); });
    return;
  }
  l.Post([&l, cfg, a = *addr, keep = std::move(keep), done = std::move(done)]() mutable {
    Dial(l, cfg, a, std::move(keep), std::move(done));
  });
}

}  // namespace transport
