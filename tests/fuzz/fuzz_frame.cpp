// meta::ReadFrame, over a whole message and over a stream; both must agree
// on what a complete frame holds.
#include "internal/meta/frame.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto msg = base::Bytes::Copy(in);
  auto whole = meta::ReadFrame(msg);
  base::SpanReader sr(in);
  auto streamed = meta::ReadFrame(sr);
  if (whole) {
    FUZZ_CHECK(streamed.has_value());
    FUZZ_CHECK(whole->type == streamed->type);
    FUZZ_CHECK(whole->payload.sv() == streamed->payload.sv());
    FUZZ_CHECK(whole->payload.size() + meta::kHeadLen <= size);
    auto again = meta::WrapFrame(whole->type, whole->payload);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), data));
  }
  return 0;
}
