// meta::DecodeResumeReq; a decoded resume request encodes back to itself.
#include "internal/meta/frame.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rr = meta::DecodeResumeReq({data, size});
  if (!rr) return 0;
  // Encoding a decoded resume request and decoding it again must succeed and return the same four
  // fields.
  auto enc = meta::EncodeResumeReq(*rr);
  auto back = meta::DecodeResumeReq(enc);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->IdemKey == rr->IdemKey && back->From == rr->From);
  FUZZ_CHECK(back->EventID == rr->EventID && back->AcceptDownZstd == rr->AcceptDownZstd);
  return 0;
}
