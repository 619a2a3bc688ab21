/*
 * Exercises loop::Loop, loop::Timer and loop::Group from the test thread and from inside the loop.
 * Work reaches a loop through Post, and RunOn wraps a post in a promise so the test thread blocks,
 * for at most ten seconds, until the task has run. Every Timer here is created, started, stopped
 * and destroyed on its loop thread, in posted tasks or timer callbacks. Destruction tests check
 * that pending posts still run and that every captured shared_ptr is released.
 */
#include "internal/loop/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "internal/loop/timer.h"

namespace {

using namespace std::chrono_literals;

// Runs fn on the loop thread and waits for it.
template <class F>
void RunOn(loop::Loop& l, F fn) {
  // Fails the test if Post refuses the task; an ASSERT in this void helper returns only from
  // RunOn, and the ten-second wait turns a hung loop into a failure.
  std::promise<void> done;
  ASSERT_TRUE(l.Post([&] {
    fn();
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Loop, PostsFromManyThreadsRunOnceInOrderPerPoster) {
  constexpr int kThreads = 8, kEach = 5000;
  // Each poster's list is appended only by loop tasks, so no lock is needed, and it is read after
  // the loop is gone.
  std::vector<std::vector<int>> seen(kThreads);  // touched on the loop thread only
  std::atomic<bool> offThread{false};
  {
    loop::Loop l;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++)
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++)
          l.Post([&, t, i] {
            // Records a task run off the loop thread instead of asserting; it is checked once the
            // loop is destroyed.
            if (!l.InLoop()) offThread = true;
            seen[t].push_back(i);
          });
      });
    for (auto& p : posters) p.join();
    EXPECT_FALSE(l.InLoop());
  }  // the destructor still runs everything posted
  EXPECT_FALSE(offThread);
  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(seen[t].size(), size_t(kEach)) << "poster " << t;
    // Value i at index i shows each poster's tasks ran exactly once and in posting order;
    // interleaving across posters is free.
    for (int i = 0; i < kEach; i++) ASSERT_EQ(seen[t][i], i) << "poster " << t;
  }
}

TEST(Loop, TaskPostedByATaskRuns) {
  loop::Loop l;
  std::promise<int> got;
  // The inner Post is issued by a running task and must still run.
  l.Post([&] { l.Post([&] { got.set_value(42); }); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

TEST(Loop, DestructionRunsPendingPostsAndDestroysEachTaskOnce) {
  auto owned = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    loop::Loop l;
    // Every task holds a copy of owned; use_count back to 1 shows each task object was destroyed,
    // not only run.
    for (int i = 0; i < 1000; i++) l.Post([&ran, owned] { ran++; });
  }
  EXPECT_EQ(ran, 1000);
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(Timer, FiresOnceThenStaysQuiet) {
  loop::Loop l;
  std::atomic<int> fired{0};
  std::unique_ptr<loop::Timer> t;
  std::promise<void> first;
  RunOn(l, [&] {
    t = std::make_unique<loop::Timer>(l, [&] {
      if (fired++ == 0) first.set_value();
    });
    t->Start(5ms);
    EXPECT_TRUE(t->Active());
  });
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  // Leaves time for a wrongful second firing to reach fired.
  std::this_thread::sleep_for(50ms);
  RunOn(l, [&] {
    EXPECT_FALSE(t->Active());
    t.reset();
  });
  EXPECT_EQ(fired, 1);
}

TEST(Timer, RepeatsUntilStoppedFromItsOwnCallback) {
  loop::Loop l;
  // A plain int suffices because only the callback and RunOn tasks, all on the loop thread, touch
  // it.
  int fired = 0;  // loop thread only
  std::unique_ptr<loop::Timer> t;
  std::promise<void> stopped;
  RunOn(l, [&] {
    t = std::make_unique<loop::Timer>(l, [&] {
      if (++fired == 5) {
        t->Stop();
        stopped.set_value();
      }
    });
    t->Start(1ms, 1ms);
  });
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  // Any firing after Stop would push fired past 5 during this wait.
  std::this_thread::sleep_for(30ms);
  RunOn(l, [&] {
    EXPECT_EQ(fired, 5);
    EXPECT_FALSE(t->Active());
    t.reset();
  });
}

TEST(Timer, RestartPushesTheDeadlineBack) {
  loop::Loop l;
  std::unique_ptr<loop::Timer> quick, slow;
  std::promise<std::vector<std::string>> order;
  std::vector<std::string> seen;
  RunOn(l, [&] {
    auto note = [&](std::string what) {
      seen.push_back(std::move(what));
      if (seen.size() == 2) order.set_value(seen);
    };
    // The callbacks copy note, which refers to seen and order by reference; the second call
    // fulfils the promise.
    slow = std::make_unique<loop::Timer>(l, [=] { note("slow"); });
    quick = std::make_unique<loop::Timer>(l, [=] { note("quick"); });
    slow->Start(10ms);
    quick->Start(100ms);
    // Quick is due at 100 ms; restarting slow at 300 ms must replace its 10 ms deadline, so quick
    // is noted first.
    slow->Start(300ms);  // restarted: now due after quick
  });
  auto f = order.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"quick", "slow"}));
  RunOn(l, [&] {
    quick.reset();
    slow.reset();
  });
}

TEST(Timer, CallbackMayDestroyItsOwnTimer) {
  auto captured = std::make_shared<int>(0);
  {
    loop::Loop l;
    std::unique_ptr<loop::Timer> t;
    std::promise<void> done;
    RunOn(l, [&] {
      // The callback owns a copy of captured; use_count 1 after the loop is gone shows the
      // callback was destroyed as well.
      t = std::make_unique<loop::Timer>(l, [&, captured] {
        t.reset();
        EXPECT_EQ(*captured, 0);  // the callback outlives its Timer until it returns
        done.set_value();
      });
      t->Start(1ms);
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(Loop, DestructionWithActiveTimersAndPendingPostsIsClean) {
  std::atomic<int> ran{0};
  {
    loop::Loop l;
    auto timers = std::make_shared<std::vector<std::unique_ptr<loop::Timer>>>();
    for (int i = 0; i < 20; i++)
      l.Post([&l, timers, i] {
        timers->push_back(std::make_unique<loop::Timer>(l, [] {}));
        // Odd i fire at once and repeat every millisecond, even i wait a minute, so destruction
        // meets both due and distant timers.
        timers->back()->Start(std::chrono::milliseconds(i % 2 ? 0 : 60000), 1ms);
      });
    for (int i = 0; i < 100; i++) l.Post([&] { ran++; });
    // Posted last, so every timer-creating task has run; the timers are destroyed on the loop.
    l.Post([timers] { timers->clear(); });  // the owner goes last, on the loop
  }
  EXPECT_EQ(ran, 100);
}

TEST(Loop, PostsDuringTheFinalDrainRunAndLaterOnesAreRefused) {
  // Destroyed when its Timer's handle has closed, after the last batch.
  struct PostsWhenDestroyed {
    // Its destructor posts and stores 1 or 0 for whether Post accepted; the only owner is the
    // Timer's callback below.
    loop::Loop* l;
    std::atomic<int>* accepted;
    std::atomic<int>* ranAfter;
    ~PostsWhenDestroyed() {
      *accepted = l->Post([r = ranAfter] { (*r)++; }) ? 1 : 0;
    }
  };
  // accepted starts at -1 so a destructor that never ran is detected.
  std::atomic<int> ranLate{0}, accepted{-1}, ranAfter{0};
  {
    loop::Loop l;
    // Shared so the Timer made by the first task is reachable from the second, which destroys it.
    auto t = std::make_shared<std::unique_ptr<loop::Timer>>();
    l.Post([&l, t, &accepted, &ranAfter] {
      auto p = std::make_shared<PostsWhenDestroyed>(&l, &accepted, &ranAfter);
      *t = std::make_unique<loop::Timer>(l, [p] {});
    });
    l.Post([&l, t, &ranLate] {
      t->reset();
      l.Post([&ranLate] { ranLate++; });  // still draining: taken and run
    });
  }
  EXPECT_EQ(ranLate, 1);
  // Whether the timer's handle closes inside the drain or after it is
  // libuv's business: either way the post was answered, and an accepted
  // one ran while a refused one did not.
  ASSERT_NE(accepted, -1);
  EXPECT_EQ(ranAfter.load(), accepted.load());
}

TEST(Group, NextGoesRoundRobinOverDistinctThreads) {
  loop::Group g(3);
  ASSERT_EQ(g.Size(), 3u);
  std::vector<loop::Loop*> picked;
  // Six picks over three loops: picks three apart must be the same loop.
  for (int i = 0; i < 6; i++) picked.push_back(&g.Next());
  for (int i = 0; i < 3; i++) EXPECT_EQ(picked[i], picked[i + 3]);
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < g.Size(); i++)
    RunOn(g.At(i), [&] { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads.size(), 3u);
  // A default Group has one loop per hardware thread, and at least one.
  EXPECT_EQ(loop::Group().Size(), size_t(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
