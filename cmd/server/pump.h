// The upstream pump: each new spool entry's one exchange with the upstream,
// run on the upstream loops, which write the response into the entry.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/loop/loop.h"
#include "internal/meta/frame.h"
#include "internal/spool/spool.h"
#include "internal/upstream/client.h"

namespace relay {

struct server;

// An upstream client on each loop of the server's group. No thread per
// exchange: an exchange is a few callbacks on the loop of the conversation
// that started it, which also reads what it writes.
class Upstreams {
 public:
  // The group must outlive this.
  explicit Upstreams(loop::Group& g);
  ~Upstreams();
  Upstreams(const Upstreams&) = delete;
  Upstreams& operator=(const Upstreams&) = delete;

  // Starts req on loop `on` of the group (at once when called there); sink
  // and done run there.
  void Start(loop::Loop& on, upstream::Request req, std::unique_ptr<upstream::Sink> sink,
             std::move_only_function<void(upstream::Result)> done);

 private:
  loop::Group& group_;
  std::vector<std::unique_ptr<upstream::Client>> clients_;  // one per loop, made there
};

// Sends the request behind a new entry upstream; detached from the
// conversation, only the upstream deadline bounds it.
void startPump(const server& s, loop::Loop& on, std::shared_ptr<spool::Entry> e,
               const meta::RequestHead& h,
               base::Bytes headers, base::Bytes body);

}  // namespace relay
