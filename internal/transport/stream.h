// The event-driven conversation: one transport conversation on one event
// loop, driven by callbacks instead of blocking calls. TLS over TCP
// (tcp_stream.h) and QUIC streams implement it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/loop/mem.h"
#include "internal/transport/tunnel.h"

namespace transport {

// One conversation, owned by and used on one loop's thread only.
//
// Events are only ever called from the loop, never from inside a method of
// the stream (Start, SetReading, Send, Close): the owner may call any method
// from inside an event, destroying the stream included.
class Stream {
 public:
  struct Events {  // the conversation's side
    virtual ~Events() = default;
    // Each whole transport frame, prefix removed, in order.
    virtual void OnFrame(base::Bytes payload) = 0;
    // The peer ended its sending side: "EOF" between frames, "unexpected
    // EOF" inside one (the partial frame is dropped); or reading stopped at
    // a frame the memory budget could never hold (ErrKind::kOverBudget). No OnFrame follows;
    // sending goes on, and the owner decides whether the conversation does.
    virtual void OnEnd(base::Error why) = 0;
    // Queued bytes fell to the low-water mark after Send returned false.
    virtual void OnWritable() = 0;
    // The stream is over: success once Close finished (everything queued
    // written, the close sent, the socket closed); the error otherwise (peer
    // reset, TLS failure, "transport: frame too large: N"). Nothing is called
    // after it.
    virtual void OnClosed(base::Status how) = 0;
  };

  virtual ~Stream() = default;  // destroying an open stream aborts it (no close_notify)
  virtual const Kind& kind() const = 0;
  // Begins delivering events to ev, which must outlive the stream or its
  // OnClosed. Reading is on.
  virtual void Start(Events* ev) = 0;
  // Off: no OnFrame or OnEnd until it is on again; unread bytes wait in the
  // kernel and the transport's flow control pushes back on the peer.
  virtual void SetReading(bool on) = 0;
  // Queues bytes to send (callers pass a whole transport frame, prefix
  // included, in parts; the parts are copied once, into the queue) and
  // writes what the socket takes at once. Returns false once the queue is at
  // or above the high-water mark: wait for OnWritable. After Close or a
  // failure the bytes are dropped and it returns false.
  virtual bool Send(std::span<const std::span<const uint8_t>> parts) = 0;
  virtual size_t Queued() const = 0;
  // The connection's memory account (null: none is kept): what the stream
  // queues to send and receives counts against it.
  virtual std::shared_ptr<mem::Account> Mem() const { return nullptr; }
  // Part of a frame has arrived and the rest has not.
  virtual bool Receiving() const = 0;
  // Bytes received from the peer so far, prefixes included.
  virtual uint64_t Received() const = 0;
  // Ends our sending side once everything queued is written (TCP:
  // close_notify, then close the socket); OnClosed follows. Frames that
  // arrive meanwhile are discarded. No time limit: a peer that never reads
  // holds it until the owner destroys the stream.
  virtual void Close() = 0;
  // The certificate chain the peer presented (DER, leaf first), verified by
  // nobody unless the server required one; empty when none came.
  virtual std::vector<base::ByteVec> PeerCertificates() const { return {}; }
};

// Sends one transport frame: the 4-byte big-endian length of the parts
// joined, then the parts. Returns Send's answer.
inline bool SendFrame(Stream& s, std::initializer_list<std::span<const uint8_t>> payload) {
  uint8_t prefix[4];
  size_t n = 0;
  for (auto& p : payload) n += p.size();
  base::PutU32(prefix, uint32_t(n));
  // Up to 7 payload parts without an allocation.
  std::span<const uint8_t> small[8];
  std::vector<std::span<const uint8_t>> big;
  if (payload.size() >= 8) big.resize(payload.size() + 1);
  std::span<std::span<const uint8_t>> parts =
      big.empty() ? std::span(small, payload.size() + 1) : std::span(big);
  parts[0] = prefix;
  std::copy(payload.begin(), payload.end(), parts.begin() + 1);
  return s.Send(parts);
}

}  // namespace transport
