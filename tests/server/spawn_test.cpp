// Task threads: every task gets a thread of its own at once (a task queued
// behind a busy one would stall a conversation), and finished threads are
// reused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "cmd/server/relay.h"

using namespace std::chrono_literals;

namespace {

// Counts arrivals; Wait returns whether n arrived before the deadline.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Arrive() {
    std::lock_guard lk(mu);
    n++;
    cv.notify_all();
  }
  bool Wait(int want, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return n >= want; });
  }
};

TEST(Spawn, EveryTaskRunsAtOnceEvenBeyondTheParkedThreads) {
  for (size_t stack : {size_t(256) << 10, size_t(512) << 10}) {
    // Each task holds its thread until all have started: if any waited for
    // another to finish, none would.
    constexpr int kTasks = 150;  // more than the pool keeps parked
    for (int round = 0; round < 3; round++) {
      Gate started, done;
      std::atomic<bool> release{false};
      for (int i = 0; i < kTasks; i++)
        relay::spawn(stack, [&] {
          started.Arrive();
          while (!release.load()) std::this_thread::sleep_for(1ms);
          done.Arrive();
        });
      ASSERT_TRUE(started.Wait(kTasks, 20s)) << "stack " << stack << " round " << round;
      release = true;
      ASSERT_TRUE(done.Wait(kTasks, 20s));
    }
  }
}

size_t threadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(Spawn, TasksOneAfterAnotherDoNotAddThreads) {
  auto runOne = [] {
    Gate done;
    relay::spawn(256 << 10, [&] { done.Arrive(); });
    ASSERT_TRUE(done.Wait(1, 10s));
    // The thread parks just after its task; the next spawn must find it.
    for (int i = 0; i < 2000 && relay::parkedThreads(256 << 10) < 1; i++)
      std::this_thread::sleep_for(5ms);
  };
  // Counted after a first task: that one may start a thread, and so may a
  // sanitizer's runtime at the first thread start.
  runOne();
  size_t before = threadsNow();
  for (int i = 0; i < 20; i++) runOne();
  EXPECT_LE(threadsNow(), before);
}

}  // namespace
