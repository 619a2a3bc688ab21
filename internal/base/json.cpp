/*
 * Writes JSON text by hand: AppendJsonString and AppendJsonFloat give the escaped string and
 * number forms, and JsonWriter appends tokens to one string. In JsonWriter, a stack of open
 * containers decides where commas and indentation go. Every value method first calls BeforeValue,
 * and Key sets a flag so that the value after it gets neither. Local times are also formatted as
 * RFC 3339, caching the broken-down second per thread.
 */
#include "internal/base/json.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/base/bytes.h"

namespace base {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c = b(i);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A lead byte whose sequence would run past the end of s is invalid, and nothing beyond s is
  // read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    uint8_t x = b(i + k);
    if ((x & 0xC0) != 0x80) return 0;
    v = v << 6 | (x & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t start = 0;
  size_t i = 0;
  // flush copies the run of unescaped bytes since start; every escape first flushes up to i, then
  // moves start past what it replaced.
  auto flush = [&](size_t upto) { out->append(s.substr(start, upto - start)); };
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      const char* esc = nullptr;
      char buf[7];
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '<': case '>': case '&':
          break;
        default:
          if (c >= 0x20) {
            i++;
            continue;
          }
      }
      flush(i);
      if (!esc) {
        buf[0] = '\\'; buf[1] = 'u'; buf[2] = '0'; buf[3] = '0';
        buf[4] = kHex[c >> 4]; buf[5] = kHex[c & 15]; buf[6] = 0;
        esc = buf;
      }
      out->append(esc);
      i++;
      start = i;
      continue;
    }
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      flush(i);
      out->append("\\ufffd");
      i++;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out->push_back('"');
}

void AppendJsonFloat(std::string* out, double v) {
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero takes the fixed branch. With no precision, to_chars gives the shortest text that reads
  // back, so 1e-7 prints as 1e-07 and 0.25 as 0.25.
  if (a != 0 && (a < 1e-6 || a >= 1e21))
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out->append(buf, r.ptr);
}

void JsonWriter::Newline() {
  if (indent_ == 0) return;
  out_.push_back('\n');
  out_.append(stack_.size() * size_t(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  // The key already placed the comma and line break, and the value stays on the key's line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    // count++ > 0 puts a comma before every element of the container but the first.
    if (stack_.back().count++ > 0) out_.push_back(',');
    Newline();
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
}

void JsonWriter::EndObject() {
  // An empty container closes right after its opening, as {}; otherwise Newline runs after
  // pop_back, so the closer is indented to the parent's depth.
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had) Newline();
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

void JsonWriter::EndArray() {
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had) Newline();
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view k) {
  BeforeValue();
  AppendJsonString(&out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(&out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Float(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  AppendJsonFloat(&out_, v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Base64(std::span<const uint8_t> b) {
  BeforeValue();
  out_.push_back('"');
  out_ += base::Base64(b);
  out_.push_back('"');
}

namespace {

std::string FormatTime(std::chrono::system_clock::time_point t, bool nano) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Truncating division leaves a negative remainder before the epoch: -1 ns becomes second -1 with
  // frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  // localtime_r takes glibc's time-zone lock, which every other thread
  // formatting a time takes too: convert each second once per thread. A zone
  // set anew by tzset shows from the next second on.
  thread_local time_t lastSecs = std::numeric_limits<time_t>::min();
  thread_local struct tm lastTm;
  if (time_t(secs) != lastSecs) {
    const time_t tt = time_t(secs);
    localtime_r(&tt, &lastTm);
    lastSecs = tt;
  }
  const struct tm& tm = lastTm;
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf, n);
  // Trailing zeros are trimmed, so 500000000 ns prints as .5; a zero fraction adds nothing.
  if (nano && frac) {
    char f[16];
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    s += fs;
  }
  // tm_gmtoff is the zone's offset east of UTC in seconds: 19800 gives +05:30, -18000 gives
  // -05:00, and 0 gives Z.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    s += 'Z';
  } else {
    char z[32];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    s += z;
  }
  return s;
}

}  // namespace

std::string Rfc3339(std::chrono::system_clock::time_point t) { return FormatTime(t, false); }
std::string Rfc3339Nano(std::chrono::system_clock::time_point t) { return FormatTime(t, true); }

}  // namespace base
