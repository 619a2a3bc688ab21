/*
 * Tests downlink::Compressor, a Writer that zstd-compresses everything into a sink Writer as a
 * single frame. MemSink records what reaches the sink and can start failing past a byte count.
 * Follower decodes the sink's growing output a piece at a time, like a reader consuming the stream
 * as it arrives. The tests fix the flush rules (4096 pending bytes, or a write once FlushIdle has
 * passed), the frame format, the finality of Close, and how sink errors surface. Make sets
 * FlushIdle to one hour unless given another value, so only the size rule fires by default.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include "internal/downlink/downlink.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Collects the sink's bytes; fails every write once failAfter bytes went in.
class MemSink : public base::Writer {
 public:
  // A write fails, taking no bytes, once it would push the total past failAfter. A value of -1
  // turns this off, and 0 fails every non-empty write. Failed writes are still counted.
  base::IoResult Write(std::span<const uint8_t> p) override {
    writes++;
    if (failAfter >= 0 && int64_t(out.size() + p.size()) > failAfter)
      return {0, base::Error("sink: broken")};
    out.insert(out.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  std::vector<uint8_t> out;
  int64_t failAfter = -1;
  int writes = 0;
};

// A streaming decoder fed incrementally from a growing buffer.
class Follower {
 public:
  Follower() : ds_(ZSTD_createDStream()) {}
  ~Follower() { ZSTD_freeDStream(ds_); }
  // Decodes every byte of src past what was fed before; returns the last
  // decoder hint (0 at the end of a frame).
  size_t Feed(const std::vector<uint8_t>& src) {
    // Starts at fed_, so bytes given in an earlier call never reach the decoder again.
    ZSTD_inBuffer in{src.data() + fed_, src.size() - fed_, 0};
    size_t hint = 1;
    std::vector<uint8_t> buf(ZSTD_DStreamOutSize());
    do {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      hint = ZSTD_decompressStream(ds_, &o, &in);
      EXPECT_FALSE(ZSTD_isError(hint)) << ZSTD_getErrorName(hint);
      if (ZSTD_isError(hint)) break;
      got.insert(got.end(), buf.data(), buf.data() + o.pos);
      // Stops once the decoder has left room in the output and taken all the input. A full output
      // buffer may mean more output is waiting, so the loop asks again.
      if (o.pos < o.size && in.pos == in.size) break;
    } while (true);
    fed_ = src.size();
    return hint;
  }
  std::vector<uint8_t> got;

 private:
  ZSTD_DStream* ds_;
  size_t fed_ = 0;
};

std::vector<uint8_t> Text(size_t n, uint32_t seed) {
  // Seven fragments picked by xorshift steps, each followed by one letter, cut to n bytes.
  static const char* words[] = {"data: ", "event ", "id: ", "lorem ", "ipsum\n", "{\"k\":1}", "\n"};
  std::vector<uint8_t> v;
  uint32_t x = seed * 2654435761u + 1;
  while (v.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::string_view w = words[x % 7];
    v.insert(v.end(), w.begin(), w.end());
    v.push_back(uint8_t('a' + x % 26));
  }
  v.resize(n);
  return v;
}

// The one-hour default keeps the idle rule out of every test that does not pass its own value.
std::unique_ptr<downlink::Compressor> Make(base::Writer* sink, std::chrono::nanoseconds idle = 1h) {
  auto c = downlink::Compressor::New(sink);
  EXPECT_TRUE(c.has_value());
  (*c)->FlushIdle = idle;
  return std::move(*c);
}

TEST(Compressor, EveryAcceptedByteDecodesAfterEachFlush) {
  MemSink sink;
  auto c = Make(&sink);
  Follower f;
  std::vector<uint8_t> all;
  uint32_t seed = 1;
  // Sizes fall below, at and far above 4096. Flushing whenever something is pending lets Follower
  // confirm, after every write, that it has decoded exactly the bytes accepted so far.
  for (size_t n : {1u, 700u, 4096u, 3u, 9000u, 200u, 200u, 64000u, 5u, 300000u}) {
    auto p = Text(n, seed++);
    auto r = c->Write(p);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.n, n);
    all.insert(all.end(), p.begin(), p.end());
    if (c->Pending() != 0) {
      ASSERT_TRUE(c->Flush().has_value());
    }
    f.Feed(sink.out);
    ASSERT_EQ(f.got, all) << "after a write of " << n;
  }
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_EQ(f.Feed(sink.out), 0u) << "frame must end at Close";
  EXPECT_EQ(f.got, all);
  // The whole output is one frame and one-shot decoding agrees.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(sink.out.data(), sink.out.size()), sink.out.size());
  std::vector<uint8_t> whole(all.size() + 1);
  size_t n = ZSTD_decompress(whole.data(), whole.size(), sink.out.data(), sink.out.size());
  ASSERT_FALSE(ZSTD_isError(n));
  whole.resize(n);
  EXPECT_EQ(whole, all);
}

TEST(Compressor, FrameCarriesChecksumAndSmallWindow) {
  MemSink sink;
  auto c = Make(&sink);
  // 6 MiB of input, more than the 4 MiB bound the frame's window must stay under.
  auto p = Text(6 << 20, 7);
  ASSERT_FALSE(c->Write(p).err);
  ASSERT_TRUE(c->Close().has_value());
  ZSTD_frameHeader h;
  ASSERT_EQ(ZSTD_getFrameHeader(&h, sink.out.data(), sink.out.size()), 0u);
  EXPECT_EQ(h.checksumFlag, 1u);
  EXPECT_EQ(h.dictID, 0u);
  EXPECT_LE(h.windowSize, uint64_t(4) << 20);
  // Damaging the stored checksum makes a conformant decoder refuse it.
  sink.out.back() ^= 0xff;
  std::vector<uint8_t> whole(p.size());
  size_t n = ZSTD_decompress(whole.data(), whole.size(), sink.out.data(), sink.out.size());
  ASSERT_TRUE(ZSTD_isError(n));
  EXPECT_EQ(ZSTD_getErrorCode(n), ZSTD_error_checksum_wrong);
}

// Pending counts the bytes accepted since the last flush. A write that brings it to 4096 or more
// flushes and resets it to 0. So 1500 + 1500 + 1500 = 4500 flushes at the third write, 4095 + 1 =
// 4096 flushes, and an empty write leaves 100 pending.
TEST(Compressor, SizeRuleFlushes) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    std::vector<int64_t> pendingAfter;
  } cases[] = {
      {"1500x3 flushes only at the third", {1500, 1500, 1500}, {1500, 3000, 0}},
      {"one write of 4096", {4096}, {0}},
      {"one write above the threshold", {10000}, {0}},
      {"just below then one more byte", {4095, 1}, {4095, 0}},
      {"empty write changes nothing", {100, 0}, {100, 100}},
  };
  for (auto& tc : cases) {
    MemSink sink;
    auto c = Make(&sink);
    Follower f;
    std::vector<uint8_t> all;
    for (size_t i = 0; i < tc.writes.size(); i++) {
      auto p = Text(tc.writes[i], uint32_t(i + 3));
      auto r = c->Write(p);
      ASSERT_FALSE(r.err) << tc.name;
      EXPECT_EQ(r.n, p.size()) << tc.name;
      all.insert(all.end(), p.begin(), p.end());
      EXPECT_EQ(c->Pending(), tc.pendingAfter[i]) << tc.name << " write " << i;
      if (c->Pending() == 0) {
        f.Feed(sink.out);
        EXPECT_EQ(f.got, all) << tc.name << ": a flush must make everything decodable";
      }
    }
  }
}

TEST(Compressor, IdleRule) {
  {
    SCOPED_TRACE("zero idle: every write flushes");
    MemSink sink;
    // With an idle time of 0, every write is already past the deadline.
    auto c = Make(&sink, 0ns);
    ASSERT_FALSE(c->Write(Text(10, 1)).err);
    EXPECT_EQ(c->Pending(), 0);
  }
  {
    SCOPED_TRACE("a write after 200 ms without a flush flushes");
    MemSink sink;
    auto c = Make(&sink, 200ms);
    ASSERT_FALSE(c->Write(Text(10, 1)).err);
    // The 10 bytes stay pending: the size rule needs 4096, and almost no time has passed.
    EXPECT_EQ(c->Pending(), 10);
    std::this_thread::sleep_for(250ms);
    ASSERT_FALSE(c->Write(Text(10, 2)).err);
    EXPECT_EQ(c->Pending(), 0);
  }
  {
    SCOPED_TRACE("an empty write after 200 ms flushes what is pending");
    MemSink sink;
    auto c = Make(&sink, 200ms);
    ASSERT_FALSE(c->Write(Text(10, 1)).err);
    std::this_thread::sleep_for(250ms);
    // An empty write reports n = 0 with no error, but still applies the idle rule.
    auto r = c->Write({});
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(c->Pending(), 0);
    Follower f;
    f.Feed(sink.out);
    EXPECT_EQ(f.got, Text(10, 1));
  }
  {
    SCOPED_TRACE("Flush with nothing pending neither writes nor restarts the clock");
    MemSink sink;
    auto c = Make(&sink, 200ms);
    std::this_thread::sleep_for(250ms);
    size_t before = sink.out.size();
    int writes = sink.writes;
    // A Flush with nothing pending makes no sink write and does not reset the clock. So the first
    // write, 250 ms after New, is flushed at once.
    ASSERT_TRUE(c->Flush().has_value());
    EXPECT_EQ(sink.out.size(), before);
    EXPECT_EQ(sink.writes, writes);
    ASSERT_FALSE(c->Write(Text(10, 1)).err);
    EXPECT_EQ(c->Pending(), 0) << "the clock still counts from New";
  }
}

TEST(Compressor, CloseSemantics) {
  MemSink sink;
  auto c = Make(&sink);
  ASSERT_FALSE(c->Write(Text(100, 1)).err);
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(c->Pending(), 0);
  size_t size = sink.out.size();
  // After Close, Write refuses with 0 bytes and an error, while Flush and a second Close succeed
  // and add nothing.
  auto r = c->Write(Text(5, 2));
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "downlink: compressor closed");
  EXPECT_TRUE(c->Flush().has_value());
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_EQ(sink.out.size(), size) << "nothing after the frame's end";
  Follower f;
  EXPECT_EQ(f.Feed(sink.out), 0u);
  EXPECT_EQ(f.got, Text(100, 1));

  MemSink empty;
  auto e = Make(&empty);
  ASSERT_TRUE(e->Close().has_value());
  Follower fe;
  // The check accepts either an empty sink or a complete frame; either way the output must decode
  // to no bytes.
  if (!empty.out.empty()) {
    EXPECT_EQ(fe.Feed(empty.out), 0u);
  }
  EXPECT_TRUE(fe.got.empty());
}

TEST(Compressor, SinkFailures) {
  {
    SCOPED_TRACE("failure inside the flush of a write");
    MemSink sink;
    sink.failAfter = 0;
    auto c = Make(&sink);
    // 5000 bytes pass the size threshold, so Write flushes inside itself. With failAfter 0 that
    // flush fails, yet r.n still reports all 5000 bytes as accepted.
    auto r = c->Write(Text(5000, 1));
    EXPECT_EQ(r.n, 5000u) << "the encoder took the bytes before the flush failed";
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Text(), "sink: broken");
    EXPECT_EQ(c->Pending(), 0) << "pending resets before the encoder is asked";
  }
  {
    SCOPED_TRACE("failure in an explicit flush, then in Close");
    MemSink sink;
    sink.failAfter = 0;
    auto c = Make(&sink);
    ASSERT_FALSE(c->Write(Text(100, 1)).err);
    EXPECT_EQ(c->Pending(), 100);
    // The failed Flush still resets Pending. The first Close reports the sink error but leaves the
    // compressor closed, so a second Close succeeds as a no-op.
    auto st = c->Flush();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(c->Pending(), 0);
    EXPECT_FALSE(c->Close().has_value());
    EXPECT_TRUE(c->Closed());
    EXPECT_TRUE(c->Close().has_value());
  }
}

}  // namespace
