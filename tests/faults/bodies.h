// The test upstream's bodies, shared by the soak and the hostile battery:
// each derived from its path, so any answer can be checked byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace faults {

// /b/<n>/<seed>: n bytes of printable text, lines of 64, from the seed.
inline std::string BodyFor(size_t n, uint64_t seed) {
  std::string s(n, 'x');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = (i % 64 == 63) ? '\n' : char('a' + x % 26);
  }
  return s;
}

}  // namespace faults
