// A resume: the client lost its conversation and asks for the rest of the
// response under its key, from a byte offset or after an event id.
#include <algorithm>

#include "cmd/server/conversation.h"
#include "internal/base/log.h"
#include "internal/cluster/cluster.h"

namespace relay {

void Conversation::onResume(const base::Bytes& payload) {
  auto rr = meta::DecodeResumeReq(payload);
  if (!rr) return fail("decode resume: " + rr.error().Text());
  auto found = server_.spool->Lookup(rr->IdemKey);
  if (!found) {
    if (server_.metrics) server_.metrics->Resume("error");
    return fail("spool: " + found.error().Text());
  }
  observed_ = false;
  rec_.Method = "RESUME";
  rec_.Path = "key=" + shortKey(rr->IdemKey);
  std::shared_ptr<spool::Entry> e = std::move(*found);
  // Only with cluster and peers configured. phase_ becomes kClaim, so the callback can tell
  // whether this conversation is still waiting.
  if (!e && server_.cluster && server_.peers) {
    // Another live node may hold it: ask Redis, then go there.
    phase_ = Phase::kClaim;
    server_.cluster->Owner(
        loop_, rr->IdemKey, [w = weak_from_this(), payload](cluster::ClaimResult c) {
          auto self = w.lock();
          if (!self || self->phase_ != Phase::kClaim) return;  // the client left meanwhile
          // Any outcome other than another node owning the key is answered as a miss.
          if (c.outcome != cluster::Outcome::kOther) return self->resumeMiss();
          // The original resume payload goes unchanged to the owning node.
          self->forward(c.owner, c.addr, meta::FrameType::kResume,
                        base::ByteVec(payload.data(), payload.data() + payload.size()));
        });
    return;
  }
  if (!e) return resumeMiss();

  int64_t from = rr->From;
  if (!rr->EventID.empty()) {
    if (int64_t off = e->EventOffset(rr->EventID); off >= 0) from = off;
  }
  // Clamped to what is written: From 5000 with 3000 written resumes at 3000.
  from = std::clamp<int64_t>(from, 0, e->Written());

  // The stream would be zstd-compressed, which this client cannot read, so it is told to send
  // again.
  if (e->Compressed() && !rr->AcceptDownZstd) {
    base::Logf("续传客户端不支持下行压缩，要求重发（key={}）", shortKey(rr->IdemKey));
    if (server_.metrics) server_.metrics->Resume("cap_miss");
    send(meta::FrameType::kResend, {});
    rec_.Status = 409;
    rec_.Encoding = "resume-cap-miss";
    observe();
    return close();
  }

  spool::HeadInfo head = e->Head();
  meta::ResumeInfo info;
  info.Status = head.set ? head.status : 0;
  info.Headers = head.set ? head.headers : base::Bytes();
  info.Written = e->Written();
  info.Complete = e->IsComplete();
  if (base::OptError err = e->Err()) info.Error = err->Text();
  send(meta::FrameType::kResumeInfo, meta::EncodeResumeInfo(info));
  rec_.Encoding = "resume";
  if (server_.metrics) server_.metrics->Resume("ok");
  // ResumeInfo is sent first, so the client knows status, headers and progress before the bytes
  // from offset follow.
  beginStream(std::move(e), from);
}

// Sends FrameResend, records 409, then closes the conversation.
void Conversation::resumeMiss() {
  if (server_.metrics) server_.metrics->Resume("miss");
  send(meta::FrameType::kResend, {});
  rec_.Status = 409;
  rec_.Encoding = "resume-miss";
  observe();
  close();
}

}  // namespace relay
