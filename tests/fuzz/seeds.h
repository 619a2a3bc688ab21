// Inputs shared by the corpus generator and the targets that need a fixed
// counterpart (the dcz base, the key of the restored entry).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/bytes.h"

namespace fuzzseeds {

// The base every dcz seed is compressed against.
inline base::ByteVec Base() {
  std::string s;
  for (int i = 0; i < 64; i++)
    s += "{\"role\":\"user\",\"turn\":" + std::to_string(i) + ",\"text\":\"hello relay\"}\n";
  return base::ByteVec(s.begin(), s.end());
}

// A server-sent event body with ids, some with and some without a space.
inline std::string EventBody(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) {
    s += (i % 2 ? "id: " : "id:") + std::to_string(i) + "\n";
    s += "data: event " + std::to_string(i) + "\n\n";
    if (i % 3 == 0) s += ": comment\n\n";
  }
  return s;
}

}  // namespace fuzzseeds
