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

// An upstream client on each loop of the server's group. No thread per
// exchange: an exchange is a few callbacks on one loop, the conversation's
// own unless another runs clearly fewer exchanges.
class Upstreams {
 public:
  // The group must outlive this.
  explicit Upstreams(loop::Group& g);
  ~Upstreams();
  Upstreams(const Upstreams&) = delete;
  Upstreams& operator=(const Upstreams&) = delete;

  // Starts req on a loop of the group, `prefer` unless another is clearly
  // less busy (at once when called on the chosen loop); sink and done run
  // there.
  void Start(loop::Loop& prefer, upstream::Request req, std::unique_ptr<upstream::Sink> sink,
             std::move_only_function<void(upstream::Result)> done);

 private:
  loop::Group& group_;
  std::unique_ptr<std::atomic<int64_t>[]> live_;  // exchanges running, per loop
  std::vector<std::unique_ptr<upstream::Client>> clients_;  // one per loop, made there
};

// Sends the request behind a new entry upstream; detached from the
// conversation, only the upstream deadline bounds it.
void startPump(const server& s, loop::Loop& on, std::shared_ptr<spool::Entry> e,
               const meta::RequestHead& h,
               base::Bytes headers, base::Bytes body);

}  // namespace relay
