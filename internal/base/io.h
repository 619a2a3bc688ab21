// Byte sources and sinks with Go-like results: a count and an optional
// error, both meaningful at once (a short write reports how much went out).
#pragma once

#include <cstdint>
#include <algorithm>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace base {

struct IoResult {
  size_t n = 0;
  OptError err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to p.size() bytes. The end of the stream is an error of kind
  // kEof ("EOF"); n may be non-zero together with an error.
  virtual IoResult Read(std::span<uint8_t> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const uint8_t> p) = 0;
};

// Fills p completely: "EOF" when the source ended before the first byte,
// "unexpected EOF" when it ended inside; other errors as they come.
Status ReadFull(Reader& r, std::span<uint8_t> p);

// Reads exactly n bytes into out, as ReadFull does, growing out with what
// arrives (from 64 KiB, doubling): a peer that announces a length and sends
// less costs only what it sent.
Status ReadGrowing(Reader& r, size_t n, std::vector<uint8_t>& out);

// Reader over a fixed byte span (tests, in-memory frames).
class SpanReader : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> s) : data_(s) {}
  IoResult Read(std::span<uint8_t> p) override;
  size_t Remaining() const { return data_.size() - off_; }

 private:
  std::span<const uint8_t> data_;
  size_t off_ = 0;
};

}  // namespace base
