// Hash: the 32-byte BLAKE3-256 digest that names bodies, bases and spool
// entries. All zero means absent.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace codec {

struct Hash {
  std::array<uint8_t, 32> b{};

  // 64 lower-case hexadecimal digits.
  std::string String() const;
  bool IsZero() const {
    for (uint8_t x : b)
      if (x) return false;
    return true;
  }
  const uint8_t* data() const { return b.data(); }
  uint8_t* data() { return b.data(); }
  static constexpr size_t size() { return 32; }
  std::span<const uint8_t> span() const { return b; }
  static Hash From(const uint8_t* p) {
    Hash h;
    std::memcpy(h.b.data(), p, 32);
    return h;
  }
  bool operator==(const Hash&) const = default;
};

struct HashHasher {
  size_t operator()(const Hash& h) const {
    size_t v;
    std::memcpy(&v, h.b.data(), sizeof v);  // already uniformly distributed
    return v;
  }
};

inline std::string Hash::String() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; i++) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}

}  // namespace codec
