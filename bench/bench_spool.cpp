// Spool and downlink micro benchmarks: compressor throughput, Append against
// a bare pwrite of the same bytes, sequential reads and restore time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/downlink/downlink.h"
#include "internal/spool/spool.h"

namespace {

// Event-stream-like text: compressible the way real bodies are.
std::vector<uint8_t> Text(size_t n) {
  std::vector<uint8_t> v;
  // Extra room for the last event, which can run past n before the resize.
  v.reserve(n + 128);
  uint32_t x = 12345;
  for (size_t id = 0; v.size() < n; id++) {
    // A xorshift step varies the numbers from one event to the next.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::string ev = "id: " + std::to_string(id) + "\ndata: {\"seq\":" + std::to_string(id) +
                     ",\"value\":" + std::to_string(x % 100000) + ",\"text\":\"token " +
                     std::to_string(x % 977) + " and more words\"}\n\n";
    v.insert(v.end(), ev.begin(), ev.end());
  }
  // The last event is cut mid-way, so the result is exactly n bytes.
  v.resize(n);
  return v;
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/bench-spool-XXXXXX";
    // mkdtemp fills in the XXXXXX of the local array in place; path copies it before the array
    // goes out of scope.
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path, ec);
  }
};

class Discard : public base::Writer {
 public:
  // Accepts every byte without error and only counts it, so bytes ends up as the compressor's
  // total output.
  base::IoResult Write(std::span<const uint8_t> p) override {
    bytes += p.size();
    return {p.size(), {}};
  }
  size_t bytes = 0;
};

spool::Key KeyN(uint32_t n) {
  spool::Key k;
  // Byte j of n lands at every position i with i % 4 == j, offset by i, so distinct n give
  // distinct keys.
  for (int i = 0; i < 32; i++) k.b[i] = uint8_t((n >> ((i % 4) * 8)) + i);
  return k;
}

void BM_CompressorWrite(benchmark::State& st) {
  const size_t piece = size_t(st.range(0));
  const auto data = Text(8 << 20);
  Discard sink;
  auto c = std::move(*downlink::Compressor::New(&sink));
  size_t off = 0;
  for (auto _ : st) {
    // Wraps to the start of the 8 MiB text when the next piece would run past its end.
    if (off + piece > data.size()) off = 0;
    auto r = c->Write(std::span(data).subspan(off, piece));
    benchmark::DoNotOptimize(r.n);
    off += piece;
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(piece));
  // Input bytes over output bytes; the +1 avoids dividing by zero when nothing has reached the
  // sink yet.
  st.counters["ratio"] = double(int64_t(st.iterations()) * int64_t(piece)) / double(sink.bytes + 1);
}
BENCHMARK(BM_CompressorWrite)->Arg(32768)->Arg(200);

// 64 MiB appended in 32 KiB pieces, timed against pwrite of the same pieces
// into a fresh file in the same iteration.
void BM_Append(benchmark::State& st) {
  const bool compress = st.range(0) != 0;
  const size_t total = 64 << 20, piece = 32768;
  const auto data = Text(total);
  TempDir dir;
  double appendSec = 0, pwriteSec = 0;
  int round = 0;
  for (auto _ : st) {
    // A fresh file name each round, so no iteration appends to an earlier file.
    std::string path = dir.path + "/e" + std::to_string(++round) + ".dat";
    auto viaEntry = [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto e = std::move(*spool::Entry::NewStandalone(KeyN(1), path));
      if (compress) e->EnableCompression();
      for (size_t off = 0; off < total; off += piece)
        (void)e->Append(std::span(data).subspan(off, piece));
      // Finish is inside the timed lambda, so its cost counts toward Append's time.
      e->Finish(std::nullopt);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    auto viaPwrite = [&] {
      auto t0 = std::chrono::steady_clock::now();
      int fd = ::open((path + ".raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      for (size_t off = 0; off < total; off += piece)
        benchmark::DoNotOptimize(::pwrite(fd, data.data() + off, piece, off_t(off)));
      ::close(fd);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // Alternate which goes first so page-cache warm-up favours neither.
    double a, w;
    // Odd rounds run pwrite first and even rounds run Entry first.
    if (round % 2) {
      w = viaPwrite();
      a = viaEntry();
    } else {
      a = viaEntry();
      w = viaPwrite();
    }
    appendSec += a;
    pwriteSec += w;
    // Under UseManualTime only the Entry time is reported; the pwrite time feeds the ratio alone.
    st.SetIterationTime(a);
    // Both files are removed each round, so disk use does not grow with iterations.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".raw");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(total));
  // Above 1 means Append took longer than bare pwrite for the same bytes.
  st.counters["vs_pwrite"] = appendSec / pwriteSec;
}
BENCHMARK(BM_Append)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"compressed"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Sequential ReadFrom of a finished 256 MiB entry in 32 KiB pieces.
void BM_ReadSequential(benchmark::State& st) {
  const bool compress = st.range(0) != 0;
  const size_t total = 256 << 20;
  TempDir dir;
  auto e = std::move(*spool::Entry::NewStandalone(KeyN(2), dir.path + "/r.dat"));
  if (compress) e->EnableCompression();
  {
    // 32 MiB of text is reused eight times; off % data.size() wraps the offset to fill 256 MiB.
    const auto data = Text(32 << 20);
    for (size_t off = 0; off < total; off += 32768)
      (void)e->Append(std::span(data).subspan(off % data.size(), 32768));
  }
  e->Finish(std::nullopt);
  for (auto _ : st) {
    int64_t off = 0;
    for (;;) {
      auto r = e->ReadFrom(off, 32768);
      // An error or an empty read ends the pass.
      if (!r || r->empty()) break;
      off += int64_t(r->size());
    }
    // Every pass must read back the full 256 MiB.
    if (off != int64_t(total)) st.SkipWithError("short read");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(total));
  // Reports the entry's Wire() figure in MiB, next to the 256 MiB read.
  st.counters["file_MiB"] = double(e->Wire()) / (1 << 20);
}
BENCHMARK(BM_ReadSequential)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"compressed"})
    ->Unit(benchmark::kMillisecond);

// New over an idempotent region of 1,000 finished 64 KiB entries.
void BM_Restore(benchmark::State& st) {
  TempDir dir;
  const auto body = Text(64 << 10);
  {
    // The scope ends here, so this manager is destroyed before timing starts.
    auto m = std::move(*spool::Manager::New(dir.path, 0, 0));
    for (uint32_t i = 0; i < 1000; i++) {
      // Keys 10 to 1009, all distinct, so the region holds 1000 entries.
      auto e = m->Acquire(KeyN(i + 10))->first;
      e->SetHead(200, base::Bytes::Copy(std::string_view("Content-Type: text/event-stream\n")));
      (void)e->Append(body);
      e->Finish(std::nullopt);
    }
  }
  for (auto _ : st) {
    auto m = std::move(*spool::Manager::New(dir.path, 0, 0));
    // Restore must find every one of the 1000 entries.
    if (m->Len() != 1000) st.SkipWithError("restore lost entries");
    // Destroying the manager is kept out of the measured time.
    st.PauseTiming();
    m.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
