// The tunnel client: builds request and resume frames, runs one
// conversation and collects what the server answered. Used by relay-client,
// the load tool and the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/codec/hash.h"
#include "internal/http/sse.h"
#include "internal/meta/frame.h"
#include "internal/transport/tunnel.h"

namespace client {

// Opens conversations over one transport: QUIC streams on one shared
// connection (redialled when it died), or one TLS connection each (later
// ones resuming the TLS session of an earlier one).
class Dialer {
 public:
  Dialer(std::string kind, transport::DialConfig cfg) : kind_(std::move(kind)), cfg_(std::move(cfg)) {}
  base::Result<std::unique_ptr<transport::Conn>> Open();
  // As Open; *dialled tells whether this call had to dial (QUIC: no live
  // connection was there; TCP: always).
  base::Result<std::unique_ptr<transport::Conn>> Open(bool* dialled);
  // As Open, the connection's handshake ended first (TCP: no early data):
  // a conversation kept ready ahead of need.
  base::Result<std::unique_ptr<transport::Conn>> OpenReady(bool* dialled);
  // QUIC: dials the shared connection unless a live one is there, without
  // opening a stream, and waits for its handshake. TCP: nothing to do.
  base::Status Connect();
  // QUIC: whether the shared connection is up.
  bool Connected();
  // QUIC: dials a new shared connection and closes the old one, unless
  // idle() says the old one is in use when the new one is ready (then the
  // new one is closed). idle() runs under the lock that Open takes.
  base::Status Renew(const std::function<bool()>& idle);
  const std::string& kind() const { return kind_; }
  // Drops the shared QUIC connection (a forced break).
  void Reset();

 private:
  // Constant after construction.
  std::string kind_;
  transport::DialConfig cfg_;
  // Held across a QUIC dial: callers of Open wait for the one shared
  // connection rather than each dialling their own.
  base::Mutex mu_;
  std::shared_ptr<transport::QuicClient> quic_ GUARDED_BY(mu_);
  std::shared_ptr<transport::TcpDialer> tcp_ GUARDED_BY(mu_);

  base::Result<std::unique_ptr<transport::Conn>> open(bool* dialled, bool ready);
  // Warm dials wait for the handshake: 0-RTT would only start it with the
  // first request.
  transport::DialConfig readyCfg() const {
    transport::DialConfig c = cfg_;
    c.Ready = true;
    return c;
  }
};

// d->Open bounded by limit (above 0). A dial that outlives the bound goes
// on in its own thread, which shares the dialer: a late connection is
// closed, or kept by the dialer (QUIC) for later opens. *dialled: the open
// had to dial; *abandoned (when given) is set when such a thread may still
// run.
base::Result<std::unique_ptr<transport::Conn>> OpenWithin(std::shared_ptr<Dialer> d,
                                                          base::Duration limit, bool* dialled,
                                                          bool* abandoned = nullptr);

// One request as the client means to send it.
struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  base::ByteVec body;
  uint8_t encoding = 0;      // 0 identity, 2 zstd, 3 dcz
  base::ByteVec base;        // for dcz
  bool resultHash = false;   // send Sum(body)
  codec::Hash idemKey;       // zero: none
  bool acceptZstd = false;
};

// The FrameRequest payload for call, its body encoded as asked.
base::Result<base::ByteVec> BuildRequest(const Call& call);
codec::Hash RandomKey();

struct Exchange {
  enum Outcome { kEnd, kError, kResend, kBroken, kStopped };
  Outcome outcome = kBroken;
  std::vector<meta::FrameType> frames;  // types in arrival order
  bool hasInfo = false;
  meta::ResumeInfo info;
  bool hasHead = false;
  int64_t status = 0;
  std::string headers;          // response header block
  uint8_t encoding = 0;
  base::ByteVec body;           // decoded body bytes, kept only without a body handler
  int64_t bodyBytes = 0;        // decoded body bytes received
  int64_t wireBytes = 0;        // data bytes as sent (compressed size for zstd)
  size_t dataFrames = 0;
  std::string error;            // FrameError text
  std::string brokenBy;         // why the conversation ended early
  std::string lastEventID;      // last complete server-sent event id seen
};

// Follows the server-sent events of a body fed piece by piece, by the
// relay's own index rules, so both name the same events: lines end with
// LF; "id:" then leading spaces gives the event's id; an empty line ends
// the event. Remembers the last event that ended with a non-empty id.
class EventTracker {
 public:
  // Feeds the body's next bytes; each(id, end) for every event with an id
  // that ends in p, end being the body offset just past its empty line.
  void Feed(std::span<const uint8_t> p,
            const std::function<void(const std::string&, int64_t)>& each = {});
  const std::string& LastID() const { return lastID_; }
  int64_t LastEnd() const { return lastEnd_; }  // -1: no such event yet

 private:
  static constexpr size_t kMaxID = 1024;  // longer ids are not followed
  http::EventScanner scan_{kMaxID};
  int64_t lastEnd_ = -1;
  std::string lastID_;
};

// Optional callbacks while an answer arrives; one returning false stops
// the reading (outcome kStopped).
struct Handlers {
  std::function<bool(const meta::ResumeInfo&)> info;
  std::function<bool(const meta::Response& head)> head;
  // Decoded body bytes; when set, Exchange::body stays empty.
  std::function<bool(std::span<const uint8_t>)> body;
};

// Reads the server's answer to its end, decoding a zstd downlink.
Exchange Receive(transport::Conn& c, const Handlers& h = {});
// Sends one tunnel frame, then Receive.
Exchange Run(transport::Conn& c, meta::FrameType type, std::span<const uint8_t> payload,
             const Handlers& h = {});

base::ByteVec ResumePayload(const codec::Hash& key, int64_t from, const std::string& eventID,
                            bool acceptZstd);

}  // namespace client
