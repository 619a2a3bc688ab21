/*
 * Encodes and decodes bytes as lower-case hex and as padded base64. Each encoder sizes its string
 * up front, and each decoder writes into the caller's vector and returns false on malformed input.
 */
#include "internal/base/bytes.h"

namespace base {

std::string Hex(std::span<const uint8_t> b) {
  static const char kDigits[] = "0123456789abcdef";
  // Each byte becomes two characters, high nibble first, so 0xa7 becomes "a7".
  std::string s(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); i++) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}

static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unhex(std::string_view s, ByteVec* out) {
  if (s.size() % 2) return false;
  // out is resized before any digit is checked, so a bad digit returns false with out already
  // resized and partly filled.
  out->resize(s.size() / 2);
  for (size_t i = 0; i < out->size(); i++) {
    int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::span<const uint8_t> b) {
  std::string s;
  s.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    s += kB64[v >> 18];
    s += kB64[(v >> 12) & 63];
    s += kB64[(v >> 6) & 63];
    s += kB64[v & 63];
  }
  // One or two leftover bytes give a final group of four characters: two bytes give three
  // characters and one '=', and one byte gives two characters and "==". For example, 4 bytes
  // encode to 8 characters.
  if (size_t rest = b.size() - i) {
    uint32_t v = uint32_t(b[i]) << 16 | (rest == 2 ? uint32_t(b[i + 1]) << 8 : 0);
    s += kB64[v >> 18];
    s += kB64[(v >> 12) & 63];
    s += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    s += '=';
  }
  return s;
}

bool Unbase64(std::string_view s, ByteVec* out) {
  out->clear();
  if (s.size() % 4) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (int j = 0; j < 4; j++) {
      char c = s[i + j];
      // '=' counts as padding only in the last group and only in its third or fourth place. Any
      // real character after it fails, so "ab=c" is rejected.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        pad++;
        v <<= 6;
        continue;
      }
      int x = val(c);
      if (x < 0 || pad) return false;
      v = v << 6 | uint32_t(x);
    }
    out->push_back(uint8_t(v >> 16));
    // Each padding place drops one byte from the group's three.
    if (pad < 2) out->push_back(uint8_t(v >> 8));
    if (pad < 1) out->push_back(uint8_t(v));
  }
  return true;
}

}  // namespace base
