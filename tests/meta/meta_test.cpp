/*
 * Tests the meta wire formats: the frame envelope, request and response payloads, header blocks,
 * and resume requests and infos. Expected bytes are built by hand with Be, Fill and RawRequest
 * rather than by the encoders, so an encoder and decoder agreeing on a wrong layout still fail.
 * Readers run through a plain SpanReader, a one-byte-per-Read TrickleReader and the in-memory
 * Bytes form, and RecordingWriter captures each Write and can fail one. Decoders are checked at
 * every truncation, on bad lengths and on the order in which head errors are reported.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/io.h"
#include "internal/meta/frame.h"

namespace {

using base::ByteVec;

ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
ByteVec Str(std::string_view s) { return ByteVec(s.begin(), s.end()); }
// Writes the low width bytes of v most significant first: Be(0x0102, 2) is {1, 2}, higher bits are
// dropped, and Be(uint64_t(-1), 8) is eight 0xFF bytes.
ByteVec Be(uint64_t v, int width) {
  ByteVec out(static_cast<size_t>(width));
  for (int i = 0; i < width; i++) out[size_t(i)] = uint8_t(v >> (8 * (width - 1 - i)));
  return out;
}
ByteVec Fill(uint8_t b, size_t n) { return ByteVec(n, b); }
// Every byte of the hash is b, matching the Fill blocks RawRequest writes.
codec::Hash HashOf(uint8_t b) {
  codec::Hash h;
  h.b.fill(b);
  return h;
}

// A request payload laid out field by field, independently of EncodeRequest.
struct RawRequest {
  // Bytes() prefixes method and path with one- and two-byte lengths; these 4 and 12 bytes make the
  // default payload 136 bytes.
  std::string method = "POST";
  std::string path = "/v1/chat?x=1";
  // Fill bytes for BaseHash, ResultHash and IdemKey, distinct so a swapped field shows.
  uint8_t base = 0xB1, result = 0xC2, idem = 0xD3;
  // 3 decodes as meta::EncDcz, named "dcz".
  uint8_t enc = 3;
  // Written verbatim, so a test can claim more or fewer bytes than body holds.
  uint64_t bodyLen = 0;  // as written on the wire
  uint64_t headerLen = 0;
  // Eight distinct bytes, so a reversed or misplaced field shows in ResumeFrom.
  uint64_t resumeFrom = 0x0102030405060708;
  std::string headers, body;
  ByteVec tail;  // the optional flag byte and anything after it

  // Lengths follow the texts unless set explicitly afterwards.
  RawRequest& Sized() {
    // Ties lengths to the texts; tests that set headerLen or bodyLen afterwards, or skip this,
    // write mismatched lengths on purpose.
    bodyLen = body.size();
    headerLen = headers.size();
    return *this;
  }
  // Fixed order: method, path, base, result, encoding, body length, header length, key,
  // resume-from, then headers, body and tail; with empty method and path that is 120 bytes
  // (1+2+32+32+1+8+4+32+8).
  ByteVec Bytes() const {
    return Concat({Be(method.size(), 1), Str(method), Be(path.size(), 2), Str(path), Fill(base, 32),
                   Fill(result, 32), Be(enc, 1), Be(bodyLen, 8), Be(headerLen, 4), Fill(idem, 32),
                   Be(resumeFrom, 8), Str(headers), Str(body), tail});
  }
};

base::Bytes Own(ByteVec v) { return base::Bytes::Own(std::move(v)); }

// Collapses a result to "<ok>" or its error text so one string comparison covers both.
std::string ErrOf(const auto& r) { return r ? std::string("<ok>") : r.error().Text(); }

// Hands out at most one byte per Read, to catch code that expects whole reads.
class TrickleReader : public base::Reader {
 public:
  explicit TrickleReader(std::span<const uint8_t> s) : inner_(s) {}
  base::IoResult Read(std::span<uint8_t> p) override {
    // first(1) of an empty span would be out of range, so empty requests pass as first(0).
    return inner_.Read(p.first(p.empty() ? 0 : 1));
  }

 private:
  base::SpanReader inner_;
};

class RecordingWriter : public base::Writer {
 public:
  // The write at this index records an empty entry and fails, so writes.size() counts attempts
  // including the failed one.
  int failAt = -1;  // index of the write that fails
  std::vector<ByteVec> writes;
  base::IoResult Write(std::span<const uint8_t> p) override {
    if (int(writes.size()) == failAt) {
      writes.emplace_back();
      return {0, base::Error("sink broken")};
    }
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
};

// The exact bytes WrapFrame must produce for an end frame with no payload.
const ByteVec kEndFrame = {0x4B, 0x53, 0x32, 0x36, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00};

// ---------------------------------------------------------------- envelope

TEST(Envelope, WrapFrameOfEndIsTheTenFixedBytes) {
  EXPECT_EQ(meta::WrapFrame(meta::FrameType::kEnd, {}), kEndFrame);
  ByteVec payload = Str("abc");
  EXPECT_EQ(meta::WrapFrame(meta::FrameType::kError, payload),
            Concat({Str("KS26"), {1, 4}, Be(3, 4), payload}));
}

TEST(Envelope, WriteFrameWritesHeadThenPayloadAndReportsTheFirstSinkError) {
  ByteVec payload = Str("hello");
  RecordingWriter ok;
  // Two writes, head then payload, rather than one joined buffer.
  ASSERT_TRUE(meta::WriteFrame(ok, meta::FrameType::kResponse, payload));
  ASSERT_EQ(ok.writes.size(), 2u);
  EXPECT_EQ(ok.writes[0], Concat({Str("KS26"), {1, 2}, Be(5, 4)}));
  EXPECT_EQ(ok.writes[1], payload);

  // Failing at write 0 or 1 must return that error and attempt nothing more, leaving 1 or 2
  // entries.
  for (int failAt : {0, 1}) {
    RecordingWriter w;
    w.failAt = failAt;
    auto s = meta::WriteFrame(w, meta::FrameType::kResponse, payload);
    EXPECT_EQ(ErrOf(s), "sink broken") << failAt;
    EXPECT_EQ(w.writes.size(), size_t(failAt + 1)) << "nothing written after the failure";
  }
}

TEST(Envelope, ReadFrameAtEveryCutOfTheSource) {
  const ByteVec payload = Str("12345");
  const ByteVec frame = meta::WrapFrame(meta::FrameType::kRequest, payload);
  // A cut of 0 or exactly kHeadLen reads as clean EOF, any other short cut as unexpected EOF, and
  // the whole frame succeeds.
  for (size_t cut = 0; cut <= frame.size(); cut++) {
    std::span<const uint8_t> src(frame.data(), cut);
    std::string want = "<ok>";
    if (cut == 0 || cut == meta::kHeadLen)
      want = "EOF";  // nothing of the head / of the payload
    else if (cut < frame.size())
      want = "unexpected EOF";

    base::SpanReader whole(src);
    TrickleReader trickle(src);
    auto fromBytes = meta::ReadFrame(base::Bytes::Copy(src));
    // The same result is required from whole and one-byte sources, so partial reads must be looped
    // over.
    for (auto* r : {static_cast<base::Reader*>(&whole), static_cast<base::Reader*>(&trickle)}) {
      auto f = meta::ReadFrame(*r);
      EXPECT_EQ(ErrOf(f), want) << "cut " << cut;
    }
    EXPECT_EQ(ErrOf(fromBytes), want) << "cut " << cut;
    if (!fromBytes) {
      // The in-memory form must also carry the matching error kind, not only the text.
      base::ErrKind kind = want == "EOF" ? base::ErrKind::kEof : base::ErrKind::kUnexpectedEof;
      EXPECT_EQ(fromBytes.error().Kind(), kind) << "cut " << cut;
    }
  }
}

// The reader grows its buffer as bytes arrive (64 KiB, then doubling), so
// cuts at and beside those steps must read as a cut, and a whole frame whole.
TEST(Envelope, ReadFrameOfALargePayloadAtCutsAroundItsGrowthSteps) {
  ByteVec payload(300000);
  // Bytes vary with position so a misplaced or repeated chunk changes the comparison.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 7 + i / 251);
  const ByteVec frame = meta::WrapFrame(meta::FrameType::kResponse, payload);
  for (size_t at : {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{131072},
                    size_t{262144}, payload.size()}) {
    std::span<const uint8_t> src(frame.data(), meta::kHeadLen + at);
    base::SpanReader r(src);
    auto f = meta::ReadFrame(r);
    if (at == payload.size()) {
      ASSERT_TRUE(f) << ErrOf(f);
      EXPECT_TRUE(std::ranges::equal(f->payload.span(), payload));
    } else {
      EXPECT_EQ(ErrOf(f), "unexpected EOF") << "cut " << at;
    }
  }
}

TEST(Envelope, FrameTypesKeepTheirWireBytes) {
  const std::pair<meta::FrameType, uint8_t> cases[] = {
      {meta::FrameType::kRequest, 1}, {meta::FrameType::kResponse, 2},
      {meta::FrameType::kResend, 3},  {meta::FrameType::kError, 4},
      {meta::FrameType::kResume, 7},  {meta::FrameType::kResumeInfo, 8},
      {meta::FrameType::kEnd, 9},
  };
  for (auto [t, wire] : cases) {
    // Byte 5 of the head carries the type, in both WrapFrame and FrameHead.
    EXPECT_EQ(meta::WrapFrame(t, {})[5], wire);
    EXPECT_EQ(meta::FrameHead(t, 0)[5], wire);
  }
  // A byte no type names still reads back as it was sent.
  auto f = meta::ReadFrame(Own(meta::WrapFrame(meta::FrameType(200), Str("x"))));
  ASSERT_TRUE(f) << ErrOf(f);
  EXPECT_EQ(uint8_t(f->type), 200);
}

TEST(Envelope, ReadFrameReturnsTypeAndPayloadAndLeavesTheRestUnread) {
  ByteVec stream = Concat({meta::WrapFrame(meta::FrameType(7), Str("abc")),
                           meta::WrapFrame(meta::FrameType(9), {}), Str("zz")});
  base::SpanReader r(stream);
  auto a = meta::ReadFrame(r);
  ASSERT_TRUE(a) << ErrOf(a);
  EXPECT_EQ(a->type, meta::FrameType::kResume);
  EXPECT_EQ(a->payload.str(), "abc");
  auto b = meta::ReadFrame(r);
  ASSERT_TRUE(b) << ErrOf(b);
  EXPECT_EQ(b->type, meta::FrameType::kEnd);
  EXPECT_TRUE(b->payload.empty());
  // Two bytes left shows each ReadFrame consumed exactly its own frame.
  EXPECT_EQ(r.Remaining(), 2u);

  // The in-memory form views the message instead of copying it.
  base::Bytes msg = Own(stream);
  auto v = meta::ReadFrame(msg);
  ASSERT_TRUE(v);
  // The payload points into msg just past the head.
  EXPECT_EQ(v->payload.data(), msg.data() + meta::kHeadLen);
  EXPECT_EQ(v->payload.size(), 3u);
}

TEST(Envelope, ReadFrameHeadErrorsInCheckOrder) {
  struct Case {
    const char* name;
    ByteVec head;
    std::string want;
  } cases[] = {
      {"bad magic", Concat({Str("KS27"), {1, 1}, Be(0, 4)}), "meta: bad magic"},
      {"magic before version", Concat({Str("ks26"), {2, 1}, Be(0, 4)}), "meta: bad magic"},
      {"version 0", Concat({Str("KS26"), {0, 1}, Be(0, 4)}), "meta: unsupported version 0"},
      {"version before size", Concat({Str("KS26"), {2, 1}, Be(0x10000001, 4)}),
       "meta: unsupported version 2"},
      {"version 255", Concat({Str("KS26"), {255, 1}, Be(0, 4)}), "meta: unsupported version 255"},
      {"one over the limit", Concat({Str("KS26"), {1, 1}, Be(0x10000001, 4)}),
       "meta: frame too large: 268435457"},
      {"largest length", Concat({Str("KS26"), {1, 1}, Be(0xFFFFFFFF, 4)}),
       "meta: frame too large: 4294967295"},
      // Passes the length check; then the absent payload is reported.
      {"at the limit", Concat({Str("KS26"), {1, 1}, Be(0x10000000, 4)}), "EOF"},
  };
  // Magic is checked before version and version before length; a length exactly at 0x10000000
  // passes and then fails on the missing payload with EOF.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrOf(meta::ReadFrame(base::Bytes::Copy(c.head))), c.want) << c.name;
    if (c.want != "EOF") {  // the reader form would allocate 256 MiB first
      base::SpanReader r(c.head);
      EXPECT_EQ(ErrOf(meta::ReadFrame(r)), c.want) << c.name;
    }
  }
}

TEST(Envelope, EncodingNames) {
  struct {
    uint8_t v;
    const char* want;
  } cases[] = {{0, "identity"}, {1, "gzip"},   {2, "zstd"},      {3, "dcz"},
               {4, "enc(4)"},   {7, "enc(7)"}, {255, "enc(255)"}};
  // Known values have names; any other byte prints as enc(N).
  for (const auto& c : cases) EXPECT_EQ(meta::Encoding(c.v).String(), c.want);
}

// ----------------------------------------------------------------- request

TEST(Request, DecodesEveryFieldAndViewsHeadersAndBody) {
  RawRequest raw;
  raw.headers = "A:1\n";
  raw.body = "the body";
  // Flag byte 1, then two bytes the decoder must ignore.
  raw.tail = {1, 0xEE, 0xEE};  // flag, then ignored bytes
  base::Bytes payload = Own(raw.Sized().Bytes());

  auto r = meta::DecodeRequest(payload);
  ASSERT_TRUE(r) << ErrOf(r);
  const meta::RequestHead& h = r->head;
  EXPECT_EQ(h.Method, "POST");
  EXPECT_EQ(h.Path, "/v1/chat?x=1");
  EXPECT_EQ(h.BaseHash, HashOf(0xB1));
  EXPECT_EQ(h.ResultHash, HashOf(0xC2));
  EXPECT_EQ(h.Encoding, meta::EncDcz);
  EXPECT_EQ(h.BodyLen, 8);
  EXPECT_EQ(h.HeaderLen, 4);
  EXPECT_EQ(h.IdemKey, HashOf(0xD3));
  EXPECT_EQ(h.ResumeFrom, 0x0102030405060708);
  EXPECT_TRUE(h.AcceptDownZstd);
  EXPECT_EQ(r->headers.str(), "A:1\n");
  EXPECT_EQ(r->body.str(), "the body");
  // 120 fixed bytes plus 4 of method and 12 of path: headers start at 136 and the body 4 bytes
  // later, both views into payload.
  const size_t fixed = 120 + 4 + 12;
  EXPECT_EQ(r->headers.data(), payload.data() + fixed);
  EXPECT_EQ(r->body.data(), payload.data() + fixed + 4);
}

TEST(Request, ViewsOutliveTheCallersHandle) {
  RawRequest raw;
  raw.body = std::string(1000, 'b');
  // The payload is a temporary, so the body view itself must keep the bytes alive.
  auto r = meta::DecodeRequest(Own(raw.Sized().Bytes()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.str(), raw.body);  // the payload handle is gone; the view keeps it
}

TEST(Request, MinimalPayloadAndTheFlagByte) {
  RawRequest raw;
  raw.method = raw.path = "";
  raw.Sized();
  ASSERT_EQ(raw.Bytes().size(), 120u);
  struct {
    ByteVec tail;
    bool want;
  } cases[] = {{{}, false}, {{1}, true}, {{2}, false}, {{0}, false}, {{1, 2, 3}, true}};
  // Only a tail starting with 1 sets AcceptDownZstd; no tail, 0 or 2 leave it false, and bytes
  // after the flag are ignored.
  for (const auto& c : cases) {
    raw.tail = c.tail;
    auto r = meta::DecodeRequest(Own(raw.Bytes()));
    ASSERT_TRUE(r) << ErrOf(r);
    EXPECT_EQ(r->head.AcceptDownZstd, c.want) << c.tail.size();
    EXPECT_EQ(r->head.Method, "");
    EXPECT_EQ(r->head.Path, "");
    EXPECT_TRUE(r->headers.empty());
    EXPECT_TRUE(r->body.empty());
  }
}

TEST(Request, EveryCutOfTheFixedPartIsTruncated) {
  RawRequest raw;  // M = 4, P = 12
  ByteVec full = raw.Sized().Bytes();
  ASSERT_EQ(full.size(), 136u);
  // Headers and body are empty, so every prefix under 136 bytes ends inside the fixed part.
  for (size_t cut = 0; cut < full.size(); cut++) {
    auto r = meta::DecodeRequest(Own(ByteVec(full.begin(), full.begin() + long(cut))));
    EXPECT_EQ(ErrOf(r), "meta: truncated request frame") << "cut " << cut;
  }
  EXPECT_TRUE(meta::DecodeRequest(Own(full)));
}

TEST(Request, BadLengths) {
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  struct Case {
    const char* name;
    uint64_t headerLen, bodyLen;
    bool ok;
  } cases[] = {
      // 10 bytes follow the fixed part.
      {"exact fit", 4, 6, true},
      {"body one too many", 4, 7, false},
      {"headers one too many", 11, 0, false},
      {"all headers", 10, 0, true},
      {"negative body", 0, uint64_t(-1), false},
      {"most negative body", 0, uint64_t(1) << 63, false},
      {"body near int64 max", 0, kMax, false},
      {"sum wraps to small", 4, kMax - 1, false},
      {"header top bit", 0x80000000, 0, false},
      {"header all ones", 0xFFFFFFFF, 1, false},
  };
  // Ten bytes follow the fixed part; lengths past them, huge ones near int64 range, and pairs
  // whose sum wraps to a small number must all give the same error.
  for (const auto& c : cases) {
    RawRequest raw;
    raw.headers = "hhhh";
    raw.body = "bbbbbb";
    raw.headerLen = c.headerLen;
    raw.bodyLen = c.bodyLen;
    auto r = meta::DecodeRequest(Own(raw.Bytes()));
    EXPECT_EQ(ErrOf(r), c.ok ? "<ok>" : "meta: bad lengths in request frame") << c.name;
  }
}

TEST(Request, EncodeRequestMatchesTheLayoutAndRoundTrips) {
  RawRequest raw;
  raw.headers = "X-A:b\n";
  raw.body = std::string("\0\1\2body", 7);
  raw.tail = {1};
  meta::RequestHead h;
  h.Method = raw.method;
  h.Path = raw.path;
  h.BaseHash = HashOf(raw.base);
  h.ResultHash = HashOf(raw.result);
  h.IdemKey = HashOf(raw.idem);
  h.Encoding = raw.enc;
  h.ResumeFrom = int64_t(raw.resumeFrom);
  h.AcceptDownZstd = true;
  // The body length comes from the body span, so 999 never reaches the bytes.
  h.BodyLen = 999;  // ignored: taken from the spans
  EXPECT_EQ(meta::EncodeRequest(h, base::AsBytes(raw.headers), base::AsBytes(raw.body)),
            raw.Sized().Bytes());

  // A cleared flag must decode back as false.
  h.AcceptDownZstd = false;
  auto r = meta::DecodeRequest(
      Own(meta::EncodeRequest(h, base::AsBytes(raw.headers), base::AsBytes(raw.body))));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->head.AcceptDownZstd);
  EXPECT_EQ(r->head.BodyLen, 7);
  EXPECT_EQ(r->body.str(), raw.body);
}

// ----------------------------------------------------------------- headers

TEST(Headers, DecodeKeepsBytesAsWritten) {
  // A line without a colon is skipped, the name ends at the first colon, values are not trimmed,
  // repeats collect in order, and the final unterminated "Y:5" is dropped.
  auto h = meta::DecodeHeaders(base::AsBytes("A:1\nA:2\nB: x\nnocolon\nZ:d:e\nY:5"));
  http::Headers want = {{"A", {"1", "2"}}, {"B", {" x"}}, {"Z", {"d:e"}}};
  EXPECT_EQ(h, want);

  struct {
    const char* block;
    http::Headers want;
  } cases[] = {
      {"", {}},
      {":v\n", {{"", {"v"}}}},
      {"k:\n", {{"k", {""}}}},
      {"k:v\r\n", {{"k", {"v\r"}}}},
      {"Key:V\nkey:w\n", {{"Key", {"V"}}, {"key", {"w"}}}},
      {"\n\n", {}},
      {"a:1\nb", {{"a", {"1"}}}},
  };
  // An empty name or value is kept, a trailing \r stays in the value, names keep their case, and
  // blank lines add nothing.
  for (const auto& c : cases)
    EXPECT_EQ(meta::DecodeHeaders(base::AsBytes(c.block)), c.want) << c.block;
}

TEST(Headers, EncodeWritesFirstValueOfEachNamedHeader) {
  http::Headers h = {{"Content-Type", {"text/plain", "dropped"}}, {"Empty", {}}, {"X", {""}}};
  // Only the first value of each name is written; a name with no values is skipped, an empty
  // string value is not.
  EXPECT_EQ(base::AsText(meta::EncodeHeaders(h)), "Content-Type:text/plain\nX:\n");
  EXPECT_TRUE(meta::EncodeHeaders({}).empty());
  EXPECT_TRUE(meta::EncodeHeaders({{"A", {}}}).empty());
}

// ---------------------------------------------------------------- response

TEST(Response, EncodeLayoutForHeadAndDataRecords) {
  ByteVec headers = Str("A:1\n");
  ByteVec head = meta::EncodeResponse({200, meta::EncZstd, -1}, headers, {});
  // Status 4 bytes, encoding 1, body length 8 with -1 as all 0xFF, header length 4, then headers
  // and data: 17 fixed bytes.
  EXPECT_EQ(head, Concat({Be(200, 4), {2}, Fill(0xFF, 8), Be(4, 4), headers}));

  ByteVec data = Str("xyz");
  EXPECT_EQ(meta::EncodeResponse({0, meta::EncIdentity, 3}, {}, data),
            Concat({Be(0, 4), {0}, Be(3, 8), Be(0, 4), data}));

  // Only the low 32 bits of the status travel.
  ByteVec wide = meta::EncodeResponse({(int64_t(1) << 32) | 204, 0, -1}, {}, {});
  // 2^32 + 204 keeps only 204.
  EXPECT_EQ(ByteVec(wide.begin(), wide.begin() + 4), Be(204, 4));
}

TEST(Response, DecodeInvertsEncode) {
  ByteVec headers = Str("Content-Type:text/event-stream\n");
  ByteVec data = Str("data: 1\n\n");
  base::Bytes payload = Own(meta::EncodeResponse({503, meta::EncZstd, 9}, headers, data));
  auto r = meta::DecodeResponse(payload);
  ASSERT_TRUE(r) << ErrOf(r);
  EXPECT_EQ(r->head.Status, 503);
  EXPECT_EQ(r->head.Encoding, meta::EncZstd);
  EXPECT_EQ(r->head.BodyLen, 9);
  EXPECT_EQ(r->headers.span().size(), headers.size());
  EXPECT_EQ(r->headers.str(), base::AsText(headers));
  EXPECT_EQ(r->data.str(), base::AsText(data));

  ByteVec full(payload.span().begin(), payload.span().end());
  // Every cut inside the 17 fixed bytes or the header block must fail.
  for (size_t cut = 0; cut < 17 + headers.size(); cut++) {
    auto bad = meta::DecodeResponse(Own(ByteVec(full.begin(), full.begin() + long(cut))));
    EXPECT_FALSE(bad) << "cut " << cut;
  }
}

// ------------------------------------------------------------------ resume

TEST(Resume, DecodeResumeReqLengths) {
  ByteVec key = Fill(0xAA, 32);
  struct Case {
    const char* name;
    ByteVec payload;
    std::string want;
  } cases[] = {
      {"exactly 42, L=0", Concat({key, Be(5, 8), Be(0, 2)}), "<ok>"},
      {"41 bytes", Concat({key, Be(5, 8), Be(0, 1)}), "meta: short resume req"},
      {"empty", {}, "meta: short resume req"},
      {"L=1 on 42 bytes", Concat({key, Be(5, 8), Be(1, 2)}), "meta: bad resume req length"},
      {"L past the end", Concat({key, Be(5, 8), Be(4, 2), Str("abc")}),
       "meta: bad resume req length"},
  };
  // A 32-byte key, 8-byte From, 2-byte id length L, L id bytes and an optional flag: 42 bytes with
  // L = 0 is the smallest valid payload, and L = 1 there runs past the end.
  for (const auto& c : cases) {
    auto r = meta::DecodeResumeReq(c.payload);
    EXPECT_EQ(ErrOf(r), c.want) << c.name;
    if (r) {
      EXPECT_EQ(r->EventID, "");
      EXPECT_FALSE(r->AcceptDownZstd);
      EXPECT_EQ(r->From, 5);
    }
  }
}

TEST(Resume, ResumeReqFieldsFlagAndRoundTrip) {
  ByteVec key = Fill(0x11, 32);
  struct {
    ByteVec tail;
    bool want;
  } cases[] = {{{}, false}, {{1}, true}, {{2}, false}, {{1, 9}, true}};
  for (const auto& c : cases) {
    // uint64_t(-7) in eight bytes must come back as From -7.
    auto r =
        meta::DecodeResumeReq(Concat({key, Be(uint64_t(-7), 8), Be(3, 2), Str("e-9"), c.tail}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IdemKey, HashOf(0x11));
    EXPECT_EQ(r->From, -7);
    EXPECT_EQ(r->EventID, "e-9");
    EXPECT_EQ(r->AcceptDownZstd, c.want);
  }

  meta::ResumeReq in{HashOf(0x42), 123456789, "evt:7", true};
  ByteVec enc = meta::EncodeResumeReq(in);
  // With AcceptDownZstd set the encoding ends in flag byte 1.
  EXPECT_EQ(enc, Concat({Fill(0x42, 32), Be(123456789, 8), Be(5, 2), Str("evt:7"), {1}}));
  auto out = meta::DecodeResumeReq(enc);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->IdemKey, in.IdemKey);
  EXPECT_EQ(out->From, in.From);
  EXPECT_EQ(out->EventID, in.EventID);
  EXPECT_TRUE(out->AcceptDownZstd);
}

TEST(Resume, EncodeResumeInfoLayout) {
  meta::ResumeInfo info{200, 4096, true, base::Bytes::Copy(std::string_view("A:1\n")), "boom"};
  // Status 4, Written 8, Complete 1, header length 4 and headers, error length 2 and error; all
  // empty gives 19 bytes.
  EXPECT_EQ(meta::EncodeResumeInfo(info),
            Concat({Be(200, 4), Be(4096, 8), {1}, Be(4, 4), Str("A:1\n"), Be(4, 2), Str("boom")}));

  meta::ResumeInfo empty;
  EXPECT_EQ(meta::EncodeResumeInfo(empty), Concat({Be(0, 4), Be(0, 8), {0}, Be(0, 4), Be(0, 2)}));
}

TEST(Resume, EncodeResumeInfoCapsTheErrorText) {
  meta::ResumeInfo info;
  info.Error = std::string(70000, 'e');
  // Index 65534 is the last byte kept under the 65535-byte cap, so the encoding ends in 'L', with
  // its length at offset 17 after the empty header block.
  info.Error[65534] = 'L';
  info.Error[65535] = 'X';  // first byte past the cap
  ByteVec b = meta::EncodeResumeInfo(info);
  ASSERT_EQ(b.size(), 19u + 65535u);
  EXPECT_EQ(base::GetU16(b.data() + 17), 65535);
  EXPECT_EQ(b.back(), 'L');
}

TEST(Resume, DecodeResumeInfoInvertsEncodeAndRejectsEveryCut) {
  meta::ResumeInfo in{404, -1, false, base::Bytes::Copy(std::string_view("K:v\n")), "gone"};
  ByteVec enc = meta::EncodeResumeInfo(in);
  auto out = meta::DecodeResumeInfo(Own(enc));
  ASSERT_TRUE(out) << ErrOf(out);
  EXPECT_EQ(out->Status, 404);
  // Written -1 survives the round trip.
  EXPECT_EQ(out->Written, -1);
  EXPECT_FALSE(out->Complete);
  EXPECT_EQ(out->Headers.str(), "K:v\n");
  EXPECT_EQ(out->Error, "gone");
  // Every proper prefix, the empty one included, must fail.
  for (size_t cut = 0; cut < enc.size(); cut++)
    EXPECT_FALSE(meta::DecodeResumeInfo(Own(ByteVec(enc.begin(), enc.begin() + long(cut)))))
        << "cut " << cut;
}

}  // namespace
