// transport::readFrame over a reader that hands the stream out in cuts the
// input chooses, as a socket does: what comes out must be what a reader of
// the whole stream gets. Input: a cut count, that many cut bytes, then the
// stream. A cut byte gives the size of one read (0: a read that returns
// nothing); bit 7 ends the stream early with an injected error, or, on the
// read that reaches the end, returns EOF together with the bytes.
//
// The event-driven transports reassemble with FrameAssembler: its own target.
#include <cstring>
#include <string>
#include <vector>

#include "internal/transport/tunnel.h"
#include "tests/fuzz/check.h"

namespace {

class CutReader : public base::Reader {
 public:
  CutReader(std::span<const uint8_t> s, std::span<const uint8_t> cuts) : s_(s), cuts_(cuts) {}

  base::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (failed_) return {0, base::Error("injected")};
    if (off_ >= s_.size()) return {0, base::Eof()};
    size_t n = s_.size() - off_;
    bool flag = false;
    if (next_ < cuts_.size()) {
      uint8_t c = cuts_[next_++];
      n = std::min<size_t>(n, c & 0x7f);
      flag = c & 0x80;
    }
    n = std::min(n, p.size());
    if (flag && off_ + n < s_.size()) {
      failed_ = true;
      return {0, base::Error("injected")};
    }
    std::memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    if (flag && off_ == s_.size()) return {n, base::Eof()};
    return {n, {}};
  }
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> s_, cuts_;
  size_t off_ = 0, next_ = 0;
  bool failed_ = false;
};

struct Outcome {
  std::vector<base::Bytes> frames;
  base::Error end{"none"};
};

Outcome readAll(base::Reader& r) {
  Outcome o;
  for (int i = 0; i < 1000; i++) {
    auto fr = transport::readFrame(r);
    if (!fr) {
      o.end = fr.error();
      break;
    }
    FUZZ_CHECK(fr->size() <= transport::kMaxFrame);
    o.frames.push_back(std::move(*fr));
  }
  return o;
}

bool same(const base::Bytes& a, const base::Bytes& b) { return a.sv() == b.sv(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t ncuts = std::min<size_t>(data[0] % 64, size - 1);
  std::span<const uint8_t> cuts(data + 1, ncuts);
  std::span<const uint8_t> stream(data + 1 + ncuts, size - 1 - ncuts);

  base::SpanReader whole(stream);
  Outcome want = readAll(whole);
  CutReader cut(stream, cuts);
  Outcome got = readAll(cut);

  FUZZ_CHECK(got.frames.size() <= want.frames.size());
  for (size_t i = 0; i < got.frames.size(); i++) FUZZ_CHECK(same(got.frames[i], want.frames[i]));
  if (cut.failed()) {
    // The injected error is passed on as it is, never taken for an end.
    FUZZ_CHECK(got.end.Text() == "injected");
  } else {
    FUZZ_CHECK(got.frames.size() == want.frames.size());
    FUZZ_CHECK(got.end.Kind() == want.end.Kind());
    FUZZ_CHECK(got.end.Text() == want.end.Text());
  }
  return 0;
}
