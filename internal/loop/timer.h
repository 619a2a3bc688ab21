// A libuv timer owned by one loop.
#pragma once

#include <chrono>
#include <functional>

#include "internal/loop/loop.h"

namespace loop {

// Fires its callback on the loop thread, once or repeatedly.
//
// Threads: made, started, stopped and destroyed on the loop thread only.
// The callback may Start, Stop or destroy its own Timer. Destruction stops
// the timer at once; the handle's memory and the callback object are freed
// on the loop thread a little later, when libuv has closed the handle.
class Timer {
 public:
  Timer(Loop& loop, std::move_only_function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Fires once after `after`, then every `every` if that is positive.
  // Starting an active timer starts it over.
  void Start(std::chrono::milliseconds after,
             std::chrono::milliseconds every = std::chrono::milliseconds(0));
  void Stop();
  bool Active() const;

 private:
  struct Handle;
  Handle* handle_;  // owned by libuv's close callback once the Timer is gone
};

}  // namespace loop
