#include "internal/loop/timer.h"

#include <algorithm>
#include <memory>

namespace loop {

// Lives until libuv's close callback, so that a callback may destroy its
// own Timer and still return through a live object.
struct Timer::Handle {
  uv_timer_t uv;
  std::move_only_function<void()> fn;
};

Timer::Timer(Loop& loop, std::move_only_function<void()> fn) {
  auto h = std::make_unique<Handle>();
  h->fn = std::move(fn);
  uv_timer_init(loop.Uv(), &h->uv);  // cannot fail on Linux
  h->uv.data = h.get();
  handle_ = h.release();
}

Timer::~Timer() {
  uv_close(reinterpret_cast<uv_handle_t*>(&handle_->uv),
           [](uv_handle_t* u) { std::unique_ptr<Handle>(static_cast<Handle*>(u->data)); });
}

void Timer::Start(std::chrono::milliseconds after, std::chrono::milliseconds every) {
  auto fire = [](uv_timer_t* t) { static_cast<Handle*>(t->data)->fn(); };
  uv_timer_start(&handle_->uv, fire, uint64_t(std::max<int64_t>(after.count(), 0)),
                 uint64_t(std::max<int64_t>(every.count(), 0)));
}

void Timer::Stop() { uv_timer_stop(&handle_->uv); }

bool Timer::Active() const { return uv_is_active(reinterpret_cast<const uv_handle_t*>(&handle_->uv)); }

}  // namespace loop
