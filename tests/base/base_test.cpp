/*
 * Checks the helpers in base: Go-style duration parsing and formatting, JSON string and float
 * encoding, the JSON writer, RFC 3339 timestamps, hex and Base64 codecs with byte views that keep
 * their owner alive, and ReadFull's end-of-input errors. Most checks are table-driven and put the
 * failing input in the assertion message. Only the timestamp test shares process state: it changes
 * the TZ variable and must restore it before it returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/duration.h"
#include "internal/base/io.h"
#include "internal/base/json.h"

using namespace std::chrono_literals;

// A number needs a unit unless it is the bare "0". A fraction may drop either side of the point,
// as in ".5s" or "5.s", but not both. Signs are allowed and units chain, so "1h30m" and "1.5h"
// both give 90 minutes.
TEST(Duration, ParsesGoNotation) {
  struct {
    const char* in;
    base::Duration want;
  } cases[] = {
      {"90s", 90s},     {"1h30m", 90min}, {"300ms", 300ms},     {"1.5h", 90min},
      {"0", 0s},        {"10m", 10min},   {"1.5s", 1500ms},     {"2us", 2us},
      {"-3s", -3s},     {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {".5s", 500ms},   {"5.s", 5s},
  };
  for (auto& c : cases) {
    auto d = base::ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  // Refused inputs: empty text, a unit with no number, a number with no unit, an unknown unit, a
  // unit before its number, a point with no digits, two decimal points, and a count too large to
  // hold.
  for (const char* bad : {"", "s", "10", "1x", "h1", ".s", "1.2.3s", "99999999999999999999s"}) {
    EXPECT_FALSE(base::ParseDuration(bad).has_value()) << bad;
  }
  // The error text quotes both the unknown unit and the whole input.
  EXPECT_EQ(base::ParseDuration("1x").error().Text(), "time: unknown unit \"x\" in duration \"1x\"");
}

TEST(Duration, FormatsGoNotation) {
  struct {
    base::Duration in;
    const char* want;
  } cases[] = {
      {10min, "10m0s"}, {90min, "1h30m0s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {0s, "0s"},
      {1ns, "1ns"},     {1500ns, "1.5\xc2\xb5s"}, {-90s, "-1m30s"}, {25h, "25h0m0s"},
      {1min + 1ms, "1m0.001s"},
  };
  for (auto& c : cases) EXPECT_EQ(base::FormatDuration(c.in), c.want);
}

TEST(Json, EscapesAndFloats) {
  std::string s;
  base::AppendJsonString(&s, "a<b>&\"\\\n\t\x01\xe2\x80\xa8\xff\xc3\xa9中");
  EXPECT_EQ(s, "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\t\\u0001\\u2028\\ufffd\xc3\xa9中\"");
  struct {
    double v;
    const char* want;
  } cases[] = {{0, "0"},           {0.25, "0.25"},      {3, "3"},        {1e-7, "1e-07"},
               {1e21, "1e+21"},    {1e20, "100000000000000000000"},      {-1.5, "-1.5"},
               {0.000001, "0.000001"}, {0.1 + 0.2, "0.30000000000000004"}};
  // Floats use the shortest digits that read back exactly, so 0.1 + 0.2 keeps all 17. Plain
  // notation covers 1e-6 up to just below 1e21. Outside that range the exponent form is used, with
  // a sign and at least two digits.
  for (auto& c : cases) {
    std::string f;
    base::AppendJsonFloat(&f, c.v);
    EXPECT_EQ(f, c.want);
  }
}

// The same calls run at indent 0 and at indent 2. Compact output has no spaces. Indented output
// puts each member on its own line with ": " after the key. An empty object stays "{}" either way.
TEST(Json, WriterCompactAndIndented) {
  for (int indent : {0, 2}) {
    base::JsonWriter w(indent);
    w.BeginObject();
    w.Key("a");
    w.Int(1);
    w.Key("t");
    w.BeginObject();
    w.EndObject();
    w.Key("m");
    w.BeginObject();
    w.Key("200");
    w.Int(2);
    w.EndObject();
    w.EndObject();
    if (indent == 0)
      EXPECT_EQ(w.str(), R"({"a":1,"t":{},"m":{"200":2}})");
    else
      EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"t\": {},\n  \"m\": {\n    \"200\": 2\n  }\n}");
  }
}

// Back and forth across seconds on one thread, so a conversion kept from
// an earlier call must not answer for another second.
TEST(Json, Rfc3339AcrossSecondsAndZones) {
  using namespace std::chrono;
  // Copied at once, because setenv may overwrite the storage that getenv returned.
  const char* oldTz = getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  // Each case pairs an instant with two texts. Rfc3339Nano trims trailing zero digits and drops
  // the point when the fraction is zero; Rfc3339 truncates to the whole second.
  struct Case {
    const char* tz;
    int64_t ns;
    const char* nano;
    const char* secs;
  } cases[] = {
      {"UTC", 1714979289120000000, "2024-05-06T07:08:09.12Z", "2024-05-06T07:08:09Z"},
      {"UTC", 1714979290000000000, "2024-05-06T07:08:10Z", "2024-05-06T07:08:10Z"},
      {"UTC", 1714979289000000001, "2024-05-06T07:08:09.000000001Z", "2024-05-06T07:08:09Z"},
      {"UTC", 1714979349500000000, "2024-05-06T07:09:09.5Z", "2024-05-06T07:09:09Z"},
      {"UTC", -1500000000, "1969-12-31T23:59:58.5Z", "1969-12-31T23:59:58Z"},
      {"UTC", 1714979289120000000, "2024-05-06T07:08:09.12Z", "2024-05-06T07:08:09Z"},
      {"UTC-2", 1714979291250000000, "2024-05-06T09:08:11.25+02:00", "2024-05-06T09:08:11+02:00"},
      {"UTC+3:30", 1714979292000000000, "2024-05-06T03:38:12-03:30", "2024-05-06T03:38:12-03:30"},
  };
  // The first case comes back after both later and earlier instants. POSIX TZ offsets are
  // inverted, so "UTC-2" prints +02:00 and "UTC+3:30" prints -03:30. An instant of -1.5e9 ns
  // floors to the earlier second plus .5 instead of truncating toward zero.
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // tzset makes the C library reread TZ before the next conversion.
    tzset();
    const system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(c.ns))};
    EXPECT_EQ(base::Rfc3339Nano(t), c.nano) << c.ns;
    EXPECT_EQ(base::Rfc3339(t), c.secs) << c.ns;
  }
  // Restores the caller's TZ, or removes it if it was unset, so later tests see the original zone.
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Hex writes lower case. Unhex accepts upper case but refuses any non-hex digit. The Base64 loop
// covers input lengths 0 to 6, so every remainder modulo 3 is tried; padding is checked on "fo".
TEST(Bytes, HexBase64AndViews) {
  const uint8_t raw[] = {0x00, 0xff, 0x10, 'a'};
  EXPECT_EQ(base::Hex(raw), "00ff1061");
  base::ByteVec out;
  ASSERT_TRUE(base::Unhex("00FF1061", &out));
  EXPECT_EQ(out, base::ByteVec(raw, raw + 4));
  EXPECT_FALSE(base::Unhex("0g", &out));
  for (std::string in : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string enc = base::Base64(base::AsBytes(in));
    ASSERT_TRUE(base::Unbase64(enc, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), in);
  }
  EXPECT_EQ(base::Base64(base::AsBytes("fo")), "Zm8=");
  base::Bytes b = base::Bytes::Copy(std::string_view("hello world"));
  base::Bytes sub = b.Slice(6);
  b = base::Bytes();
  EXPECT_EQ(sub.sv(), "world");  // the view keeps its owner alive
}

// ReadFull fails with "EOF" when no byte could be read, and with "unexpected EOF" when some bytes
// but not all arrived. Reading exactly 3 bytes from a 3-byte source succeeds.
TEST(Io, ReadFullReportsEofKinds) {
  const uint8_t data[] = {1, 2, 3};
  uint8_t buf[4];
  base::SpanReader empty(std::span<const uint8_t>{});
  EXPECT_EQ(base::ReadFull(empty, buf).error().Text(), "EOF");
  base::SpanReader shortr(data);
  EXPECT_EQ(base::ReadFull(shortr, buf).error().Text(), "unexpected EOF");
  base::SpanReader ok(data);
  EXPECT_TRUE(base::ReadFull(ok, std::span<uint8_t>(buf, 3)).has_value());
}
