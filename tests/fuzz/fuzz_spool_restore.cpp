// A compressed spool entry rebuilt at restore (spool::Manager::New over a
// folder holding its data file and a valid sidecar), then read from
// offsets the input picks, forwards and back, so the decoding cursor is
// reused, dropped and rebuilt. Input: the sidecar's "written" (4 bytes,
// big-endian, signed), a read count, that many reads (offset and size, 2
// bytes each), then the data file: the zstd stream.
//
// A read at any offset must give the bytes a reader from the start gets
// there, and never more than asked or past "written" (itself never past
// what the file decodes to).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/spool/spool.h"
#include "tests/fuzz/check.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, std::span<const uint8_t> b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

spool::Key key() {
  spool::Key k;
  for (size_t i = 0; i < 32; i++) k.b[i] = uint8_t(0xa0 + i);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int64_t written = int32_t(base::GetU32(data));
  size_t nreads = std::min<size_t>(data[4] % 17, (size - 5) / 4);
  std::span<const uint8_t> reads(data + 5, nreads * 4);
  std::span<const uint8_t> dat(data + 5 + nreads * 4, size - 5 - nreads * 4);

  fs::path dir = FuzzScratchDir("restore");
  std::error_code ec;
  fs::remove_all(dir / "idem", ec);
  fs::remove_all(dir / "tmp", ec);
  fs::create_directories(dir / "idem");
  const std::string name = key().String();
  std::string meta = "{\"key\":\"" + name + "\",\"status\":200,\"headers\":\"" +
                     base::Base64(base::AsBytes("Content-Type:text/event-stream\n")) +
                     "\",\"written\":" + std::to_string(written) + ",\"compressed\":true}";
  writeFile(dir / "idem" / (name + ".dat"), dat);
  writeFile(dir / "idem" / (name + ".meta"), base::AsBytes(meta));

  auto m = spool::Manager::New(dir.string(), 1 << 20, 1 << 20);
  FUZZ_CHECK(m.has_value());
  auto e = (*m)->Lookup(key());
  FUZZ_CHECK(e.has_value() && *e);
  spool::Entry& en = **e;
  FUZZ_CHECK(en.Compressed() && en.IsComplete());
  // A count the file does not decode to is cut down to it, and the entry
  // then says the answer was cut.
  const int64_t served = en.Written();
  FUZZ_CHECK(served >= 0 && served <= std::max<int64_t>(0, written));
  if (served != written)
    FUZZ_CHECK(en.Err() && en.Err()->Text() == "spool: response interrupted by a restart");

  // What a reader from the start gets, up to the first failure.
  base::ByteVec whole;
  for (int i = 0; i < 64; i++) {
    auto got = en.ReadFrom(int64_t(whole.size()), 1 << 14);
    if (!got || got->empty()) break;
    FUZZ_CHECK(got->size() <= size_t(1 << 14));
    whole.insert(whole.end(), got->begin(), got->end());
  }
  FUZZ_CHECK(int64_t(whole.size()) <= served);

  for (size_t i = 0; i < nreads; i++) {
    const int64_t off = base::GetU16(&reads[i * 4]);
    const int64_t max = base::GetU16(&reads[i * 4 + 2]);
    auto got = en.ReadFrom(off, max);
    if (!got) {
      // Only where the reader from the start stopped too.
      FUZZ_CHECK(off >= int64_t(whole.size()));
      continue;
    }
    FUZZ_CHECK(int64_t(got->size()) <= max);
    FUZZ_CHECK(got->empty() || off + int64_t(got->size()) <= served);
    if (off < int64_t(whole.size()) && max > 0) FUZZ_CHECK(!got->empty());
    size_t common = size_t(std::clamp<int64_t>(int64_t(whole.size()) - off, 0,
                                               int64_t(got->size())));
    if (common > 0)
      FUZZ_CHECK(std::equal(got->begin(), got->begin() + long(common), whole.begin() + off));
  }

  for (const auto& ev : en.Events()) {
    FUZZ_CHECK(ev.Offset > 0 && !ev.ID.empty());
    FUZZ_CHECK(en.EventOffset(ev.ID) >= ev.Offset);
  }
  (void)en.EventOffset("1");
  (void)(*m)->Close();
  return 0;
}
