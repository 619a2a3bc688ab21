// The upstream pump: each new spool entry's one exchange with the upstream,
// run on the upstream loops, which write the response into the entry.
#pragma once

#include <atomic>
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

// A fixed set of loops, each with its own upstream client. No thread per
// exchange: an exchange is a few callbacks on one loop.
class Upstreams {
 public:
  // loops <= 0: one per core.
  explicit Upstreams(int loops);
  ~Upstreams();
  Upstreams(const Upstreams&) = delete;
  Upstreams& operator=(const Upstreams&) = delete;

  // Starts req on the next loop; sink and done run there.
  void Start(upstream::Request req, std::unique_ptr<upstream::Sink> sink,
             std::move_only_function<void(upstream::Result)> done);

 private:
  loop::Group group_;
  std::atomic<size_t> next_{0};
  std::vector<std::unique_ptr<upstream::Client>> clients_;  // one per loop, made there
};

// Sends the request behind a new entry upstream; detached from the
// conversation, only the upstream deadline bounds it.
void startPump(const server& s, std::shared_ptr<spool::Entry> e, const meta::RequestHead& h,
               base::Bytes headers, base::Bytes body);

}  // namespace relay
