/*
 * Fills buffers from a Reader until they are full, turning the source's end into EOF or unexpected
 * EOF depending on whether any byte came. SpanReader hands out a fixed span in order.
 */
#include "internal/base/io.h"

#include <cstring>

namespace base {

Status ReadFull(Reader& r, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IoResult res = r.Read(p.subspan(got));
    got += res.n;
    // Checked before the error, so a final read that returns the last bytes together with EOF
    // still succeeds.
    if (got == p.size()) return {};
    if (res.err) {
      if (res.err->Is(ErrKind::kEof)) return Fail(got == 0 ? Eof() : UnexpectedEof());
      return Fail(*res.err);
    }
  }
  return {};
}

Status ReadGrowing(Reader& r, size_t n, std::vector<uint8_t>& out) {
  constexpr size_t kFirst = size_t{64} << 10;
  out.clear();
  while (out.size() < n) {
    const size_t got = out.size();
    out.resize(std::min(n, std::max(kFirst, 2 * got)));
    if (auto st = ReadFull(r, std::span(out).subspan(got)); !st) {
      // Earlier chunks did arrive, so ReadFull's plain EOF here means the stream ended inside the
      // n bytes.
      if (got > 0 && st.error().Is(ErrKind::kEof)) return Fail(UnexpectedEof());
      return st;
    }
  }
  return {};
}

IoResult SpanReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (off_ >= data_.size()) return {0, Eof()};
  size_t n = std::min(p.size(), data_.size() - off_);
  std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  return {n, {}};
}

}  // namespace base
