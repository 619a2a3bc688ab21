// Event loops: one libuv loop per thread, and a fixed group of them.
//
// A Loop owns a uv_loop_t and the thread that runs it. Work reaches the loop
// only through Post; every handle on the loop (Timer, sockets, the upstream
// client) is made, used and destroyed on the loop thread alone, so nothing
// that lives on a loop needs a lock.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace loop {

// One libuv loop on its own thread.
//
// Threads: Post and InLoop from any thread; Uv() only on the loop thread.
// Tasks run on the loop thread, in the order they were posted (in order per
// poster, and in mutex order across posters), a batch per wake-up; a task
// posted by a running task runs in a later batch, after pending I/O.
//
// Destruction, from any thread but the loop's: every task posted before it
// still runs, then the loop's own handles close and the thread is joined.
// Whatever owns handles on this loop (Timer, upstream::Client) must be gone
// by then: destroying it in a posted task is enough. A Post that comes once
// the loop has stopped returns false and destroys its task on the caller's
// thread.
class Loop {
 public:
  using Task = std::move_only_function<void()>;

  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Queues t for the loop thread; false when the loop has stopped.
  bool Post(Task t);
  // True on the loop's own thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }
  uv_loop_t* Uv() { return &loop_; }

 private:
  static void onWake(uv_async_t* a);
  void run();
  // Runs one batch; when stopping, runs until nothing is queued and closes.
  void drain();

  // Loop thread only, but for uv_async_send on wake_ (any thread, under mu_
  // so that it never meets the closed handle).
  uv_loop_t loop_;
  uv_async_t wake_;

  // The posted tasks; held only to swap or append, never while one runs.
  base::Mutex mu_;
  std::vector<Task> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;  // wake_ is closed, Post refuses

  // Constant after construction.
  std::thread thread_;
};

// A fixed set of loops, each on its own thread.
//
// Threads: every method from any thread. Destruction joins every loop (see
// ~Loop), from a thread that is none of them.
class Group {
 public:
  // n loops; 0 means one per core.
  explicit Group(size_t n = 0);

  // The loops in turn, round-robin.
  Loop& Next();
  Loop& At(size_t i) { return *loops_[i]; }
  size_t Size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace loop
