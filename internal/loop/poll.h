// A uv_poll_t on one socket, made, used and closed on its loop's thread.
// The handle's memory lives until libuv's close callback, so the callback
// may destroy the Poll's owner and still return through live memory.
#pragma once

#include <uv.h>

#include <functional>
#include <memory>

#include "internal/loop/loop.h"

namespace loop {

class Poll {
 public:
  using Fn = std::move_only_function<void(int status, int events)>;

  Poll() = default;
  ~Poll() { Close(); }
  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;

  bool Init(Loop& l, int fd, Fn fn) {
    auto h = std::make_unique<Handle>();
    if (uv_poll_init_socket(l.Uv(), &h->uv, fd) != 0) return false;  // nothing registered
    h->fn = std::move(fn);
    h->uv.data = h.get();
    handle_ = h.release();  // freed by the close callback
    return true;
  }

  // The events to wait for; 0 stops waiting.
  void Want(int events) {
    if (!handle_ || events == events_) return;
    events_ = events;
    if (events == 0) {
      uv_poll_stop(&handle_->uv);
      return;
    }
    uv_poll_start(&handle_->uv, events, [](uv_poll_t* p, int status, int ev) {
      static_cast<Handle*>(p->data)->fn(status, ev);
    });
  }

  // libuv stops a handle itself when it reports an error.
  void Stopped() { events_ = 0; }

  void Close() {
    if (!handle_) return;
    uv_close(reinterpret_cast<uv_handle_t*>(&handle_->uv),
             [](uv_handle_t* u) { std::unique_ptr<Handle>(static_cast<Handle*>(u->data)); });
    handle_ = nullptr;
    events_ = 0;
  }

 private:
  struct Handle {
    uv_poll_t uv;
    Fn fn;
  };
  Handle* handle_ = nullptr;
  int events_ = 0;
};

}  // namespace loop
