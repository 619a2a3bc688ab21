// A small JSON writer with the exact output rules of this project's files:
// keys in the caller's order; <, >, & as \u003c \u003e \u0026; U+2028 and
// U+2029 escaped; invalid UTF-8 as \ufffd; floats in the shortest form that
// reads back, exponent form below 1e-6 and from 1e21 on ("1e-07", "1e+21");
// optional two-space indentation.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class JsonWriter {
 public:
  // indent: spaces per level, 0 for compact output.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Bool(bool v);
  void Null();
  void Base64(std::span<const uint8_t> b);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();

  std::string out_;
  int indent_;
  struct Level {
    bool object;
    int count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends s as a quoted JSON string with the escapes above.
void AppendJsonString(std::string* out, std::string_view s);
// Appends v in the float form above.
void AppendJsonFloat(std::string* out, double v);

// RFC 3339 times in the local zone.
std::string Rfc3339(std::chrono::system_clock::time_point t);      // seconds
std::string Rfc3339Nano(std::chrono::system_clock::time_point t);  // with fraction

}  // namespace base
