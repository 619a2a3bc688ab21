// codec::PeekDczHash, DecodeDcz and Decompress. The first byte picks the
// call; the rest is the payload. The base is fixed so that seeds made
// against it decode.
#include "internal/codec/dcz.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  static const base::ByteVec base = fuzzseeds::Base();
  switch (data[0] % 3) {
    case 0: {
      auto out = codec::Decompress(in);
      if (out) FUZZ_CHECK(out->size() <= codec::kMaxDecoded);
      break;
    }
    case 1: {
      auto out = codec::Decompress(in, base);
      if (out) FUZZ_CHECK(out->size() <= codec::kMaxDecoded);
      break;
    }
    default: {
      auto h = codec::PeekDczHash(in);
      auto out = codec::DecodeDcz(in, base);
      // A payload that decodes named a base by its header.
      if (out) FUZZ_CHECK(h.has_value() && out->size() <= codec::kMaxDecoded);
      break;
    }
  }
  return 0;
}
