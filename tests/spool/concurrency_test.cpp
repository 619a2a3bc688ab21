// Concurrency: several readers on a growing entry, wake-ups, removal while
// readers wait, and promotion and eviction racing with the writer.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/spool/internal.h"
#include "tests/spool/testutil.h"

using namespace std::chrono_literals;
using spooltest::Body;
using spooltest::KeyOf;

namespace {

TEST(SpoolConcurrency, AcquireIsAtomic) {
  spooltest::TempDir dir;
  auto m = *spool::Manager::New(dir.path(), 0, 0);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<spool::Entry>> got(kThreads);
  std::atomic<int> created{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++)
    ts.emplace_back([&, i] {
      auto r = m->Acquire(KeyOf(1));
      ASSERT_TRUE(r.has_value());
      if (!r->second) created++;
      got[i] = r->first;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(created.load(), 1);
  for (auto& e : got) EXPECT_EQ(e, got[0]);
  EXPECT_EQ(m->Len(), 1u);
}

// Threads that find a key while its creator still makes the data file
// wait for the file: a detach right away moves it, and the creator's bytes
// are in the moved file.
TEST(SpoolConcurrency, AcquireOfAKeyBeingCreatedWaitsForItsFile) {
  for (int round = 0; round < 100; round++) {
    SCOPED_TRACE(round);
    spooltest::TempDir dir;
    auto m = *spool::Manager::New(dir.path(), 0, 0);
    constexpr int kThreads = 6;
    std::atomic<int> created{0}, moved{0}, found{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++)
      ts.emplace_back([&] {
        auto r = m->Acquire(KeyOf(uint8_t(round)));
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        if (!r->second) {
          created++;
          r->first->SetHead(200, {});
          EXPECT_TRUE(r->first->Append(Body(100)).has_value());
          return;
        }
        found++;
        std::atomic<bool> ok{false};
        (void)m->Detach(r->first, [&](base::Status st) {
          EXPECT_TRUE(st.has_value()) << st.error().Text();
          ok = st.has_value();
        });
        m->Settle();
        if (ok) moved++;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(moved.load(), found.load());
    auto e = *m->Lookup(KeyOf(uint8_t(round)));
    ASSERT_NE(e, nullptr);
    e->Finish(std::nullopt);
    m->Settle();
    spool::Key k = KeyOf(uint8_t(round));
    std::string data = dir / ("idem/" + base::Hex(std::span(k.b).first(16)) + ".dat");
    auto body = Body(100);
    EXPECT_EQ(spooltest::ReadText(data), std::string(body.begin(), body.end()));
  }
}

// Readers start at different offsets while the writer appends in uneven
// pieces with pauses; each follows the entry to its end and must see the
// exact body, compressed or plain.
TEST(SpoolConcurrency, ReadersAtDifferentOffsetsWhileTheEntryGrows) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    spooltest::TempDir dir;
    auto m = *spool::Manager::New(dir.path(), 0, 0);
    auto e = m->Acquire(KeyOf(2))->first;
    if (compress) {
      ASSERT_TRUE(e->EnableCompression());
    }
    const size_t total = 300000;
    auto body = Body(total);
    const std::vector<int64_t> offsets = {0, 0, 100, 5000, 70000, 250000};
    std::vector<base::Result<std::vector<uint8_t>>> results(offsets.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < offsets.size(); i++)
      readers.emplace_back([&, i] {
        // Wait until the offset exists, as a resume would.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (e->Written() < offsets[i] && std::chrono::steady_clock::now() < deadline)
          e->WaitMoreFor(200ms, e->Gen());
        results[i] = spooltest::ReadToEnd(*e, offsets[i]);
      });
    size_t off = 0;
    for (size_t step = 0; off < total; step++) {
      size_t n =
          std::min<size_t>(total - off, step % 3 == 0 ? 32768 : (step % 3 == 1 ? 200 : 9000));
      ASSERT_TRUE(e->Append(std::span(body).subspan(off, n)).has_value());
      off += n;
      if (step % 16 == 0) std::this_thread::sleep_for(5ms);
    }
    // A pause longer than the readers' wait makes them force a flush.
    std::this_thread::sleep_for(300ms);
    e->Finish(std::nullopt);
    for (auto& t : readers) t.join();
    for (size_t i = 0; i < offsets.size(); i++) {
      ASSERT_TRUE(results[i].has_value()) << offsets[i] << ": " << results[i].error().Text();
      ASSERT_EQ(results[i]->size(), total - size_t(offsets[i])) << offsets[i];
      EXPECT_TRUE(std::equal(results[i]->begin(), results[i]->end(), body.begin() + offsets[i]))
          << offsets[i];
    }
  }
}

// A compressed entry whose writer pauses with bytes in the compressor: a
// forced flush makes them readable and wakes a reader that waits for them
// with no time limit of its own.
TEST(SpoolConcurrency, StalledCompressedWriterIsFlushedByTheReader) {
  spooltest::TempDir dir;
  auto e = *spool::Entry::NewStandalone(KeyOf(3), dir / "e.dat");
  ASSERT_TRUE(e->EnableCompression());
  auto body = Body(1000);
  ASSERT_TRUE(e->Append(body).has_value());
  uint64_t g = e->Gen();
  auto held = e->ReadFrom(0, 32768);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->empty()) << "the bytes wait in the compressor";
  std::thread reader([&] { e->WaitMore(g); });  // a lost wake-up hangs the join
  EXPECT_TRUE(e->FlushDown());
  reader.join();
  auto got = e->ReadFrom(0, 32768);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, body);
  EXPECT_FALSE(e->FlushDown()) << "nothing more to push out";
  e->Finish(std::nullopt);
}

// Two streams of one live entry wait for its compression decision; the one
// whose timer runs out first forces it, and the other hears of it at once
// rather than at its own time-out.
TEST(SpoolConcurrency, ForcedDecisionWakesEveryOtherWaiter) {
  spooltest::TempDir dir;
  auto e = *spool::Entry::NewStandalone(KeyOf(3), dir / "e.dat");
  ASSERT_TRUE(e->EnableCompression());
  ASSERT_TRUE(e->Append(Body(100)).has_value());  // held back: below the decision size
  std::atomic<int> heard{0};
  uint64_t w = e->Watch([&] { heard++; });  // as a stream on a loop hears the entry
  ASSERT_NE(w, 0u);
  uint64_t g = e->Gen();
  ASSERT_FALSE(e->Decided().decided);
  std::atomic<bool> waiting{false}, woken{false};
  spool::Decision seen;
  std::thread second([&] {
    waiting = true;
    // Far longer than any stream waits: only a wake-up ends it in time.
    woken = e->WaitMoreFor(60s, g);
    seen = e->Decided();
  });
  while (!waiting) std::this_thread::yield();
  auto forced = e->ForceDecide();  // the first stream's timer ran out
  EXPECT_TRUE(forced.decided);
  EXPECT_FALSE(forced.compressed);
  second.join();
  EXPECT_TRUE(woken.load()) << "the second waiter slept through the decision";
  EXPECT_TRUE(seen.decided);
  EXPECT_FALSE(seen.compressed);
  EXPECT_EQ(heard.load(), 1);
  e->Unwatch(w);
  e->Finish(std::nullopt);
}

TEST(SpoolConcurrency, EveryWaiterWakesOnEveryChange) {
  spooltest::TempDir dir;
  auto e = *spool::Entry::NewStandalone(KeyOf(4), dir / "e.dat");
  constexpr int kWaiters = 4, kRounds = 200;
  std::atomic<int> seen{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < kWaiters; w++)
    ts.emplace_back([&] {
      int64_t have = 0;
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (have < kRounds && std::chrono::steady_clock::now() < deadline) {
        uint64_t g = e->Gen();
        have = e->Written();
        if (have < kRounds) e->WaitMore(g);
      }
      if (have >= kRounds) seen++;
    });
  for (int i = 0; i < kRounds; i++) ASSERT_TRUE(e->Append(spooltest::B("x")).has_value());
  for (auto& t : ts) t.join();  // WaitMore without a limit: a lost wake-up hangs here
  EXPECT_EQ(seen.load(), kWaiters);
  e->Finish(std::nullopt);
}

TEST(SpoolConcurrency, ReaderWaitingInTheWireSourceSeesRemovalPromptly) {
  spooltest::TempDir dir;
  auto m = *spool::Manager::New(dir.path(), 0, 1000);
  auto e = m->Acquire(KeyOf(5))->first;
  e->SetHead(200, {});
  ASSERT_TRUE(m->Detach(e).has_value());  // in the idempotent region, still open
  std::atomic<bool> done{false};
  base::IoResult res;
  std::chrono::steady_clock::time_point returned;
  std::thread reader([&] {
    spool::wireSource src(e.get());
    std::vector<uint8_t> buf(1024);
    res = src.Read(buf);  // nothing in the file yet: waits in 200 ms steps
    returned = std::chrono::steady_clock::now();
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load()) << "the source should be waiting for data";
  auto removed = std::chrono::steady_clock::now();
  // A promotion past the budget removes the waiting entry.
  auto other = m->Acquire(KeyOf(6))->first;
  other->SetHead(200, {});
  ASSERT_TRUE(other->Append(Body(1001)).has_value());
  ASSERT_TRUE(other->Append(Body(1)).has_value());
  other->Finish(std::nullopt);
  ASSERT_EQ(*m->Lookup(KeyOf(5)), nullptr);
  reader.join();
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Text(), "spool: entry closed");
  EXPECT_EQ(res.n, 0u);
  EXPECT_LT(returned - removed, 2s) << "one 200 ms wait step, with a generous margin";
}

TEST(SpoolConcurrency, CompressedReaderAndRemovalDoNotDeadlock) {
  spooltest::TempDir dir;
  auto m = *spool::Manager::New(dir.path(), 0, 0);
  auto e = m->Acquire(KeyOf(7))->first;
  ASSERT_TRUE(e->EnableCompression());
  e->SetHead(200, {});
  ASSERT_TRUE(m->Detach(e).has_value());
  // The writer runs until the close stops it (bounded all the same), so
  // the entry cannot end before the close and no reader can finish whole.
  std::thread writer([&] {
    size_t off = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto st = e->Append(Body(7000, off));
      if (!st) return e->Finish(st.error());
      off += 7000;
    }
    e->Finish(std::nullopt);
  });
  constexpr int kReaders = 3;
  std::atomic<int> reading{0};
  std::vector<base::Result<std::vector<uint8_t>>> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++)
    readers.emplace_back([&, i] {
      bool counted = false;
      got[i] = spooltest::ReadToEnd(*e, i * 1000, 60s, [&] {
        if (!std::exchange(counted, true)) reading++;
      });
    });
  // Closed only once every reader holds bytes, so each is mid-read.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (reading < kReaders && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reading.load(), kReaders);
  // Close makes every file absent at once; readers and the writer must
  // fail cleanly rather than hang or race.
  ASSERT_TRUE(m->Close().has_value());
  writer.join();
  for (auto& t : readers) t.join();
  ASSERT_TRUE(e->Err().has_value()) << "the writer ran into the close";
  EXPECT_TRUE(e->Err()->Is(base::ErrKind::kEntryClosed)) << e->Err()->Text();
  for (int i = 0; i < kReaders; i++) {
    SCOPED_TRACE(i);
    // Either the read itself hit the closed file, or it stopped at the end
    // of what was readable and the entry's error tells why.
    if (!got[i]) {
      EXPECT_TRUE(got[i].error().Is(base::ErrKind::kEntryClosed)) << got[i].error().Text();
    } else {
      EXPECT_FALSE(got[i]->empty());
      EXPECT_EQ(*got[i], Body(got[i]->size(), size_t(i * 1000)));
    }
  }
}

// Eviction closes the file under plain readers: they fail with "entry
// closed" or read valid bytes, never another file's bytes.
TEST(SpoolConcurrency, EvictionOfADetachedEntryWhileWrittenAndRead) {
  spooltest::TempDir dir;
  auto m = *spool::Manager::New(dir.path(), 0, 200000);
  auto e = m->Acquire(KeyOf(8))->first;
  e->SetHead(200, {});
  ASSERT_TRUE(e->Append(Body(1000)).has_value());
  ASSERT_TRUE(m->Detach(e).has_value());
  std::atomic<bool> writerFailed{false};
  std::thread writer([&] {
    for (size_t off = 1000; off < 50000000; off += 4096) {
      auto st = e->Append(Body(4096, off));
      if (!st) {
        EXPECT_TRUE(st.error().Is(base::ErrKind::kEntryClosed)) << st.error().Text();
        writerFailed = true;
        e->Finish(st.error());
        return;
      }
    }
    e->Finish(std::nullopt);
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; i++)
    readers.emplace_back([&] {
      size_t off = 0;
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline) {
        uint64_t g = e->Gen();
        auto r = e->ReadFrom(int64_t(off), 32768);
        if (!r) {
          EXPECT_EQ(r.error().Text(), "spool: entry closed");
          return;
        }
        auto want = Body(r->size(), off);
        ASSERT_EQ(*r, want) << "at " << off;
        off += r->size();
        if (r->empty()) {
          if (e->IsComplete()) return;
          e->WaitMoreFor(200ms, g);
        }
      }
    });
  // Another finished entry pushes the detached one over the budget; only
  // once the writer is far enough along that the two cannot fit together,
  // else the other one's promotion finds room and both go at the writer's
  // own finish.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (e->Written() <= 60000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(e->Written(), 60000);
  auto other = m->Acquire(KeyOf(9))->first;
  other->SetHead(200, {});
  ASSERT_TRUE(other->Append(Body(150000)).has_value());
  other->Finish(std::nullopt);
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(writerFailed.load());
  EXPECT_EQ(*m->Lookup(KeyOf(8)), nullptr);
  EXPECT_EQ(m->Len(), 1u);
  spool::Key k = KeyOf(8);
  EXPECT_FALSE(spooltest::Exists(dir / ("idem/" + base::Hex(std::span(k.b).first(16)) + ".dat")));
}

TEST(SpoolConcurrency, DetachRacingFinishEndsComplete) {
  for (int round = 0; round < 20; round++) {
    spooltest::TempDir dir;
    auto m = *spool::Manager::New(dir.path(), 0, 0);
    auto e = m->Acquire(KeyOf(uint8_t(round)))->first;
    e->SetHead(200, {});
    ASSERT_TRUE(e->Append(Body(100)).has_value());
    std::thread a([&] { EXPECT_TRUE(m->Detach(e).has_value()); });
    std::thread b([&] { e->Finish(std::nullopt); });
    a.join();
    b.join();
    EXPECT_EQ(e->GetState(), spool::State::kComplete);
    EXPECT_EQ(m->RegionBytes(true), 100);
    EXPECT_EQ(m->RegionBytes(false), 0);
    EXPECT_EQ(m->Len(), 1u);
  }
}

// A removal racing the finish's promotion, with the file work inline and
// on threads of its own: whichever goes first, the entry's files are gone
// once the work settles, so a restart finds nothing of it.
TEST(SpoolConcurrency, ForgetRacingFinishLeavesNoFiles) {
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "off-loaded" : "inline");
    spooltest::TempDir dir;
    std::mutex wmu;
    std::vector<std::thread> workers;
    {
      auto m = *spool::Manager::New(dir.path(), 0, 0);
      if (offload)
        m->OffLoad([&](std::move_only_function<void()> j) {
          std::lock_guard lk(wmu);
          workers.emplace_back(std::move(j));
        });
      for (int round = 0; round < 40; round++) {
        auto e = m->Acquire(KeyOf(uint8_t(round)))->first;
        e->SetHead(200, {});
        ASSERT_TRUE(e->Append(Body(100)).has_value());
        std::thread a([&] { e->Finish(std::nullopt); });
        std::thread b([&] { m->Forget(e); });
        a.join();
        b.join();
        EXPECT_EQ(*m->Lookup(KeyOf(uint8_t(round))), nullptr);
      }
      m->Settle();
      EXPECT_EQ(m->Len(), 0u);
      EXPECT_EQ(m->RegionBytes(true), 0);
      EXPECT_EQ(m->RegionBytes(false), 0);
    }
    {
      std::lock_guard lk(wmu);
      for (auto& t : workers) t.join();
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "idem"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  }
}

// Region totals are kept incrementally by the entries; after writers,
// detaches and evictions race, they must equal the data files on disk.
TEST(SpoolConcurrency, RegionBytesMatchFilesAfterRacingWriters) {
  spooltest::TempDir dir;
  auto m = *spool::Manager::New(dir.path(), 400000, 300000);
  constexpr int kThreads = 8, kPerThread = 20;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        auto r = m->Acquire(KeyOf(uint8_t(t * kPerThread + i)));
        ASSERT_TRUE(r.has_value());
        auto e = r->first;
        if (i % 2) e->EnableCompression();
        e->SetHead(200, {});
        for (int piece = 0; piece < 3; piece++) {
          (void)e->Append(Body(10000 + size_t(i) * 97, size_t(piece) * 10000));
          if (piece == 1 && i % 3 == 0) (void)m->Detach(e);
        }
        if (i % 5 != 4) e->Finish(std::nullopt);  // some stay active in tmp
      }
    });
  for (auto& th : ts) th.join();
  auto filesIn = [&](const char* region) {
    int64_t sum = 0;
    for (auto& f : std::filesystem::directory_iterator(dir / region))
      if (f.path().extension() == ".dat") sum += int64_t(f.file_size());
    return sum;
  };
  EXPECT_EQ(m->RegionBytes(false), filesIn("tmp"));
  EXPECT_EQ(m->RegionBytes(true), filesIn("idem"));
  EXPECT_LE(m->RegionBytes(true), 300000);
}

}  // namespace

namespace {

// Finished entries are read through the shared descriptor cache while other
// readers churn it: an eviction never pulls a descriptor from under a read.
TEST(SpoolConcurrency, ReadsSurviveDescriptorCacheChurn) {
  spooltest::TempDir dir;
  auto m = *spool::Manager::New(dir.path(), 0, 0);
  auto make = [&](int i, size_t n) {
    spool::Key k = KeyOf(uint8_t(i));
    k.b[1] = uint8_t(i >> 8);  // the first 16 bytes name the file
    auto e = m->Acquire(k)->first;
    e->SetHead(200, {});
    EXPECT_TRUE(e->Append(Body(n)).has_value());
    e->Finish(std::nullopt);
    return e;
  };
  auto big = make(0, 1 << 20);
  std::vector<std::shared_ptr<spool::Entry>> others;
  for (int i = 1; i <= 600; i++) others.push_back(make(i, 64));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int round = 0; round < 20 && !stop; round++)
      for (auto& e : others) EXPECT_TRUE(e->ReadFrom(0, 64).has_value());
  });
  std::vector<uint8_t> want = Body(1 << 20);
  for (int round = 0; round < 3; round++) {
    std::vector<uint8_t> got;
    while (got.size() < want.size()) {
      auto r = big->ReadFrom(int64_t(got.size()), 4096);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_FALSE(r->empty());
      got.insert(got.end(), r->begin(), r->end());
    }
    ASSERT_EQ(got, want);
  }
  stop = true;
  churn.join();
}

}  // namespace

// Writers, live readers, detaches and removals of many keys at once, with
// the file work on another thread: every answer reads back whole, and what
// a restart finds after the close matches what was finished.
TEST(SpoolConcurrency, OffLoadedFileWorkUnderRacingWritersAndReaders) {
  spooltest::TempDir dir;
  constexpr int kKeys = 24;
  spooltest::GatedWorker worker;
  {
    auto m = spool::Manager::New(dir.path(), 0, 0);
    ASSERT_TRUE(m.has_value());
    (*m)->OffLoad(worker.Runner());
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&, t] {
        for (int i = t; i < kKeys; i += 4) {
          auto acq = (*m)->Acquire(KeyOf(uint8_t(100 + i)));
          if (!acq) {
            bad.fetch_add(1);
            return;
          }
          auto e = acq->first;
          uint64_t w = e->Watch([] {});
          e->SetHead(200, {});
          auto body = Body(20000 + size_t(i) * 100);
          std::thread reader([&] {
            auto got = spooltest::ReadToEnd(*e, 0);
            if (!got || *got != body) bad.fetch_add(1);
          });
          for (size_t off = 0; off < body.size(); off += 3000)
            (void)e->Append(std::span(body).subspan(off, std::min<size_t>(3000, body.size() - off)));
          if (i % 3 == 0) (void)(*m)->Detach(e);
          e->Finish(std::nullopt);
          reader.join();
          e->Unwatch(w);
          if (i % 5 == 0) (*m)->Forget(e);
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
  auto m = spool::Manager::New(dir.path(), 0, 0);
  ASSERT_TRUE(m.has_value());
  for (int i = 0; i < kKeys; i++) {
    auto e = (*m)->Lookup(KeyOf(uint8_t(100 + i)));
    ASSERT_TRUE(e.has_value());
    if (i % 5 == 0) {
      EXPECT_EQ(*e, nullptr) << i;
      continue;
    }
    ASSERT_NE(*e, nullptr) << i;
    auto got = spooltest::ReadToEnd(**e, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Body(20000 + size_t(i) * 100)) << i;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}
