/*
 * Converts between duration text and signed nanosecond counts. ParseDuration reads an optional
 * sign and then a run of number-and-unit terms, summing them with checks against INT64_MAX.
 * FormatDuration picks ns, the micro unit or ms below one second, and an h/m/s form from one
 * second up, using FracString to write fractions.
 */
#include "internal/base/duration.h"

#include <cstdint>

#include <fmt/format.h>

namespace base {

namespace {

// Unit table; "us" also accepts the micro sign forms.
struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},          {"\xc2\xb5s", 1000},        {"\xce\xbcs", 1000},
    {"ms", 1000000},     {"s", 1000000000ull},  {"m", 60000000000ull},     {"h", 3600000000000ull},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto bad = [&] { return Fail(fmt::format("time: invalid duration \"{}\"", orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  constexpr uint64_t kMax = uint64_t(INT64_MAX);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The check runs before multiplying, so v*10+digit never exceeds INT64_MAX.
      if (v > (kMax - uint64_t(s[i] - '0')) / 10) return bad();
      v = v * 10 + uint64_t(s[i] - '0');
      i++;
      pre = true;
    }
    // Fraction: keep digits while they fit, the rest only scale down.
    uint64_t f = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      bool overflow = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        post = true;
        if (!overflow) {
          // Once another digit could overflow f, later fraction digits are read but ignored. scale
          // stops growing at the same point, so the kept digits keep their right weight.
          if (f > (kMax - 9) / 10) {
            overflow = true;
          } else {
            f = f * 10 + uint64_t(s[i] - '0');
            scale *= 10;
          }
        }
        i++;
      }
    }
    if (!pre && !post) return bad();
    s.remove_prefix(i);
    // The unit runs up to the next digit or '.', so "1h30m" splits into the terms "1h" and "30m".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return Fail(fmt::format("time: missing unit in duration \"{}\"", orig));
    std::string_view uname = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& x : kUnits)
      if (x.name == uname) unit = &x;
    if (!unit) return Fail(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", uname, orig));
    if (v > kMax / unit->ns) return bad();
    v *= unit->ns;
    if (f > 0) {
      // The fraction is scaled in floating point. For "1.5h", f=5 and scale=10, which adds
      // 5*(3600e9/10) = 1800e9 ns to the 3600e9 of the whole part.
      v += uint64_t(double(f) * (double(unit->ns) / scale));
      if (v > kMax) return bad();
    }
    total += v;
    if (total > kMax) return bad();
  }
  int64_t r = int64_t(total);
  return Duration(neg ? -r : r);
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped.
std::string FracString(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits are taken from the least significant end, and zeros are dropped until the first
  // non-zero one. So FracString(1500000, 6) gives "1.5".
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The negation is done in unsigned arithmetic, so the most negative count still gets its
  // magnitude.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = FracString(u, 3) + "\xc2\xb5s";
    else out = FracString(u, 6) + "ms";
  } else {
    // From one second up, the output is seconds with up to nine fraction digits, with whole
    // minutes and hours put in front. For example, 5400e9 ns gives "1h30m0s".
    uint64_t secs_ns = u % 60000000000ull;
    uint64_t mins = u / 60000000000ull;
    out = FracString(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
