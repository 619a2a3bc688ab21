/*
 * Tests the codec layer directly against libzstd and the BLAKE3 library. Sum is checked against
 * block-by-block hashing, and the dcz format against its 40-byte header of magic plus base hash.
 * The dcz decoder must apply a base only to frames that name kDczDictID. LibzstdFrame makes real
 * frames, WithDictId patches a Dictionary_ID into them, and Skippable and RawFrame write frames by
 * hand. Chat and Noise give text-like and patternless bytes from a seed, so any failure repeats
 * exactly, and Decompress's limits and zstd error texts are matched verbatim.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include <blake3.h>
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/codec/dcz.h"

namespace {

using base::ByteVec;

ByteVec Str(std::string_view s) { return ByteVec(s.begin(), s.end()); }
ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Turns a result into "<ok>" or its error text, so success and failure compare in one EXPECT_EQ.
std::string ErrOf(const auto& r) { return r ? std::string("<ok>") : r.error().Text(); }

// Text-like bytes: random lower-case words, so matches are rare unless
// content repeats (as a body repeats its base).
ByteVec Chat(size_t n, uint32_t seed) {
  std::string s;
  // The seed sets the starting state. next() returns the high bits of a linear congruential step,
  // which vary more than the low ones.
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x = x * 1103515245 + 12345;
    return x >> 16;
  };
  while (s.size() < n) {
    // Each word has 2 to 9 letters and is followed by a newline about one time in twelve,
    // otherwise a space. The text is then cut to exactly n bytes.
    for (uint32_t len = 2 + next() % 8; len > 0; len--) s.push_back(char('a' + next() % 26));
    s.push_back(next() % 12 == 0 ? '\n' : ' ');
  }
  s.resize(n);
  return Str(s);
}
ByteVec Noise(size_t n, uint32_t seed) {
  ByteVec b(n);
  // Xorshift steps over a 64-bit state, keeping only the low byte of each state.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = uint8_t(x);
  }
  return b;
}

// Deleters that let unique_ptr free the libzstd contexts even when a failed ASSERT returns early.
struct CCtxFree {
  void operator()(ZSTD_CCtx* p) const { ZSTD_freeCCtx(p); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* p) const { ZSTD_freeDCtx(p); }
};

// One frame from libzstd itself, with base (if any) as a raw-content prefix.
// libzstd writes no Dictionary_ID for raw content.
ByteVec LibzstdFrame(const ByteVec& body, const ByteVec& base, bool contentSize) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
  // Content checksums are always on. With the content size left out, the frame cannot be
  // single-segment, so libzstd writes a Window_Descriptor; the windowed cases rely on this.
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
  // The base is a raw-content prefix for this one compression only, so body bytes that repeat it
  // compress to back-references.
  if (!base.empty()) ZSTD_CCtx_refPrefix(c.get(), base.data(), base.size());
  ByteVec out(ZSTD_compressBound(body.size()));
  size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), body.data(), body.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(n);
  return out;
}

// Gives an ID-less frame a Dictionary_ID field of width bytes holding id.
ByteVec WithDictId(ByteVec frame, int width, uint32_t id) {
  // Byte 4 is the Frame_Header_Descriptor. Its low two bits are the Dictionary_ID flag, which must
  // be 0 here so that no ID field exists yet.
  const uint8_t fhd = frame[4];
  EXPECT_EQ(fhd & 3, 0);
  const size_t at = (fhd & 0x20) ? 5 : 6;  // after the Window_Descriptor, if any
  ByteVec field;
  for (int i = 0; i < width; i++) field.push_back(uint8_t(id >> (8 * i)));
  frame.insert(frame.begin() + long(at), field.begin(), field.end());
  // Sets the flag for the inserted width: 1 for one byte, 2 for two bytes, 3 for four bytes.
  frame[4] = uint8_t(fhd | (width == 1 ? 1 : width == 2 ? 2 : 3));
  return frame;
}

ByteVec DczHeader(const codec::Hash& h) {
  // 8 magic bytes followed by the 32-byte hash, 40 bytes in all; the zstd stream starts at that
  // offset.
  return Concat({ByteVec(codec::kDczMagic, codec::kDczMagic + 8), ByteVec(h.b.begin(), h.b.end())});
}

ByteVec Skippable(uint8_t nibble, const ByteVec& data) {
  // A skippable frame is a magic whose low nibble may be 0 to F, then a 4-byte little-endian
  // length, then that many bytes a decoder must pass over.
  ByteVec f = {uint8_t(0x50 | nibble), 0x2A, 0x4D, 0x18};
  for (int i = 0; i < 4; i++) f.push_back(uint8_t(data.size() >> (8 * i)));
  return Concat({f, data});
}

// ------------------------------------------------------------------- hash

TEST(Hash, SumIsBlake3_256) {
  // Sum must equal the BLAKE3-256 output, in hex, for empty input, one zero byte and "abc".
  struct {
    ByteVec in;
    const char* want;
  } cases[] = {
      {{}, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {{0}, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {Str("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::Sum(c.in).String(), c.want);
}

TEST(Hash, SumAgreesWithBlockByBlockHashingAcrossSizes) {
  // Large inputs go through the SIMD many-chunk paths, byte-wise updates do not.
  for (size_t n : {size_t(63), size_t(64), size_t(1023), size_t(1024), size_t(1025), size_t(4096),
                   size_t(16385), size_t(65536 + 3), size_t(1 << 20)}) {
    ByteVec in = Noise(n, uint32_t(n));
    blake3_hasher h;
    blake3_hasher_init(&h);
    // Feeding 7 bytes at a time crosses block and chunk boundaries at odd offsets. The streaming
    // hasher's result is the reference for Sum's one-shot result.
    for (size_t i = 0; i < n; i += 7)
      blake3_hasher_update(&h, in.data() + i, std::min<size_t>(7, n - i));
    codec::Hash want;
    blake3_hasher_finalize(&h, want.data(), 32);
    EXPECT_EQ(codec::Sum(in), want) << n;
  }
}

TEST(Hash, StringAndIsZero) {
  // String writes lower-case hex with b[0] first. So b[31] = 1 changes only the last digit, and
  // b[0] = 0xAB changes the first two.
  codec::Hash zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), std::string(64, '0'));
  codec::Hash h;
  h.b[31] = 1;
  EXPECT_FALSE(h.IsZero());
  EXPECT_EQ(h.String(), std::string(63, '0') + "1");
  h.b[0] = 0xAB;
  EXPECT_EQ(h.String().substr(0, 2), "ab");
  std::string s = codec::Sum(Str("x")).String();
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ------------------------------------------------------------- dcz header

TEST(DczHeader, ChecksComeFirstWithTheirOwnTexts) {
  // The header checks run in a fixed order: length (under 40 bytes), then magic, then whether a
  // base was given, then whether its hash matches. Cases that break two checks at once show which
  // check wins.
  const ByteVec base = Chat(1000, 1);
  const codec::Hash want = codec::Sum(base);
  ByteVec good = DczHeader(want);
  ByteVec badMagic = good;
  badMagic[4] = 0x21;  // frame size 33
  ByteVec short39(good.begin(), good.end() - 1);
  ByteVec short39BadMagic(badMagic.begin(), badMagic.end() - 1);
  ByteVec otherBase = base;
  otherBase[500] ^= 1;

  struct Case {
    const char* name;
    ByteVec payload;
    ByteVec base;
    std::string peek, decode;
  } cases[] = {
      {"39 bytes", short39, base, "codec: short payload", "codec: payload shorter than dcz header"},
      {"39 bytes, bad prefix not looked at", short39BadMagic, base, "codec: short payload",
       "codec: payload shorter than dcz header"},
      {"empty", {}, base, "codec: short payload", "codec: payload shorter than dcz header"},
      {"bad prefix before missing base",
       badMagic,
       {},
       "codec: bad dcz magic",
       "codec: bad dcz magic"},
      {"missing base", good, {}, "<ok>", "codec: no dictionary available for dcz payload"},
      {"missing base although the stream needs none",
       Concat({good, LibzstdFrame(Str("plain"), {}, true)}),
       {},
       "<ok>",
       "codec: no dictionary available for dcz payload"},
      {"other base", good, otherBase, "<ok>",
       "codec: dictionary mismatch: have " + codec::Sum(otherBase).String() + " want " +
           want.String()},
      {"header only", good, base, "<ok>", "<ok>"},
  };
  for (const auto& c : cases) {
    // PeekDczHash reads only the header, so it succeeds whenever length and magic pass, even with
    // no base.
    auto peek = codec::PeekDczHash(c.payload);
    EXPECT_EQ(ErrOf(peek), c.peek) << c.name;
    if (peek) {
      EXPECT_EQ(*peek, want) << c.name;
    }
    // DecodeDcz insists on a base once a dcz header is present, even if the following frame names
    // no dictionary. On a mismatch it reports both hashes.
    auto dec = codec::DecodeDcz(c.payload, c.base);
    EXPECT_EQ(ErrOf(dec), c.decode) << c.name;
    if (dec) {
      // A payload that is only the header decodes to empty output.
      EXPECT_TRUE(dec->empty()) << c.name;
    }
  }
}

// ------------------------------------------------------- dictionary frames

// What the decoder works around: libzstd refuses a frame naming an ID that
// a raw-content dictionary (ID 0) does not have, and takes it once zeroed.
TEST(DczFrames, LibzstdRefusesTheIdUntilItIsZeroed) {
  // Base and body use the same seed, so the body is the base plus three bytes and compresses
  // almost entirely to references into the base.
  const ByteVec base = Chat(50000, 1);
  ByteVec body = Chat(50000, 1);
  body.insert(body.end(), {'n', 'e', 'w'});
  const ByteVec frame = WithDictId(LibzstdFrame(body, base, true), 4, codec::kDczDictID);

  std::unique_ptr<ZSTD_DCtx, DCtxFree> d(ZSTD_createDCtx());
  // Loads the base by reference as raw content, a dictionary kind whose ID is 0.
  ASSERT_EQ(ZSTD_DCtx_loadDictionary_advanced(d.get(), base.data(), base.size(), ZSTD_dlm_byRef,
                                              ZSTD_dct_rawContent),
            0u);
  ByteVec out(body.size());
  size_t n = ZSTD_decompressDCtx(d.get(), out.data(), out.size(), frame.data(), frame.size());
  ASSERT_TRUE(ZSTD_isError(n));
  EXPECT_EQ(ZSTD_getErrorCode(n), ZSTD_error_dictionary_wrong);

  ByteVec zeroed = frame;
  std::memset(zeroed.data() + 5, 0, 4);  // single segment: the ID follows the descriptor
  ASSERT_TRUE(zeroed[4] & 0x20);
  n = ZSTD_decompressDCtx(d.get(), out.data(), out.size(), zeroed.data(), zeroed.size());
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  EXPECT_EQ(out, body);
}

TEST(DczFrames, OnlyTheDczIdAppliesTheBase) {
  // The base is 1 MiB; the body repeats it and adds 2048 new bytes. A frame compressed against the
  // base must therefore come out far below 10000 bytes.
  const ByteVec base = Chat(1 << 20, 7);
  ByteVec body = base;
  ByteVec fresh = Chat(2048, 99);
  body.insert(body.end(), fresh.begin(), fresh.end());
  const ByteVec hdr = DczHeader(codec::Sum(base));

  for (bool contentSize : {true, false}) {  // with and without a Window_Descriptor
    const ByteVec bare = LibzstdFrame(body, base, contentSize);
    ASSERT_LT(bare.size(), 10000u) << "compressed against the base";
    SCOPED_TRACE(contentSize ? "single segment" : "windowed");

    auto ok = codec::DecodeDcz(Concat({hdr, WithDictId(bare, 4, codec::kDczDictID)}), base);
    ASSERT_TRUE(ok) << ErrOf(ok);
    EXPECT_EQ(*ok, body);

    // No ID, or an ID field holding 0: decoded without the base.
    for (const ByteVec& frame : {bare, WithDictId(bare, 1, 0), WithDictId(bare, 4, 0)}) {
      auto r = codec::DecodeDcz(Concat({hdr, frame}), base);
      // Passes if decoding fails or yields anything other than the body. Getting the body back
      // would mean the base was applied without being named.
      EXPECT_TRUE(!r || *r != body) << "decoded against the base without naming it";
    }

    struct {
      int width;
      uint32_t id;
    } others[] = {{1, 7}, {2, 0x3236}, {4, codec::kDczDictID + 1}, {4, 0x36325348}};
    // Non-zero IDs other than kDczDictID, in each width, must fail with a codec error that
    // mentions the dictionary.
    for (const auto& o : others) {
      auto r = codec::DecodeDcz(Concat({hdr, WithDictId(bare, o.width, o.id)}), base);
      ASSERT_FALSE(r) << o.id;
      EXPECT_EQ(r.error().Text().rfind("codec: ", 0), 0u) << r.error().Text();
      EXPECT_NE(r.error().Text().find("dictionary"), std::string::npos) << r.error().Text();
    }
  }
}

TEST(DczFrames, FramesWithAndWithoutTheBaseAndSkippableFramesJoin) {
  const ByteVec base = Chat(20000, 3);
  const ByteVec a = Chat(30000, 3), b = Str("standalone frame"), c = Chat(100, 5);
  // Skippable frames come before and between the others. There is a windowed frame and a
  // single-segment frame against the base, with a plain frame between them, and the output must be
  // the three contents joined in order.
  ByteVec stream = Concat({Skippable(0, Str("meta")),
                           WithDictId(LibzstdFrame(a, base, false), 4, codec::kDczDictID),
                           LibzstdFrame(b, {}, true), Skippable(0xF, {}),
                           WithDictId(LibzstdFrame(c, base, true), 4, codec::kDczDictID)});
  auto r = codec::Decompress(stream, base);
  ASSERT_TRUE(r) << ErrOf(r);
  EXPECT_EQ(*r, Concat({a, b, c}));

  // Without a base, the frames naming kDczDictID cannot be decoded, so the whole stream fails with
  // a codec error.
  auto noBase = codec::Decompress(stream);
  ASSERT_FALSE(noBase);
  EXPECT_EQ(noBase.error().Text().rfind("codec: ", 0), 0u);
}

TEST(DczFrames, EncodeDczNamesTheIdAndRoundTrips) {
  // EncodeDcz output must start with the 40-byte header for Sum(base), then hold a zstd frame that
  // names kDczDictID and carries a checksum. Every case, including empty input and a level-19
  // encode, must round-trip through DecodeDcz.
  const ByteVec base = Chat(200000, 11);
  struct {
    const char* name;
    ByteVec body;
    int level;
  } cases[] = {
      {"empty", {}, 3},
      {"small", Str("hi"), 1},
      {"base plus text", Concat({base, Chat(2048, 12)}), 3},
      {"noise, several blocks", Noise(300000, 5), 3},
      {"high level", Concat({Chat(5000, 13), base}), 19},
  };
  for (const auto& c : cases) {
    auto p = codec::EncodeDcz(c.body, base, c.level);
    ASSERT_TRUE(p) << c.name << ": " << ErrOf(p);
    ASSERT_EQ(ByteVec(p->begin(), p->begin() + 40), DczHeader(codec::Sum(base))) << c.name;
    ZSTD_frameHeader fh;
    ASSERT_EQ(ZSTD_getFrameHeader(&fh, p->data() + 40, p->size() - 40), 0u) << c.name;
    EXPECT_EQ(fh.dictID, codec::kDczDictID) << c.name;
    EXPECT_EQ(fh.checksumFlag, 1u) << c.name;
    auto back = codec::DecodeDcz(*p, base);
    ASSERT_TRUE(back) << c.name << ": " << ErrOf(back);
    EXPECT_EQ(*back, c.body) << c.name;
  }
  // At the default level, a body of the base plus 2048 new bytes must encode to under 2248 bytes,
  // which only happens if the base is used as a reference.
  auto delta = codec::EncodeDcz(Concat({base, Chat(2048, 12)}), base);
  ASSERT_TRUE(delta);
  EXPECT_LT(delta->size(), 2048u + 200u);
}

// ------------------------------------------------------------- plain zstd

// A one-byte raw last block behind a hand-made frame header.
ByteVec RawFrame(std::initializer_list<uint8_t> header) {
  // The zstd magic stored little-endian, then the given header, then a 3-byte block header of
  // 0x09. That block header has the last-block bit set, type raw and size 9 >> 3 = 1, so 'x' is
  // the only content.
  return Concat({{0x28, 0xB5, 0x2F, 0xFD}, ByteVec(header), {0x09, 0x00, 0x00, 'x'}});
}
// Eight little-endian bytes, the width of Frame_Content_Size when the descriptor byte is 0xE0.
// That byte sets the single-segment bit, so no Window_Descriptor comes between it and the size.
ByteVec Le64(uint64_t v) {
  ByteVec b;
  for (int i = 0; i < 8; i++) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

TEST(Decompress, PlainStreams) {
  const ByteVec text = Chat(100000, 2);
  auto z = codec::CompressZstd(text);
  ASSERT_TRUE(z);
  ByteVec corrupt = *z;
  corrupt[corrupt.size() - 1] ^= 0xFF;  // the content checksum
  // Dropping 5 bytes removes the 4-byte checksum and the end of the last block.
  ByteVec truncated(z->begin(), z->end() - 5);

  // In RawFrame the window byte 19 << 3 means exponent 19, so the window log is 10 + 19 = 29,
  // which is accepted. The byte 20 << 3 gives a window log of 30, which is refused.
  struct Case {
    const char* name;
    ByteVec src;
    std::string err;  // empty: decodes to want
    ByteVec want;
  } cases[] = {
      {"empty input", {}, "", {}},
      {"one frame", *z, "", text},
      {"two frames", Concat({*z, *z}), "", Concat({text, text})},
      {"empty frame", LibzstdFrame({}, {}, true), "", {}},
      {"only skippable", Skippable(3, Str("xyz")), "", {}},
      {"no content size", LibzstdFrame(text, {}, false), "", text},
      {"window log 29", RawFrame({0x00, 19 << 3}), "", Str("x")},
      {"window log 30",
       RawFrame({0x00, 20 << 3}),
       "codec: zstd: Frame requires too much memory for decoding",
       {}},
      {"declared 512 MiB + 1",
       Concat({{0x28, 0xB5, 0x2F, 0xFD, 0xE0}, Le64((512u << 20) + 1), {0x09, 0x00, 0x00, 'x'}}),
       "codec: frame content size 536870913 exceeds the 536870912-byte limit",
       {}},
      {"declared sizes add past 512 MiB",
       Concat({*z,
               {0x28, 0xB5, 0x2F, 0xFD, 0xE0},
               Le64((512u << 20) - 1000),
               {0x09, 0x00, 0x00, 'x'}}),
       "codec: frame content size 536869912 exceeds the 536870912-byte limit",
       {}},
      {"checksum mismatch", corrupt, "codec: zstd: Restored data doesn't match checksum", {}},
      {"truncated frame", truncated, "codec: zstd: Src size is incorrect", {}},
      {"trailing garbage",
       Concat({*z, Str("garbage!")}),
       "codec: zstd: Unknown frame descriptor",
       {}},
  };
  // A size of 512 MiB + 1 = 536870913 fails on its own. 536870912 − 1000 = 536869912 fits alone
  // but not after the 100000 bytes of *z, and the message then names that frame's own size. Empty
  // input, an empty frame and a lone skippable frame all decode to nothing.
  for (const auto& c : cases) {
    auto r = codec::Decompress(c.src);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << ErrOf(r);
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      EXPECT_EQ(ErrOf(r), c.err) << c.name;
    }
  }
}

TEST(Decompress, CompressZstdRoundTripsAndChecksums) {
  // Noise of 0 bytes, 1 byte, 128 KiB and 1 MiB must each give a checksummed frame with no
  // dictionary ID that decodes back unchanged.
  for (size_t n : {size_t(0), size_t(1), size_t(131072), size_t(1 << 20)}) {
    ByteVec in = Noise(n, uint32_t(n + 1));
    auto z = codec::CompressZstd(in, 1);
    ASSERT_TRUE(z);
    ZSTD_frameHeader fh;
    ASSERT_EQ(ZSTD_getFrameHeader(&fh, z->data(), z->size()), 0u);
    EXPECT_EQ(fh.checksumFlag, 1u);
    EXPECT_EQ(fh.dictID, 0u);
    auto back = codec::Decompress(*z);
    ASSERT_TRUE(back) << ErrOf(back);
    EXPECT_EQ(*back, in) << n;
  }
}

}  // namespace
