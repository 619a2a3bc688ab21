// transport::readFrame over a byte stream: frame after frame until the
// stream ends or a frame is refused.
#include "internal/transport/tunnel.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::SpanReader sr({data, size});
  size_t used = 0;
  for (int i = 0; i < 1000; i++) {
    auto fr = transport::readFrame(sr);
    if (!fr) break;
    FUZZ_CHECK(fr->size() <= transport::kMaxFrame);
    used += 4 + fr->size();
    FUZZ_CHECK(used <= size);
    FUZZ_CHECK(size - used == sr.Remaining());
  }
  return 0;
}
