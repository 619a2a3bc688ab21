// The event scanner, through Entry::Append and EventOffset on a standalone
// entry. The first byte picks the piece size (and bit 7 compressed
// storage); the rest is the body, appended piece by piece. What reads back
// is what went in, and every indexed event ends on a blank line within it.
#include "internal/spool/spool.h"
#include "tests/fuzz/check.h"

namespace {

std::string scratchFile() { return (FuzzScratchDir("events") / "e.dat").string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + (data[0] & 0x7f) * 13;
  const bool compress = data[0] & 0x80;
  std::span<const uint8_t> body(data + 1, size - 1);

  spool::Key key;
  key.b[0] = 1;
  auto e = spool::Entry::NewStandalone(key, scratchFile());
  FUZZ_CHECK(e.has_value());
  spool::Entry& en = **e;
  en.SetHead(200, base::Bytes::Copy(std::string_view("Content-Type:text/event-stream\n")));
  if (compress) (void)en.EnableCompression();
  for (size_t off = 0; off < body.size(); off += piece) {
    auto st = en.Append(body.subspan(off, std::min(piece, body.size() - off)));
    FUZZ_CHECK(st.has_value());
  }
  en.Finish(std::nullopt);
  FUZZ_CHECK(en.Written() == int64_t(body.size()));

  base::ByteVec back;
  for (int i = 0; i < 4096 && int64_t(back.size()) < en.Written(); i++) {
    auto got = en.ReadFrom(int64_t(back.size()), 1 << 15);
    FUZZ_CHECK(got.has_value() && !got->empty());
    back.insert(back.end(), got->begin(), got->end());
  }
  FUZZ_CHECK(std::equal(back.begin(), back.end(), body.begin(), body.end()));

  int64_t prev = 0;
  for (const auto& ev : en.Events()) {
    FUZZ_CHECK(ev.Offset >= 2 && ev.Offset > prev && ev.Offset <= int64_t(body.size()));
    FUZZ_CHECK(body[size_t(ev.Offset) - 1] == '\n' && body[size_t(ev.Offset) - 2] == '\n');
    FUZZ_CHECK(!ev.ID.empty());
    FUZZ_CHECK(en.EventOffset(ev.ID) >= ev.Offset);
    prev = ev.Offset;
  }
  FUZZ_CHECK(en.EventOffset("no such id\n") == -1);
  (void)en.Close();
  return 0;
}
