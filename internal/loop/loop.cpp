#include "internal/loop/loop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace loop {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "loop: %s\n", what);
  std::abort();
}

}  // namespace

Loop::Loop() {
  if (uv_loop_init(&loop_) != 0) die("cannot initialise a libuv loop");
  if (uv_async_init(&loop_, &wake_, onWake) != 0) die("cannot initialise the wake-up handle");
  wake_.data = this;
  thread_ = std::thread([this] { run(); });
}

Loop::~Loop() {
  if (InLoop()) die("a loop cannot be destroyed on its own thread");
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
    if (!closed_) uv_async_send(&wake_);
  }
  thread_.join();
}

bool Loop::Post(Task t) {
  {
    base::MutexLock lk(mu_);
    if (!closed_) {
      // One wake-up per batch; the send happens under the lock so that it
      // never meets a closed handle.
      if (queue_.empty()) uv_async_send(&wake_);
      queue_.push_back(std::move(t));
      return true;
    }
  }
  return false;  // t is destroyed here, outside the lock
}

void Loop::onWake(uv_async_t* a) { static_cast<Loop*>(a->data)->drain(); }

void Loop::drain() {
  for (;;) {
    std::vector<Task> batch;
    bool stopping;
    {
      base::MutexLock lk(mu_);
      batch.swap(queue_);
      stopping = stopping_;
      if (stopping && batch.empty()) closed_ = true;
    }
    if (batch.empty() && stopping) break;
    for (Task& t : batch) {
      t();
      t = nullptr;  // its captures die on this thread, in order
    }
    if (!stopping) return;
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
  // Handles whose owners outlived their loop would keep it running forever.
  uv_stop(&loop_);
}

void Loop::run() {
  uv_run(&loop_, UV_RUN_DEFAULT);
  uv_walk(
      &loop_,
      [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      },
      nullptr);
  uv_run(&loop_, UV_RUN_DEFAULT);
  if (uv_loop_close(&loop_) != 0) die("handles still open when the loop closed");
}

Group::Group(size_t n) {
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(n);
  for (size_t i = 0; i < n; i++) loops_.push_back(std::make_unique<Loop>());
}

Loop& Group::Next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

}  // namespace loop
