// Sum throughput, and decoding a chat-like request body (a 1 MiB earlier
// body plus 2 KiB of new text) as plain zstd and as dcz against the base.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/codec/dcz.h"

namespace {

// Random lower-case words: text-like, with few accidental matches.
base::ByteVec Chat(size_t n, uint32_t seed) {
  // Random lower-case words make text-like input with few accidental matches, so compression has
  // to earn its ratio.
  std::string s;
  // The seed is scrambled into the starting state, so seeds 1, 2 and 3 give different streams.
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x = x * 1103515245 + 12345;
    // Linear congruential step; the upper 16 bits are returned because the low bits of such a
    // generator repeat quickly.
    return x >> 16;
  };
  while (s.size() < n) {
    // Each word is 2 to 9 letters long (2 plus 0..7).
    for (uint32_t len = 2 + next() % 8; len > 0; len--) s.push_back(char('a' + next() % 26));
    // On average one separator in twelve is a newline.
    s.push_back(next() % 12 == 0 ? '\n' : ' ');
  }
  // The last word can run past n, so the string is cut back to exactly n bytes.
  s.resize(n);
  return base::ByteVec(s.begin(), s.end());
}

struct ChatBody {
  // The base is 1 MiB from seed 1; the body is that base followed by 2 KiB from seed 2, so its
  // first 1 MiB matches the base byte for byte.
  base::ByteVec base = Chat(1 << 20, 1);
  base::ByteVec body;
  ChatBody() {
    body = base;
    base::ByteVec fresh = Chat(2 << 10, 2);
    body.insert(body.end(), fresh.begin(), fresh.end());
  }
};
const ChatBody& Sample() {
  // Built once on first call, before any timed loop, and shared by every benchmark below.
  static const ChatBody s;
  return s;
}

void BM_Sum(benchmark::State& st) {
  base::ByteVec in = Chat(size_t(st.range(0)), 3);
  for (auto _ : st) benchmark::DoNotOptimize(codec::Sum(in));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Sum)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);

void BM_Decompress(benchmark::State& st) {
  const auto& s = Sample();
  // Compressed once at level 3 outside the loop, so only decompression is timed.
  auto z = codec::CompressZstd(s.body, 3);
  if (!z) return st.SkipWithError(z.error().Text().c_str());
  for (auto _ : st) {
    auto out = codec::Decompress(*z);
    if (!out) return st.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * s.body.size()));
  // The compressed size is recorded for comparison with the dcz payload.
  st.counters["wire_bytes"] = double(z->size());
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMicrosecond);

void BM_DecodeDcz(benchmark::State& st) {
  const auto& s = Sample();
  // Encoded once; each decode needs the same base the encoder used.
  auto p = codec::EncodeDcz(s.body, s.base, 3);
  if (!p) return st.SkipWithError(p.error().Text().c_str());
  for (auto _ : st) {
    auto out = codec::DecodeDcz(*p, s.base);
    if (!out) return st.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * s.body.size()));
  st.counters["wire_bytes"] = double(p->size());
}
BENCHMARK(BM_DecodeDcz)->Unit(benchmark::kMicrosecond);

// The client's side of the same exchange, for comparison.
void BM_EncodeDcz(benchmark::State& st) {
  const auto& s = Sample();
  for (auto _ : st) {
    // Encoding sits inside the loop here, so this times the client's encoder.
    auto p = codec::EncodeDcz(s.body, s.base, 3);
    if (!p) return st.SkipWithError(p.error().Text().c_str());
    benchmark::DoNotOptimize(p->data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * s.body.size()));
}
BENCHMARK(BM_EncodeDcz)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
