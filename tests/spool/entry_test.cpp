// Entry: the write path, the compression decision, waiting, reading back
// and the event index.

#include <chrono>
#include <optional>
#include <thread>

#include "internal/loop/mem.h"
#include "tests/spool/testutil.h"

using namespace std::chrono_literals;
using spooltest::B;
using spooltest::Body;

namespace {

// Each test gets its own temporary folder. New opens a standalone entry under key KeyOf(1), with
// its data file at that folder joined with the given name, so table cases that pass distinct names
// never share a file.
struct Fixture : ::testing::Test {
  spooltest::TempDir dir;
  std::shared_ptr<spool::Entry> New(const char* name = "e.dat") {
    auto e = spool::Entry::NewStandalone(spooltest::KeyOf(1), dir / name);
    EXPECT_TRUE(e.has_value());
    return *e;
  }
  // Reads the on-disk size of the entry's data file, which shows whether appended bytes already
  // reached the file or are still held back.
  static int64_t FileSize(spool::Entry& e) { return int64_t(std::filesystem::file_size(e.Path())); }
};

using EntryTest = Fixture;

// An empty append is accepted and leaves Gen and Written alone, both before and after Close. So
// the empty check comes ahead of the closed check, and an empty append wakes nobody.
TEST_F(EntryTest, EmptyAppendChangesNothingEvenWhenClosed) {
  auto e = New();
  uint64_t g = e->Gen();
  EXPECT_TRUE(e->Append({}).has_value());
  EXPECT_EQ(e->Gen(), g);
  EXPECT_EQ(e->Written(), 0);
  ASSERT_TRUE(e->Close().has_value());
  EXPECT_TRUE(e->Append({}).has_value());
  EXPECT_EQ(e->Gen(), g);
}

// After Close, an append fails with the kEntryClosed kind. It neither completes the entry nor
// bumps Gen, and the three bytes written before stay counted. Reads fail with the same text.
TEST_F(EntryTest, AppendOnClosedEntryFailsWithoutCompleting) {
  auto e = New();
  ASSERT_TRUE(e->Append(B("abc")).has_value());
  ASSERT_TRUE(e->Close().has_value());
  uint64_t g = e->Gen();
  auto st = e->Append(B("more"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "spool: entry closed");
  EXPECT_TRUE(st.error().Is(base::ErrKind::kEntryClosed));
  EXPECT_FALSE(e->IsComplete());
  EXPECT_EQ(e->Gen(), g);
  EXPECT_EQ(e->Written(), 3);
  auto r = e->ReadFrom(0, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "spool: entry closed");
  // A closed entry may still be finished.
  e->Finish(st.error());
  EXPECT_TRUE(e->IsComplete());
}

// Every moment of the compression decision, driven step by step.
TEST_F(EntryTest, CompressionDecisionTable) {
  // Each op maps to one Entry call in the switch below; n is read only by kAppend, as the piece
  // length.
  enum Op { kEnable, kAppend, kFinish, kForce };
  struct Step {
    Op op;
    size_t n = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // want is the Decided() pair {decided, compressed} expected after all steps. written is the
    // expected Written(), which stays 0 while bytes are held back, e.g. 200 + 311 = 511 bytes
    // below the 512 threshold.
    spool::Decision want;
    int64_t written;
    // States whether the data file should be zero bytes long; it is consulted only in the plain
    // branch below.
    bool fileEmpty;
    std::optional<spool::Decision> forceAfter;  // ForceDecide's answer at the end
  };
  // The threshold is 512 body bytes: 511 keeps the decision open, one more byte settles it
  // compressed, and so does a single 512-byte piece. A Finish or ForceDecide below 512 settles it
  // plain with the held bytes written out. The exception is a Finish with no bytes at all, which
  // leaves the decision open until a later ForceDecide. Without EnableCompression, or with
  // ForceDecide first, the entry is plain from the start.
  const Case cases[] = {
      {"held back below 512",
       {{kEnable}, {kAppend, 200}, {kAppend, 311}},
       {false, false},
       0,
       true,
       {}},
      {"decided at exactly 512",
       {{kEnable}, {kAppend, 200}, {kAppend, 311}, {kAppend, 1}},
       {true, true},
       512,
       false,
       {}},
      {"a single piece of 512", {{kEnable}, {kAppend, 512}}, {true, true}, 512, false, {}},
      {"611 in one decision",
       {{kEnable}, {kAppend, 200}, {kAppend, 311}, {kAppend, 100}},
       {true, true},
       611,
       false,
       {}},
      {"short body then finish is plain",
       {{kEnable}, {kAppend, 300}, {kFinish}},
       {true, false},
       300,
       false,
       {}},
      {"force with 100 held back is plain",
       {{kEnable}, {kAppend, 100}, {kForce}},
       {true, false},
       100,
       false,
       {}},
      {"empty body finish leaves it open",
       {{kEnable}, {kFinish}},
       {false, false},
       0,
       true,
       spool::Decision{true, false}},
      {"no compression wanted", {{kAppend, 10}}, {true, false}, 10, false, {}},
      {"nothing at all", {}, {true, false}, 0, true, {}},
      {"enable after force stays plain",
       {{kForce}, {kEnable}, {kAppend, 600}},
       {true, false},
       600,
       false,
       {}},
      {"force twice", {{kEnable}, {kAppend, 10}, {kForce}, {kForce}}, {true, false}, 10, false, {}},
      {"finish after 512 closes the stream",
       {{kEnable}, {kAppend, 700}, {kFinish}},
       {true, true},
       700,
       false,
       {}},
  };
  // SCOPED_TRACE tags each failure with the case name, and that name also names the case's data
  // file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = New(c.name);
    // Collects every appended byte so the read-back at the end can compare the whole answer.
    std::vector<uint8_t> body;
    for (const Step& s : c.steps) {
      switch (s.op) {
        case kEnable:
          EXPECT_TRUE(e->EnableCompression());
          break;
        case kAppend: {
          // Body's second argument is the start offset, so consecutive pieces continue one
          // sequence instead of repeating its beginning.
          auto p = Body(s.n, body.size());
          body.insert(body.end(), p.begin(), p.end());
          ASSERT_TRUE(e->Append(p).has_value());
          break;
        }
        case kFinish:
          e->Finish(std::nullopt);
          break;
        case kForce: {
          uint64_t g = e->Gen();
          // Records whether the decision was still pending before this force; in "force twice" the
          // second force finds it already taken.
          bool open = !e->Decided().decided;
          auto d = e->ForceDecide();
          EXPECT_TRUE(d.decided);
          EXPECT_EQ(e->Gen(), g + (open ? 1 : 0)) << "only taking an open decision wakes";
          break;
        }
      }
    }
    auto d = e->Decided();
    EXPECT_EQ(d.decided, c.want.decided);
    EXPECT_EQ(d.compressed, c.want.compressed);
    EXPECT_EQ(e->Compressed(), c.want.compressed);
    EXPECT_EQ(e->Written(), c.written);
    // A compressed stream may still sit in the encoder; only plain files
    // are predictable here.
    if (!c.want.compressed) {
      // In "held back below 512" nothing reached the file (written 0, file empty). In every other
      // plain case, the file holds exactly the first written bytes of body, stored as they came.
      EXPECT_EQ(FileSize(*e) == 0, c.fileEmpty);
      EXPECT_EQ(e->Wire(), e->Written()) << "plain entries store the body itself";
      EXPECT_EQ(spooltest::ReadText(e->Path()),
                std::string(body.begin(), body.begin() + c.written));
    }
    // Only the empty-body case sets forceAfter: its Finish left the decision open, and forcing it
    // afterwards yields plain.
    if (c.forceAfter) {
      auto f = e->ForceDecide();
      EXPECT_EQ(f.decided, c.forceAfter->decided);
      EXPECT_EQ(f.compressed, c.forceAfter->compressed);
    }
    // Whatever the form, the body reads back whole once finished.
    e->Finish(std::nullopt);
    // The full read-back proves that finishing releases held-back bytes to readers, e.g. the 511
    // bytes of the first case that Written still counted as 0.
    auto all = spooltest::ReadToEnd(*e, 0);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    EXPECT_EQ(*all, body);
  }
}

// One appended byte, with compression not enabled, settles the decision as plain. Enabling
// afterwards is therefore refused, and the decision stays {true, false}.
TEST_F(EntryTest, EnableCompressionTooLate) {
  auto e = New();
  ASSERT_TRUE(e->Append(B("x")).has_value());
  EXPECT_FALSE(e->EnableCompression());
  auto d = e->Decided();
  EXPECT_TRUE(d.decided);
  EXPECT_FALSE(d.compressed);
}

// Readers see nothing of a compressed entry until its encoder is flushed. At 511 bytes the
// decision is still open; at 611 it is taken, but the output is pending. FlushDown then makes all
// 611 readable and bumps Gen. A second FlushDown, with nothing pending, returns false and leaves
// Gen alone.
TEST_F(EntryTest, HeldBackBytesAreOnlyReadableAfterAFlush) {
  auto e = New();
  ASSERT_TRUE(e->EnableCompression());
  auto body = Body(611);
  ASSERT_TRUE(e->Append(std::span(body).first(200)).has_value());
  ASSERT_TRUE(e->Append(std::span(body).subspan(200, 311)).has_value());
  auto r = e->ReadFrom(0, 32768);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty()) << "nothing is readable while the decision is open";
  ASSERT_TRUE(e->Append(std::span(body).subspan(511)).has_value());
  r = e->ReadFrom(0, 32768);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty()) << "611 bytes wait in the compressor";
  uint64_t g = e->Gen();
  EXPECT_TRUE(e->FlushDown());
  EXPECT_NE(e->Gen(), g) << "a flush that made bytes readable wakes readers";
  r = e->ReadFrom(0, 32768);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, body);
  g = e->Gen();
  EXPECT_FALSE(e->FlushDown()) << "nothing pending";
  EXPECT_EQ(e->Gen(), g);
}

// A plain entry holds nothing back, so there is nothing to flush.
TEST_F(EntryTest, FlushDownOnPlainEntryIsFalse) {
  auto e = New();
  ASSERT_TRUE(e->Append(B("plain")).has_value());
  EXPECT_FALSE(e->FlushDown());
}

// Offsets passed to ReadFrom are body offsets, not file offsets. The readable limit is the body
// offset up to which the encoder has flushed, here 7000. Reading at 7000 is therefore empty, not
// an error, until FlushDown moves the limit to 10000.
TEST_F(EntryTest, ReadableStopsAtTheCompressorsPending) {
  auto e = New();
  ASSERT_TRUE(e->EnableCompression());
  auto body = Body(10000);
  // 7000 bytes pass the flush threshold; the next 3000 stay pending.
  ASSERT_TRUE(e->Append(std::span(body).first(7000)).has_value());
  ASSERT_TRUE(e->Append(std::span(body).subspan(7000)).has_value());
  ASSERT_EQ(e->Written(), 10000);
  auto r = e->ReadFrom(0, 32768);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 7000u);
  EXPECT_TRUE(std::equal(r->begin(), r->end(), body.begin()));
  r = e->ReadFrom(7000, 32768);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  ASSERT_TRUE(e->FlushDown());
  r = e->ReadFrom(7000, 32768);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::equal(r->begin(), r->end(), body.begin() + 7000, body.end()));
}

TEST_F(EntryTest, PlainReadBounds) {
  auto e = New();
  auto body = Body(1000);
  ASSERT_TRUE(e->Append(body).has_value());
  // Reads clamp to the body end: offset 990 with max 100 returns 10 bytes. Offsets at or past 1000
  // return nothing, and a max of 0 or below returns nothing, all without an error.
  struct {
    int64_t off, max;
    size_t want;
  } cases[] = {{0, 32768, 1000}, {0, 10, 10}, {990, 100, 10}, {1000, 10, 0},
               {5000, 10, 0},    {0, 0, 0},   {0, -1, 0}};
  for (auto& c : cases) {
    auto r = e->ReadFrom(c.off, c.max);
    ASSERT_TRUE(r.has_value()) << c.off << "/" << c.max;
    ASSERT_EQ(r->size(), c.want) << c.off << "/" << c.max;
    // The min keeps the comparison's start iterator inside body for offsets past the end, where
    // the result is empty anyway.
    EXPECT_TRUE(std::equal(r->begin(), r->end(), body.begin() + std::min<int64_t>(c.off, 1000)));
  }
}

// For a finished compressed entry of 5000 bytes, a zero max and offsets at or past the end give an
// empty result rather than an error.
TEST_F(EntryTest, CompressedMaxZeroAndBeyondEnd) {
  auto e = New();
  ASSERT_TRUE(e->EnableCompression());
  ASSERT_TRUE(e->Append(Body(5000)).has_value());
  e->Finish(std::nullopt);
  for (auto [off, max] : {std::pair<int64_t, int64_t>{0, 0}, {5000, 10}, {9999, 10}}) {
    auto r = e->ReadFrom(off, max);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
}

// The cursor stays where the last read ended: a sequential read does not go
// back to the file's start, a read elsewhere does. Damaging the frame
// header after the first read tells the two apart.
TEST_F(EntryTest, SequentialCompressedReadsShareOneCursor) {
  auto e = New();
  ASSERT_TRUE(e->EnableCompression());
  auto body = Body(100000);
  ASSERT_TRUE(e->Append(body).has_value());
  e->Finish(std::nullopt);

  // This read leaves the shared decoder standing at body offset 32768.
  auto first = e->ReadFrom(0, 32768);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 32768u);
  // Offset 100 lies behind 32768, so the decoder restarts at the file's start and skips 100 bytes;
  // afterwards it stands at 1100.
  auto atHundred = e->ReadFrom(100, 1000);
  ASSERT_TRUE(atHundred.has_value()) << "re-decodes from the start and skips 100";
  EXPECT_TRUE(std::equal(atHundred->begin(), atHundred->end(), body.begin() + 100));
  ASSERT_EQ(atHundred->size(), 1000u);

  // Zeroing the file's first byte damages the frame header, which any restart of the decoder must
  // read again.
  int fd = ::open(e->Path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint8_t junk = 0;
  ASSERT_EQ(::pwrite(fd, &junk, 1, 0), 1);
  ::close(fd);

  // 1100 is exactly where the previous read ended, so decoding continues and never touches the
  // damaged header.
  auto next = e->ReadFrom(1100, 32768);
  ASSERT_TRUE(next.has_value()) << "continues without a seek";
  EXPECT_TRUE(std::equal(next->begin(), next->end(), body.begin() + 1100));
  // Offset 5 is behind the cursor, so this read restarts from byte 0 and fails. The error text
  // names the offset and carries the decoder's cause.
  auto elsewhere = e->ReadFrom(5, 10);
  ASSERT_FALSE(elsewhere.has_value()) << "a seek re-reads the damaged header";
  EXPECT_TRUE(elsewhere.error().Text().starts_with("spool: seek 5: ")) << elsewhere.error().Text();
  ASSERT_NE(elsewhere.error().Cause(), nullptr);
}

// A decoder holds its window, up to the whole answer: a stored entry keeps
// none once its reader reached the end or its last watcher left.
TEST_F(EntryTest, DecoderIsReleasedAtTheEndOrWhenTheLastWatcherLeaves) {
  auto e = New();
  ASSERT_TRUE(e->EnableCompression());
  auto body = Body(100000);
  ASSERT_TRUE(e->Append(body).has_value());
  e->Finish(std::nullopt);

  // Stops half-way, so the decoder is kept for a read continuing at 50000.
  auto half = e->ReadFrom(0, 50000);
  ASSERT_TRUE(half.has_value());
  EXPECT_TRUE(e->HoldsDecoder()) << "kept for the next read from 50000";
  // Asking for up to 1 << 20 bytes returns only the remaining 50000; reaching the end drops the
  // decoder.
  auto rest = e->ReadFrom(50000, 1 << 20);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 50000u);
  EXPECT_TRUE(std::equal(rest->begin(), rest->end(), body.begin() + 50000));
  EXPECT_FALSE(e->HoldsDecoder());

  // A new read makes a fresh decoder, and ReaderDone with no watcher registered releases it. The
  // next read at 1000 must still return the right bytes without it.
  ASSERT_TRUE(e->ReadFrom(0, 1000).has_value());
  e->ReaderDone();
  EXPECT_FALSE(e->HoldsDecoder()) << "a reader that left half-way";
  auto again = e->ReadFrom(1000, 1000);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::equal(again->begin(), again->end(), body.begin() + 1000));
}

// Two readers of one compressed entry at different offsets, in turns: each
// keeps its own decoder, so neither restarts from byte 0 at every read; and
// one reaching the end of the entry leaves the other's decoder alone.
TEST_F(EntryTest, ReadersAtDifferentOffsetsKeepTheirOwnDecoders) {
  auto e = New();
  ASSERT_TRUE(e->EnableCompression());
  auto body = Body(400000);
  ASSERT_TRUE(e->Append(body).has_value());
  e->Finish(std::nullopt);
  // Two watchers stand for two live readers. DecoderStarts is sampled before and after, to count
  // how many decoders were created.
  uint64_t wa = e->Watch([] {}), wb = e->Watch([] {});
  int64_t starts = spool::DecoderStarts();
  int64_t a = 0, b = 200000;
  const int64_t step = 10000;
  // a starts at 0 and b at 200000, taking turns of 10000 bytes. After 20 rounds b reaches 400000
  // and the loop ends, with a at 200000. Two starts in total show that neither reader restarted
  // when the other read elsewhere.
  while (b < int64_t(body.size())) {
    for (int64_t* at : {&a, &b}) {
      auto got = e->ReadFrom(*at, step);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      ASSERT_EQ(int64_t(got->size()), step);
      ASSERT_TRUE(std::equal(got->begin(), got->end(), body.begin() + *at)) << *at;
      *at += step;
    }
  }
  EXPECT_EQ(spool::DecoderStarts() - starts, 2) << "one decoder per reader";
  // b reached the end; a goes on without a new decoder.
  auto next = e->ReadFrom(a, step);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::equal(next->begin(), next->end(), body.begin() + a));
  EXPECT_EQ(spool::DecoderStarts() - starts, 2) << "the finished reader dropped only its own";
  e->Unwatch(wa);
  e->Unwatch(wb);
}

// The decoder outlives one reader's ReaderDone while a second watcher remains, and goes only when
// the last watcher unwatches. FlushDown first makes the compressed bytes readable at all.
TEST_F(EntryTest, LastWatcherLeavingReleasesTheDecoder) {
  auto e = New();
  ASSERT_TRUE(e->EnableCompression());
  auto body = Body(100000);
  ASSERT_TRUE(e->Append(body).has_value());
  (void)e->FlushDown();  // whatever the compressor still holds
  uint64_t a = e->Watch([] {}), b = e->Watch([] {});
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(e->ReadFrom(0, 1000).has_value());
  e->Unwatch(a);
  e->ReaderDone();
  EXPECT_TRUE(e->HoldsDecoder()) << "another reader is still there";
  e->Unwatch(b);
  EXPECT_FALSE(e->HoldsDecoder());
  e->Finish(std::nullopt);
}

// The first Finish completes the entry and bumps Gen. A later Finish still replaces the stored
// error with its own, and the data file keeps its four bytes because appends are refused.
TEST_F(EntryTest, FinishKeepsLatestErrorAndCompletesOnce) {
  auto e = New();
  ASSERT_TRUE(e->Append(B("body")).has_value());
  uint64_t g = e->Gen();
  e->Finish(std::nullopt);
  EXPECT_TRUE(e->IsComplete());
  EXPECT_FALSE(e->Err().has_value());
  EXPECT_NE(e->Gen(), g);
  e->Finish(base::Error("upstream: reset"));
  EXPECT_TRUE(e->IsComplete());
  ASSERT_TRUE(e->Err().has_value());
  EXPECT_EQ(e->Err()->Text(), "upstream: reset");
  auto st = e->Append(B("late"));
  EXPECT_FALSE(st.has_value()) << "the stored body never changes after the finish";
  EXPECT_EQ(spooltest::ReadText(e->Path()), "body");
}

// Only the first SetHead is kept, and setting the head does not bump Gen. A wait on the old
// generation therefore runs its full 200 ms; the 190 ms bound allows for timer rounding.
TEST_F(EntryTest, HeadFirstCallWinsAndWakesNobody) {
  auto e = New();
  EXPECT_FALSE(e->Head().set);
  uint64_t g = e->Gen();
  e->SetHead(200, base::Bytes::Copy(std::string_view("A: b\n")));
  e->SetHead(500, base::Bytes::Copy(std::string_view("C: d\n")));
  auto h = e->Head();
  EXPECT_TRUE(h.set);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.str(), "A: b\n");
  EXPECT_EQ(e->Gen(), g);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(e->WaitMoreFor(200ms, g)) << "SetHead alone does not end a wait";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
}

// WaitMoreFor returns false after its timeout when Gen still equals the given value. It returns
// true at once when Gen has moved past that value or the entry is complete; WaitMore behaves alike
// without a timeout. The second block must end well under the 200 ms timeout, showing that no call
// waited.
TEST_F(EntryTest, WaitMoreForAnswers) {
  auto e = New();
  uint64_t g = e->Gen();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(e->WaitMoreFor(200ms, g));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 5s);

  ASSERT_TRUE(e->Append(B("x")).has_value());
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(e->WaitMoreFor(200ms, g)) << "an older generation answers at once";
  EXPECT_TRUE(e->WaitMore(g));
  e->Finish(std::nullopt);
  EXPECT_TRUE(e->WaitMoreFor(200ms, e->Gen())) << "complete answers at once";
  EXPECT_TRUE(e->WaitMore(e->Gen()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
}

// Counting a's calls: the 600-byte append settles compression (1), the flush (2), the 10-byte
// append (3) and the Finish (4). b stays at 2 after its unwatch. Watch ids are nonzero while the
// entry can change, and 0 once it is complete.
TEST_F(EntryTest, WatchersHearEveryChangeUntilUnwatched) {
  auto e = New();
  ASSERT_TRUE(e->EnableCompression());
  int a = 0, b = 0;
  uint64_t wa = e->Watch([&] { a++; });
  uint64_t wb = e->Watch([&] { b++; });
  ASSERT_NE(wa, 0u);
  ASSERT_NE(wa, wb);
  ASSERT_TRUE(e->Append(Body(600)).has_value());  // settles compression
  EXPECT_EQ(a, 1);
  ASSERT_TRUE(e->FlushDown());
  EXPECT_EQ(a, 2) << "a flush that made bytes readable wakes";
  e->Unwatch(wb);
  e->Unwatch(wb);  // twice is harmless
  ASSERT_TRUE(e->Append(Body(10, 600)).has_value());
  e->Finish(std::nullopt);
  EXPECT_EQ(a, 4);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(e->Watch([] {}), 0u) << "a complete entry changes no more";
}

// The flag is only ever set here. State values outside the three named ones, such as 0 and 9,
// print as "unknown".
TEST_F(EntryTest, UncacheableFlag) {
  auto e = New();
  EXPECT_FALSE(e->Uncacheable());
  e->MarkUncacheable();
  EXPECT_TRUE(e->Uncacheable());
  EXPECT_EQ(spool::String(spool::State::kActive), "active");
  EXPECT_EQ(spool::String(spool::State::kDetached), "detached");
  EXPECT_EQ(spool::String(spool::State::kComplete), "complete");
  EXPECT_EQ(spool::String(spool::State(0)), "unknown");
  EXPECT_EQ(spool::String(spool::State(9)), "unknown");
}

// A comparable (offset, id) pair; the defaulted equality lets whole vectors of marks be checked in
// one EXPECT_EQ.
struct Mark {
  int64_t off;
  std::string id;
  bool operator==(const Mark&) const = default;
};

std::vector<Mark> Marks(spool::Entry& e) {
  std::vector<Mark> out;
  for (auto& m : e.Events()) out.push_back({m.Offset, m.ID});
  return out;
}

// An offset is the body offset just past the blank line that ends an event: "id: 7\ndata: x\n\n"
// is 6 + 8 + 1 = 15 bytes, giving 15. Only lower-case "id:" counts. Leading spaces of the value
// are dropped, but tabs and CR are kept. An empty value clears the held id, and a line holding
// just CR ends no event.
TEST_F(EntryTest, EventIndexTable) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Mark> want;
  } cases[] = {
      {"id, data, end", {"id: 7\ndata: x\n\n"}, {{15, "7"}}},
      {"leading spaces stripped", {"id:   7\n\n"}, {{9, "7"}}},
      {"tab kept", {"id:\t7\n\n"}, {{7, "\t7"}}},
      {"inner and trailing spaces kept", {"id: a b \n\n"}, {{10, "a b "}}},
      {"upper case field ignored", {"ID: 7\n\n"}, {}},
      {"bare id: ignored", {"id:\n\n"}, {}},
      {"empty id replaces the held one", {"id: 5\nid: \n\n"}, {}},
      {"two events in one piece", {"id: 1\n\nid: 2\n\n"}, {{7, "1"}, {14, "2"}}},
      {"last id line wins", {"id: 1\ndata: a\nid: 2\n\n"}, {{21, "2"}}},
      {"CR LF lines record nothing", {"id: 7\r\n\r\n"}, {}},
      {"CR kept in the id", {"id: 7\r\n\n"}, {{8, "7\r"}}},
      {"end in the next piece records nothing", {"id: 7\ndata: x\n", "\n"}, {}},
      {"no carry-over into a piece starting with LF",
       {"id: 3\ndata: x\n", "\nid: 4\n\n"},
       {{22, "4"}}},
      {"bytes after the last LF are not looked at", {"id: 1\n\nid: 2"}, {{7, "1"}}},
      {"event without id", {"data: x\n\n"}, {}},
      {"pieces carry their own offsets", {"xxxxx", "id: 9\n\n"}, {{12, "9"}}},
  };
  // Both forms must give the same marks, since offsets count body bytes, not file bytes. Each
  // piece is scanned on its own: in the carry-over case, the first piece's 14 bytes end no event,
  // and the second piece ends at 14 + 8 = 22.
  for (bool compress : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (compress ? " (compressed)" : ""));
      auto e = New();
      if (compress) {
        ASSERT_TRUE(e->EnableCompression());
      }
      for (auto& p : c.pieces) ASSERT_TRUE(e->Append(B(p)).has_value());
      EXPECT_EQ(Marks(*e), c.want);
    }
  }
}

// With the decision open, Written is still 0, yet marks already use body offsets: "data: a\n" is 8
// bytes and "id: 9\n\n" 7 more, giving 15. The later id z lands at 15 + 600 + 8 = 623.
TEST_F(EntryTest, EventsWhileTheDecisionIsOpenCountFromTheBodyStart) {
  auto e = New();
  ASSERT_TRUE(e->EnableCompression());
  ASSERT_TRUE(e->Append(B("data: a\n")).has_value());
  ASSERT_TRUE(e->Append(B("id: 9\n\n")).has_value());
  EXPECT_EQ(Marks(*e), (std::vector<Mark>{{15, "9"}}));
  EXPECT_EQ(e->Written(), 0);
  // Past the decision the base is the uncompressed offset, not the file's.
  ASSERT_TRUE(e->Append(Body(600)).has_value());
  ASSERT_TRUE(e->Append(B("\nid: z\n\n")).has_value());
  EXPECT_EQ(e->EventOffset("z"), 15 + 600 + 8);
}

// Unknown ids give -1. A repeated id reports its latest event: the third piece ends at 7 + 7 + 7 =
// 21. Lookup matches the id exactly, so " a" is not found.
TEST_F(EntryTest, EventOffsetLatestWins) {
  auto e = New();
  EXPECT_EQ(e->EventOffset("a"), -1);
  ASSERT_TRUE(e->Append(B("id: a\n\n")).has_value());
  ASSERT_TRUE(e->Append(B("id: b\n\n")).has_value());
  ASSERT_TRUE(e->Append(B("id: a\n\n")).has_value());
  EXPECT_EQ(e->EventOffset("a"), 21);
  EXPECT_EQ(e->EventOffset("b"), 14);
  EXPECT_EQ(e->EventOffset("c"), -1);
  EXPECT_EQ(e->EventOffset(" a"), -1);
}

}  // namespace

namespace {

// Overwrites the data file's bytes behind the entry's back: a read that
// still returns the appended bytes did not come from the file.
void Scribble(const std::string& path) {
  // Zeroes every byte at the file's current length without truncating it, so offsets stay valid
  // and any read served from the file returns zeros.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto size = std::filesystem::file_size(path);
  std::vector<uint8_t> zeros(size, 0);
  ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), ssize_t(zeros.size()));
  ::close(fd);
}

// Deterministic pseudo-random bytes from a linear congruential step, keeping the top 8 bits of
// each state; the same seed always gives the same bytes.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return v;
}

}  // namespace

// A watched entry answers what was just appended from memory, plain or
// compressed; a reader further back than the kept tail reads the file.
TEST_F(EntryTest, LiveReadersGetTheNewestBytesFromMemory) {
  // Each form gets its own file name. The watcher is what makes the entry keep its newest bytes in
  // memory. The compressed run needs FlushDown before reading, since the 3000 bytes would
  // otherwise still be pending in the encoder.
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    auto e = New(compress ? "z.dat" : "p.dat");
    if (compress) {
      ASSERT_TRUE(e->EnableCompression());
    }
    uint64_t w = e->Watch([] {});
    ASSERT_NE(w, 0u);
    auto body = Body(3000);
    ASSERT_TRUE(e->Append(body).has_value());
    if (compress) {
      ASSERT_TRUE(e->FlushDown());
    }
    // After this every file byte is zero, so an answer equal to body cannot have come from disk.
    Scribble(e->Path());
    auto got = e->ReadFrom(0, 32768);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, body) << "the file was overwritten: these came from memory";

    // Far more than any tail keeps, and no longer compressible: the file
    // itself holds the start.
    auto more = Noise(400000, 7);
    ASSERT_TRUE(e->Append(more).has_value());
    e->Finish(std::nullopt);
    body.insert(body.end(), more.begin(), more.end());
    // In the plain run the file is zeroed again after the finish. Offset 3000 lies far behind the
    // kept tail and reads zeros. The last 1000 bytes still come back intact from memory, because
    // the watcher is still registered.
    if (!compress) {
      Scribble(e->Path());
      auto early = e->ReadFrom(3000, 1000);
      ASSERT_TRUE(early.has_value());
      EXPECT_EQ(*early, std::vector<uint8_t>(1000, 0)) << "behind the tail: read from the file";
      auto late = e->ReadFrom(int64_t(body.size()) - 1000, 32768);
      ASSERT_TRUE(late.has_value());
      EXPECT_TRUE(std::equal(late->begin(), late->end(), body.end() - 1000));
      EXPECT_EQ(late->size(), 1000u);
    } else {
      // The reader's decoder goes on where it stopped: the file holds
      // what the tail has let go of.
      auto rest = spooltest::ReadToEnd(*e, 3000);
      ASSERT_TRUE(rest.has_value()) << rest.error().Text();
      EXPECT_TRUE(std::equal(rest->begin(), rest->end(), body.begin() + 3000, body.end()));
      EXPECT_EQ(rest->size(), body.size() - 3000);
    }
    e->Unwatch(w);
  }
}

// The tail counts against the process's memory budget while readers may
// use it, and is given back once the entry is finished and unwatched.
TEST_F(EntryTest, TailIsChargedAndGivenBack) {
  // mem::ProcUsed is process-wide, so each case compares against its own starting value.
  struct Case {
    const char* name;
    bool watched;
  };
  for (Case c : {Case{"watched until read", true}, Case{"nobody watching at the finish", false}}) {
    SCOPED_TRACE(c.name);
    int64_t base0 = mem::ProcUsed();
    auto e = New(c.watched ? "w.dat" : "u.dat");
    // Watching while appending lets the 20000 bytes be charged. In the second case the watcher
    // leaves before the finish, so the finish itself gives the charge back.
    uint64_t w = e->Watch([] {});
    ASSERT_TRUE(e->Append(Body(20000)).has_value());
    EXPECT_GE(mem::ProcUsed() - base0, 20000);
    if (!c.watched) e->Unwatch(w);
    e->Finish(std::nullopt);
    if (c.watched) {
      EXPECT_GE(mem::ProcUsed() - base0, 20000) << "a watcher may still read it";
      auto got = e->ReadFrom(0, 32768);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), 20000u);
      e->Unwatch(w);
    }
    // Back to the starting value in both cases once finished and unwatched; zeroing the file then
    // shows that reads go to disk.
    EXPECT_EQ(mem::ProcUsed(), base0);
    Scribble(e->Path());
    auto got = e->ReadFrom(0, 10);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<uint8_t>(10, 0)) << "a stored entry is read from its file";
  }
}

// With no room in the budget the tail is not kept: readers read the file.
TEST_F(EntryTest, TailRefusedWithoutRoomInTheBudget) {
  // The current limits are saved and restored right after the append, so later tests keep their
  // budget. With room for 1 byte, nothing can be charged: ProcUsed stays put, and the read of the
  // zeroed file returns zeros.
  int64_t proc = mem::ProcLimit(), conn = mem::ConnLimit();
  mem::Configure(1, 1);
  auto e = New();
  uint64_t w = e->Watch([] {});
  int64_t base0 = mem::ProcUsed();
  ASSERT_TRUE(e->Append(Body(5000)).has_value());
  EXPECT_EQ(mem::ProcUsed(), base0);
  mem::Configure(proc, conn);
  Scribble(e->Path());
  auto got = e->ReadFrom(0, 100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<uint8_t>(100, 0));
  e->Unwatch(w);
  e->Finish(std::nullopt);
}
