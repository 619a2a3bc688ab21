// Base store operations per second: Put of new bodies (hash, copy, evict),
// Put of a body already held (hash only), Get hits and misses.
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/codec/dcz.h"
#include "internal/store/store.h"

namespace {

std::vector<base::ByteVec> Bodies(size_t count, size_t size) {
  std::vector<base::ByteVec> out(count, base::ByteVec(size));
  uint64_t x = 88172645463325252ull;
  for (auto& b : out)
    for (auto& v : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = uint8_t(x);
    }
  return out;
}

// Bodies cycle through a store that holds about half of them.
void BM_PutNew(benchmark::State& st) {
  const size_t size = size_t(st.range(0));
  auto bodies = Bodies(64, size);
  store::Store s(int64_t(32 * size));
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(s.Put(bodies[i++ % bodies.size()]));
  st.SetItemsProcessed(int64_t(st.iterations()));
  st.SetBytesProcessed(int64_t(st.iterations() * size));
}
BENCHMARK(BM_PutNew)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_PutHeld(benchmark::State& st) {
  const size_t size = size_t(st.range(0));
  auto bodies = Bodies(1, size);
  store::Store s(0);
  s.Put(bodies[0]);
  for (auto _ : st) benchmark::DoNotOptimize(s.Put(bodies[0]));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_PutHeld)->Arg(4 << 10)->Arg(64 << 10);

void BM_Get(benchmark::State& st) {
  const bool hit = st.range(0) != 0;
  auto bodies = Bodies(1024, 256);
  store::Store s(0);
  std::vector<codec::Hash> keys;
  for (const auto& b : bodies) {
    codec::Hash h = s.Put(b);
    if (!hit) h.b[0] ^= 1;
    keys.push_back(h);
  }
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(s.Get(keys[i++ % keys.size()]));
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_Get)->ArgName("hit")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
