// Cluster mode: the claim of a new key, and the conversation relayed to
// the node that owns its key (or, for a delta whose base this node lacks,
// to the node that stored that base), frames passed on unchanged both ways.
//
// A forwarded request carries one more header line, the forwarding node's
// mark, appended at the end of its header block; the owner takes it off
// before anything reads the block (so the fallback key and the upstream see
// the client's bytes) and never forwards such a request again, whatever its
// own claim says. Resumes carry no headers: the owner of a resume's key
// answers it from its spool, or with FrameResend when Redis names it (or
// nobody live) as the owner, so a forwarded resume goes at most one hop
// unless the claim moved meanwhile.
//
// Redis is not trusted: a node dials only numeric addresses read from it,
// and only a peer whose certificate passes the cluster's trust (the leaf of
// -cert by default); the mark counts only on a connection whose client
// certificate passes the same trust, so a client cannot forge it.
#include <string_view>

#include "cmd/server/conversation.h"
#include "cmd/server/pump.h"
#include "internal/base/log.h"
#include "internal/cluster/cluster.h"
#include "internal/transport/tcp_loop.h"
#include "internal/transport/tunnel.h"

namespace relay {

using base::Logf;

namespace {

constexpr std::string_view kMark = "Kestrel-Ferry-Forwarded-By:";

}  // namespace

// The owner's side of a forward, reported to the conversation.
class Conversation::peerEvents final : public transport::Stream::Events {
 public:
  explicit peerEvents(Conversation& c) : conv_(c) {}
  void OnFrame(base::Bytes payload) override { conv_.onPeerFrame(std::move(payload)); }
  void OnEnd(base::Error why) override { conv_.onPeerGone(why.Text()); }
  void OnWritable() override {}
  void OnClosed(base::Status how) override {
    conv_.onPeerGone(how ? "closed" : how.error().Text());
  }

 private:
  Conversation& conv_;
};

void Conversation::stripMark(meta::Request& rq) {
  std::string_view block = base::AsText(rq.headers);
  size_t start = block.size() >= 2 ? block.rfind('\n', block.size() - 2) : std::string_view::npos;
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view last = block.substr(start);
  if (!last.starts_with(kMark) || !last.ends_with('\n')) return;
  // Anyone else's mark is just one of its headers.
  if (!server_.peerTrust || !server_.peerTrust->Trusts(st_->PeerCertificates())) return;
  fromPeer_ = true;
  if (server_.metrics) {
    std::string_view from = last.substr(kMark.size());
    from.remove_suffix(1);
    while (from.starts_with(' ')) from.remove_prefix(1);
    if (!from.empty() && from.back() == '\r') from.remove_suffix(1);
    server_.metrics->ForwardedIn(std::string(from));
  }
  rq.headers = rq.headers.Slice(0, start);
}

base::ByteVec Conversation::markedRequest(const meta::RequestHead& head, const base::Bytes& headers,
                                          const base::Bytes& wire) const {
  base::ByteVec block(headers.data(), headers.data() + headers.size());
  if (!block.empty() && block.back() != '\n') return {};
  std::string mark = fmt::format("{}{}\n", kMark, server_.config.nodeID);
  block.insert(block.end(), mark.begin(), mark.end());
  // The body as it came: a delta whose base the owner lacks gets the
  // client's resend, as on a single relay.
  return meta::EncodeRequest(head, block, wire);
}

void Conversation::findBase(const meta::Request& rq) {
  base::ByteVec req = markedRequest(rq.head, rq.headers, rq.body);
  if (req.empty()) return deltaMiss();
  phase_ = Phase::kClaim;
  server_.cluster->BaseHolder(
      loop_, rq.head.BaseHash,
      [w = weak_from_this(), req = std::move(req)](cluster::ClaimResult c) mutable {
        auto self = w.lock();
        if (!self || self->phase_ != Phase::kClaim) return;
        if (c.outcome != cluster::Outcome::kOther) return self->deltaMiss();
        self->toBase_ = true;
        self->forward(c.owner, c.addr, meta::FrameType::kRequest, std::move(req));
      });
}

void Conversation::claim(Held h) {
  phase_ = Phase::kClaim;
  codec::Hash key = h.key;
  held_ = std::move(h);
  server_.cluster->Claim(loop_, key, [w = weak_from_this()](cluster::ClaimResult c) {
    auto self = w.lock();
    if (!self || self->phase_ != Phase::kClaim) return;  // the client left: nothing was begun
    auto keep = self;
    Conversation& cv = *self;
    const Held& held = *cv.held_;
    if (c.outcome == cluster::Outcome::kTakenOver)
      Logf("集群：接管 key={}（原属节点 {}，已失联）", shortKey(held.key), c.owner);
    // A request another node sent here is served here, whoever Redis names.
    if (c.outcome == cluster::Outcome::kOther && !cv.fromPeer_ && cv.server_.peers) {
      auto req = cv.markedRequest(held.head, held.headers, held.wire);
      if (!req.empty())
        return cv.forward(c.owner, c.addr, meta::FrameType::kRequest, std::move(req));
    }
    if (c.outcome == cluster::Outcome::kOther)
      Logf("集群：key={} 已由节点 {}（{}）认领，本节点自行处理", shortKey(held.key), c.owner,
           c.addr);
    cv.phase_ = Phase::kRequest;
    Held mine = std::move(*cv.held_);
    cv.held_.reset();
    cv.acquire(mine);
  });
}

void Conversation::forward(const std::string& owner, const std::string& addr, meta::FrameType type,
                           base::ByteVec payload) {
  phase_ = Phase::kForward;
  fwdTo_ = owner;
  fwdAt_ = Clock::now();
  fwdAnswered_ = false;
  if (auto ok = cluster::CheckNodeAddr(addr); !ok) {
    // Never resolved here: a name would block the loop, and Redis chose it.
    if (server_.cluster->FirstRefusal(addr))
      Logf("warn: 集群：节点 {} 的隧道地址 {} 无效（{}），不转发", owner, addr, ok.error().Text());
    return ownerUnreachable(owner);
  }
  Logf("集群：{} 转发至节点 {}（{}）", rec_.Path, owner, addr);
  server_.peers->Dial(loop_, addr,
                      [w = weak_from_this(), type, payload = std::move(payload),
                       owner](base::Result<std::unique_ptr<transport::Stream>> r) mutable {
                        auto self = w.lock();
                        // The client left meanwhile: the stream, if any, goes with r.
                        if (!self || self->phase_ != Phase::kForward) return;
                        self->onPeerDialed(std::move(r), type, payload, owner);
                      });
}

void Conversation::onPeerDialed(base::Result<std::unique_ptr<transport::Stream>> r,
                                meta::FrameType type, std::span<const uint8_t> payload,
                                const std::string& owner) {
  auto keep = shared_from_this();
  if (!r) {
    Logf("warn: 集群：连接节点失败（{}），本节点自行处理", r.error().Text());
    return ownerUnreachable(owner);
  }
  held_.reset();
  if (server_.cluster) server_.cluster->CountForward();
  observed_ = true;  // the owner records it
  peerEv_ = std::make_shared<peerEvents>(*this);
  peer_ = std::move(*r);
  peer_->Start(peerEv_.get());
  const auto head = meta::FrameHead(type, uint32_t(payload.size()));
  transport::SendFrame(*peer_, {head, payload});
}

void Conversation::ownerUnreachable(const std::string& owner) {
  // Gone, most likely, before its liveness key expired (or not a node we
  // trust): a request is served here, a resume asks for the request.
  phase_ = Phase::kRequest;
  if (server_.metrics) server_.metrics->ForwardEnded(owner, "unreachable");
  if (toBase_) return deltaMiss();
  if (!held_) return resumeMiss();
  Held mine = std::move(*held_);
  held_.reset();
  // The key is served here now: later requests for it, on any node, come
  // here rather than try the unreachable node again.
  server_.cluster->TakeOver(mine.key, owner);
  acquire(mine);
}

void Conversation::onPeerFrame(base::Bytes payload) {
  if (phase_ != Phase::kForward) return;
  auto keep = shared_from_this();
  if (!fwdAnswered_ && server_.metrics)
    server_.metrics->ForwardAnswered(fwdTo_, Clock::now() - fwdAt_);
  fwdAnswered_ = true;
  auto fr = meta::ReadFrame(payload);
  bool last = !fr || fr->type == meta::FrameType::kEnd || fr->type == meta::FrameType::kError ||
              fr->type == meta::FrameType::kResend;
  // A slow client holds the owner back through the transport's flow control.
  if (!transport::SendFrame(*st_, {payload}) && !last) peer_->SetReading(false);
  if (!last) return;
  if (server_.metrics) server_.metrics->ForwardEnded(fwdTo_, "ok");
  close();
}

void Conversation::onPeerGone(std::string_view why) {
  if (phase_ != Phase::kForward) return;
  auto keep = shared_from_this();
  // No end frame came: the client sees a broken conversation and resumes.
  Logf("warn: 集群：转发中断（{}）", why);
  if (server_.metrics) server_.metrics->ForwardEnded(fwdTo_, "broken");
  close();
}

}  // namespace relay
