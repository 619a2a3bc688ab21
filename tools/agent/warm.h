// Keeps one tunnel connection to the relay ready ahead of need, so an
// application's request does not wait for a handshake. One background
// thread per transport does every dial:
//   - QUIC: the dialer's shared connection, dialled at start and again as
//     soon as it is found gone, and renewed while idle before its idle
//     time-out would end it;
//   - TLS over TCP (one conversation per connection): one handshaked
//     connection held for the next request, replaced when taken and before
//     it grows old.
// A failed dial is retried after a wait that doubles from firstBackoff to
// maxBackoff.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "tools/client/client.h"

namespace agent {

using namespace std::chrono_literals;

struct WarmOptions {
  base::Duration firstBackoff = 100ms;
  base::Duration maxBackoff = 5s;
  // TCP: a held connection older than this is closed and replaced, before
  // the relay closes one that sent no byte of its first frame (60 s by
  // default); it also bounds what a NAT or firewall on the way sees idle.
  base::Duration maxHold = 50s;
  // QUIC: how often the shared connection's liveness is looked at when
  // nobody reports a break (Poke).
  base::Duration check = 200ms;
  // QUIC: a connection without conversations for this long is replaced by
  // a new one (0: never). Set below the idle time-out, which would end it
  // silently and leave no connection ready.
  base::Duration renewAfter{};
};

class Warmer {
 public:
  // wanted: whether to keep a connection ready now (empty: always).
  Warmer(std::shared_ptr<client::Dialer> d, WarmOptions o, std::function<bool()> wanted = {});
  ~Warmer();
  Warmer(const Warmer&) = delete;
  Warmer& operator=(const Warmer&) = delete;

  // TCP: the held connection when one is ready, else null; a replacement
  // is dialled at once. QUIC: always null (requests open streams on the
  // dialer's shared connection).
  std::unique_ptr<transport::Conn> Take();
  // A request saw the connection break: look again now.
  void Poke();
  // QUIC: a conversation starts (before its stream is opened) or ends;
  // an idle connection is renewed only between them.
  void Begin();
  void End();
  // The latest dial failed and none has succeeded since.
  bool Failing() const;
  std::string LastError() const;
  int64_t Dials() const;  // successful dials so far
  // Ends the warming; a held TCP connection is closed cleanly (close_notify).
  // The thread ends at its next wake, also when it is inside a dial.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace agent
