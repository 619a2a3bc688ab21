// meta::DecodeHeaders; encoding the decoded block and decoding it again
// keeps each name's first value.
#include "internal/meta/frame.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Headers h = meta::DecodeHeaders({data, size});
  for (const auto& [name, values] : h) {
    FUZZ_CHECK(name.find(':') == std::string::npos && name.find('\n') == std::string::npos);
    FUZZ_CHECK(!values.empty());
  }
  http::Headers back = meta::DecodeHeaders(meta::EncodeHeaders(h));
  FUZZ_CHECK(back.size() == h.size());
  for (const auto& [name, values] : back) {
    auto it = h.find(name);
    FUZZ_CHECK(it != h.end() && values.size() == 1 && values.front() == it->second.front());
  }
  return 0;
}
