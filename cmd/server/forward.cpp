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
#include <map>
#include <string_view>

#include "cmd/server/conversation.h"
#include "cmd/server/pump.h"
#include "internal/base/log.h"
#include "internal/cluster/cluster.h"
#include "internal/loop/timer.h"
#include "internal/transport/tcp_loop.h"
#include "internal/transport/tunnel.h"

namespace relay {

using base::Logf;

namespace {

constexpr std::string_view kMark = "Kestrel-Ferry-Forwarded-By:";

using StreamResult = base::Result<std::unique_ptr<transport::Stream>>;
// The stream, and whether its connection was there before this request.
using Opened = std::move_only_function<void(StreamResult, bool)>;

// The QUIC connections this loop keeps to other nodes, one per node
// address, each forward a stream of its own. A connection goes when it
// ends, when it is found broken, or when its node's liveness key is gone.
// A node whose QUIC dial failed (UDP blocked, say) is dialled over TLS
// over TCP for a while before QUIC is tried again. Loop thread only.
class peerLinks {
 public:
  static peerLinks& Here(loop::Loop& l, const server& s) {
    thread_local std::unique_ptr<peerLinks> here;
    if (!here) here.reset(new peerLinks(l, s));
    return *here;
  }

  // done(stream, kept) on this loop, never inside Open; an error means the
  // node is not reachable over QUIC now: dial it over TCP.
  void Open(const std::string& addr, const std::string& node, Opened done) {
    link& k = byAddr_[addr];
    k.node = node;
    if (k.conn && k.conn->Alive()) {
      auto st = k.conn->OpenStream();
      if (st) {
        loop_.Post([d = std::move(done), st = std::move(st)]() mutable { d(std::move(st), true); });
        return;
      }
      drop(k);
    }
    if (Clock::now() < k.quicOffUntil) {
      loop_.Post([d = std::move(done)]() mutable { d(base::Fail("quic off"), false); });
      return;
    }
    k.waiting.push_back(std::move(done));
    if (k.dialling) return;
    k.dialling = true;
    transport::DialConfig dc = *s_.peerDial;
    dc.Addr = addr;
    if (s_.metrics) s_.metrics->PeerDialed(node);
    transport::DialQUICOnLoop(
        loop_, dc, [this, addr](base::Result<std::unique_ptr<transport::QuicLoopClient>> r) {
          link& k = byAddr_[addr];
          k.dialling = false;
          auto waiting = std::move(k.waiting);
          k.waiting.clear();
          if (!r) {
            k.quicOffUntil = Clock::now() + std::chrono::seconds(10);
            for (auto& d : waiting) d(base::Fail(r.error()), false);
            return;
          }
          k.conn = std::move(*r);
          if (s_.metrics) s_.metrics->PeerConnections(k.node, 1);
          k.conn->SetOnConnClosed([this, addr](base::Error) {
            auto it = byAddr_.find(addr);
            if (it == byAddr_.end() || !it->second.conn) return;
            if (s_.metrics) s_.metrics->PeerConnections(it->second.node, -1);
            it->second.conn.reset();
          });
          for (auto& d : waiting) {
            auto st = k.conn->OpenStream();
            d(std::move(st), false);
          }
          if (!check_->Active()) check_->Start(std::chrono::seconds(1), std::chrono::seconds(1));
        });
  }

  // Its connection was found broken: the next Open dials again.
  void Broken(const std::string& addr) {
    auto it = byAddr_.find(addr);
    if (it != byAddr_.end()) drop(it->second);
  }

 private:
  struct link {
    std::string node;
    std::unique_ptr<transport::QuicLoopClient> conn;
    bool dialling = false;
    std::vector<Opened> waiting;
    Clock::time_point quicOffUntil{};
  };

  peerLinks(loop::Loop& l, const server& s) : loop_(l), s_(s) {
    check_ = std::make_unique<loop::Timer>(l, [this] { checkLiveness(); });
  }

  void drop(link& k) {
    if (!k.conn) return;
    if (s_.metrics) s_.metrics->PeerConnections(k.node, -1);
    auto c = std::move(k.conn);
    c->Close();
    // Streams it ended may still be reporting: the client goes a turn later.
    loop_.Post([c = std::move(c)] {});
  }

  void checkLiveness() {
    if (!s_.cluster) return;
    for (auto& [addr, k] : byAddr_) {
      if (!k.conn) continue;
      s_.cluster->NodeAlive(loop_, k.node, [this, addr, node = k.node](bool alive) {
        auto it = byAddr_.find(addr);
        if (alive || it == byAddr_.end() || it->second.node != node) return;
        drop(it->second);
      });
    }
  }

  loop::Loop& loop_;
  const server& s_;
  std::map<std::string, link> byAddr_;
  std::unique_ptr<loop::Timer> check_;
};

}  // namespace

// The owner's side of a forward, reported to the conversation.
class Conversation::peerEvents final : public transport::Stream::Events {
 public:
  explicit peerEvents(Conversation& c) : conv_(c) {}
  void OnFrame(base::Bytes payload) override {
    if (!off) conv_.onPeerFrame(std::move(payload));
  }
  void OnEnd(base::Error why) override {
    if (!off) conv_.onPeerGone(why.Text());
  }
  void OnWritable() override {}
  void OnClosed(base::Status how) override {
    if (!off) conv_.onPeerGone(how ? "closed" : how.error().Text());
  }
  bool off = false;  // its stream was given up for another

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
  fwdAddr_ = addr;
  fwdType_ = type;
  fwdPayload_ = std::move(payload);
  fwdRedialed_ = false;
  if (server_.peerDial) return openKept();
  dialTcp();
}

void Conversation::openKept() {
  peerLinks::Here(loop_, server_)
      .Open(fwdAddr_, fwdTo_, [w = weak_from_this()](StreamResult r, bool kept) {
        auto self = w.lock();
        if (!self || self->phase_ != Phase::kForward) return;
        if (!r) return self->dialTcp();
        self->onPeerDialed(std::move(r), kept);
      });
}

void Conversation::dialTcp() {
  server_.peers->Dial(loop_, fwdAddr_, [w = weak_from_this()](StreamResult r) mutable {
    auto self = w.lock();
    // The client left meanwhile: the stream, if any, goes with r.
    if (!self || self->phase_ != Phase::kForward) return;
    self->onPeerDialed(std::move(r), false);
  });
}

void Conversation::onPeerDialed(StreamResult r, bool kept) {
  auto keep = shared_from_this();
  if (!r) {
    Logf("warn: 集群：连接节点失败（{}），本节点自行处理", r.error().Text());
    return ownerUnreachable(fwdTo_);
  }
  if (server_.cluster && !fwdRedialed_) server_.cluster->CountForward();
  observed_ = true;  // the owner records it
  fwdKept_ = kept;
  peerEv_ = std::make_shared<peerEvents>(*this);
  peer_ = std::move(*r);
  peer_->Start(peerEv_.get());
  const auto head = meta::FrameHead(fwdType_, uint32_t(fwdPayload_.size()));
  transport::SendFrame(*peer_, {head, fwdPayload_});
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
  if (!fwdAnswered_) {
    if (server_.metrics) server_.metrics->ForwardAnswered(fwdTo_, Clock::now() - fwdAt_);
    // The owner has it: nothing goes again, and nothing is served here.
    fwdPayload_ = {};
    held_.reset();
  }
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
  if (fwdKept_ && !fwdAnswered_ && !fwdRedialed_) {
    // The kept connection broke unnoticed (the node restarted, say): one
    // fresh connection before the request fails over.
    fwdRedialed_ = true;
    peerEv_->off = true;
    loop_.Post([st = std::move(peer_), ev = std::move(peerEv_)] {});
    peerLinks::Here(loop_, server_).Broken(fwdAddr_);
    return openKept();
  }
  // No end frame came: the client sees a broken conversation and resumes.
  Logf("warn: 集群：转发中断（{}）", why);
  if (server_.metrics) server_.metrics->ForwardEnded(fwdTo_, "broken");
  close();
}

}  // namespace relay
