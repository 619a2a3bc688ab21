// One conversation, from its first frame to its last, as a state machine on
// the loop that owns its stream: request → decode → acquire → wait for the
// head → the compression decision → stream from the offset → end; a resume
// joins at the head. Waits are notifications and timers, never a blocked
// thread: the spool entry posts its changes to the loop, a full send queue
// resumes on OnWritable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cmd/server/metrics.h"
#include "cmd/server/relay.h"
#include "internal/downlink/downlink.h"
#include "internal/loop/loop.h"
#include "internal/loop/timer.h"
#include "internal/transport/stream.h"

namespace relay {

// Takes the stream over on its loop (the caller's thread) and runs the
// conversation to its end.
void converse(const server& s, loop::Loop& l, std::unique_ptr<transport::Stream> st);

// Ends every conversation of the calling loop that is still running: its
// entry goes to the idempotent region for a resume, its stream is closed
// (TLS: close_notify), so the client knows at once that the answer broke.
void endConversationsHere();
// On this loop's thread: closes the conversations that wait for a request
// of which nothing has arrived (connections held ready by a client), so a
// stop does not wait its drain period for them.
void closeIdleHere();

class Conversation final : public transport::Stream::Events,
                           public std::enable_shared_from_this<Conversation> {
 public:
  Conversation(const server& s, loop::Loop& l, std::unique_ptr<transport::Stream> st);
  ~Conversation() override;
  void begin();
  void endForStop();
  // Still waiting for its request, none of which has arrived.
  bool waitingForNothing() const;

  void OnFrame(base::Bytes payload) override;
  void OnEnd(base::Error why) override;
  void OnWritable() override;
  void OnClosed(base::Status how) override;

 private:
  enum class Phase : uint8_t {
    kRequest,  // waiting for the first frame
    kDecode,   // the request's body is being rebuilt off the loop
    kClaim,    // cluster: waiting to learn who owns a key this node lacks
    kForward,  // cluster: relaying frames between the client and the key's owner
    kHead,     // waiting for the upstream's head
    kDecide,   // waiting for the entry's compression decision
    kStream,   // sending the body from offset_
    kClosing,  // our last frame is queued; waiting for the stream to close
    kDone,
  };

  // Turns body bytes into FrameResponse data frames, one frame per Write.
  class frameWriter : public base::Writer {
   public:
    explicit frameWriter(Conversation& c) : conv_(c) {}
    base::IoResult Write(std::span<const uint8_t> p) override;
    uint8_t enc = 0;
    int64_t framed = 0;  // body bytes framed

   private:
    Conversation& conv_;
  };

  // Closes a conversation whose first frame stopped coming.
  void firstFrameCheck();
  void onRequest(const base::Bytes& payload);
  void onDecoded(const meta::Request& rq, decoded d);
  struct DecodeWork;
  // Rebuilds a zstd or dcz body off the loop once the budget has room for
  // the size it declares.
  void startDecode(std::shared_ptr<meta::Request> req);
  void onResume(const base::Bytes& payload);  // resume.cpp
  void resumeMiss();                          // resume.cpp

  // Cluster mode (forward.cpp). A new key is claimed before the spool entry
  // is made; a key another live node owns goes to that node.
  struct Held {  // what a request needs once the claim is answered
    codec::Hash key;
    meta::RequestHead head;
    base::Bytes headers, body;
    base::Bytes wire;  // the body as the client sent it, for a forward
  };
  void claim(Held h);
  void findBase(const meta::Request& rq);
  void deltaMiss();
  // The request payload for a forward: the client's, with our mark
  // appended to its header block; empty when the block cannot take one.
  base::ByteVec markedRequest(const meta::RequestHead& head, const base::Bytes& headers,
                              const base::Bytes& wire) const;
  void acquire(const Held& h);
  // Relays the first frame (type, payload) to addr and then the owner's
  // frames back unchanged; a resume when held_ is empty.
  void forward(const std::string& owner, const std::string& addr, meta::FrameType type,
               base::ByteVec payload);
  // kept: a stream on a connection that was already there, which may have
  // broken unnoticed; it is redialled once before the request fails over.
  void onPeerDialed(base::Result<std::unique_ptr<transport::Stream>> r, bool kept);
  void openKept();
  void dialTcp();
  void onPeerFrame(base::Bytes payload);
  void onPeerGone(std::string_view why);
  // The first frame's header block without the forwarding mark: sets
  // fromPeer_ when it had one and came from a trusted node.
  void stripMark(meta::Request& rq);
  // The owner cannot be dialled, or must not be.
  void ownerUnreachable(const std::string& owner);
  class peerEvents;
  // Streams e from offset; the record's status and figures follow.
  void beginStream(std::shared_ptr<spool::Entry> e, int64_t offset);
  // Moves as far as the entry and the send queue allow.
  void advance();
  bool sendHead(bool compressed);
  void finishStream();
  void onTimer();
  void onEntryChanged();
  // Pulls again once the connection's memory budget has room.
  void waitMem(mem::Account& a);

  void send(meta::FrameType t, std::span<const uint8_t> payload);
  // Sends a FrameError and ends the conversation.
  void fail(std::string_view text);
  // Ends our side once the queued frames are out.
  void close();
  void observe();
  void detachOnDisconnect();
  void done();
  void unwatch();

  const server& server_;
  loop::Loop& loop_;
  Metrics::Transport* metrics_ = nullptr;  // null without -metrics
  std::unique_ptr<transport::Stream> st_;
  std::shared_ptr<Conversation> self_;  // alive until done()
  Phase phase_ = Phase::kRequest;
  Clock::time_point start_ = Clock::now();
  stats::Record rec_;
  bool observed_ = true;  // set false once a request or resume is recorded

  std::shared_ptr<spool::Entry> entry_;
  uint64_t watch_ = 0;
  struct Wake;  // the entry's route to this loop
  std::shared_ptr<Wake> wake_;
  loop::Timer timer_;  // the decision's deadline, then the idle flush
  spool::HeadInfo head_;
  int64_t offset_ = 0;
  int64_t sent_ = 0;
  bool blocked_ = false;  // the stream's queue is full: wait for OnWritable
  // The client left while its body was rebuilt: the request goes on, and
  // every send fails as it would on the closed stream.
  bool left_ = false;
  // Before the first frame is whole: bytes seen so far, and when the last
  // of them came.
  uint64_t seen_ = 0;
  Clock::time_point lastByte_;
  bool memWait_ = false;  // the memory budget is spent: wait for WhenFree
  frameWriter fw_{*this};
  std::unique_ptr<downlink::Compressor> compressor_;

  bool fromPeer_ = false;  // forwarded here by another node: never forwarded again
  bool toBase_ = false;    // forwarded to the holder of a delta base
  std::optional<Held> held_;
  std::string fwdTo_;  // the node this conversation is relayed to
  std::string fwdAddr_;
  meta::FrameType fwdType_{};
  base::ByteVec fwdPayload_;  // until the owner answers: sent again on a redial
  Clock::time_point fwdAt_;
  bool fwdAnswered_ = false;  // its first frame came
  bool fwdKept_ = false;      // on a kept connection that was already there
  bool fwdRedialed_ = false;
  std::shared_ptr<peerEvents> peerEv_;       // complete in forward.cpp only
  std::unique_ptr<transport::Stream> peer_;  // destroyed before peerEv_
};

}  // namespace relay
