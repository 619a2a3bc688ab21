// Shared byte views. A received payload is owned once; decoded parts of it
// (header block, body) are views that keep that owner alive, so handing
// them between tasks copies nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using ByteVec = std::vector<uint8_t>;

class Bytes {
 public:
  Bytes() = default;

  // Takes ownership of v without copying.
  static Bytes Own(ByteVec v) {
    auto p = std::make_shared<const ByteVec>(std::move(v));
    Bytes b;
    b.data_ = p->data();
    b.size_ = p->size();
    b.owner_ = std::move(p);
    return b;
  }
  static Bytes Own(std::string s) {
    auto p = std::make_shared<const std::string>(std::move(s));
    Bytes b;
    b.data_ = reinterpret_cast<const uint8_t*>(p->data());
    b.size_ = p->size();
    b.owner_ = std::move(p);
    return b;
  }
  static Bytes Copy(std::span<const uint8_t> s) { return Own(ByteVec(s.begin(), s.end())); }
  static Bytes Copy(std::string_view s) { return Own(std::string(s)); }
  // A view kept alive by an arbitrary owner.
  static Bytes View(std::shared_ptr<const void> owner, const uint8_t* p, size_t n) {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = p;
    b.size_ = n;
    return b;
  }

  // A sub-view sharing this view's owner. off+n must lie within size().
  Bytes Slice(size_t off, size_t n) const { return View(owner_, data_ + off, n); }
  Bytes Slice(size_t off) const { return Slice(off, size_ - off); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view sv() const { return {reinterpret_cast<const char*>(data_), size_}; }
  operator std::span<const uint8_t>() const { return span(); }
  std::string str() const { return std::string(sv()); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Big-endian helpers for the wire formats.
inline void PutU16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = uint8_t(v); }
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24; p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, uint32_t(v >> 32));
  PutU32(p + 4, uint32_t(v));
}
inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) << 32 | GetU32(p + 4); }

// Lower-case hexadecimal of bytes ("%x").
std::string Hex(std::span<const uint8_t> b);
// Decodes lower- or upper-case hex; false on odd length or a bad digit.
bool Unhex(std::string_view s, ByteVec* out);
// Standard base64 with padding.
std::string Base64(std::span<const uint8_t> b);
bool Unbase64(std::string_view s, ByteVec* out);

}  // namespace base
