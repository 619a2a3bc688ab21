#define ZSTD_STATIC_LINKING_ONLY  // frame header parsing, raw-content dictionaries
#include "internal/codec/dcz.h"

#include <blake3.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace codec {

namespace {

constexpr size_t kDczHeaderLen = 40;
constexpr size_t kMinGrow = 64 << 10;
constexpr uint8_t kSingleSegmentBit = 0x20;
constexpr uint8_t kDictIdFlagMask = 0x03;

struct DCtxFree {
  void operator()(ZSTD_DCtx* p) const { ZSTD_freeDCtx(p); }
};
struct DDictFree {
  void operator()(ZSTD_DDict* p) const { ZSTD_freeDDict(p); }
};
struct CCtxFree {
  void operator()(ZSTD_CCtx* p) const { ZSTD_freeCCtx(p); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;
using DDictPtr = std::unique_ptr<ZSTD_DDict, DDictFree>;
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

std::unexpected<base::Error> ZstdFail(size_t code) {
  return base::Fail(fmt::format("codec: zstd: {}", ZSTD_getErrorName(code)));
}

// A decoder and, when a base was given, the base as a raw-content dictionary.
// libzstd applies a loaded dictionary only to frames whose Dictionary_ID is
// 0 or its own (0 for raw content), so the dictionary is referenced per
// frame: frames naming kDczDictID get it, frames naming no ID must not.
struct Decoder {
  DCtxPtr dctx;
  DDictPtr base;
};

base::Result<Decoder> newDecoder(std::span<const uint8_t> dict) {
  Decoder d;
  d.dctx.reset(ZSTD_createDCtx());
  if (!d.dctx) return base::Fail("codec: zstd: cannot create decoder");
  // windowLog 29 is the 512 MiB memory cap; libzstd decodes in the caller.
  if (size_t rc = ZSTD_DCtx_setParameter(d.dctx.get(), ZSTD_d_windowLogMax, 29); ZSTD_isError(rc))
    return ZstdFail(rc);
  if (!dict.empty()) {
    d.base.reset(ZSTD_createDDict_advanced(dict.data(), dict.size(), ZSTD_dlm_byRef,
                                           ZSTD_dct_rawContent, ZSTD_defaultCMem));
    if (!d.base) return base::Fail("codec: zstd: cannot load dictionary");
  }
  return d;
}

// Offset and width of a frame's Dictionary_ID field (RFC 8878 3.1.1.1).
std::pair<size_t, size_t> DictIdField(const uint8_t* frame) {
  static constexpr size_t kWidth[4] = {0, 1, 2, 4};
  const uint8_t fhd = frame[4];
  return {(fhd & kSingleSegmentBit) ? 5 : 6, kWidth[fhd & kDictIdFlagMask]};
}

// Decodes one whole non-skippable frame, appending to out[0, *produced).
base::Status DecodeFrame(Decoder& d, std::span<const uint8_t> frame, const ZSTD_frameHeader& fh,
                         base::ByteVec& out, size_t* produced) {
  ZSTD_DCtx* dctx = d.dctx.get();
  const size_t room = kMaxDecoded - *produced;
  if (fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && fh.frameContentSize > room)
    return base::Fail(fmt::format("codec: frame content size {} exceeds the {}-byte limit",
                                  fh.frameContentSize, kMaxDecoded));

  const ZSTD_DDict* ddict = nullptr;
  if (fh.dictID == kDczDictID) {
    if (!d.base)
      return base::Fail(
          fmt::format("codec: frame names dictionary {:#x} but none was given", fh.dictID));
    ddict = d.base.get();
  } else if (fh.dictID != 0) {
    return base::Fail(fmt::format("codec: frame names unknown dictionary {:#x}", fh.dictID));
  }
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  if (size_t rc = ZSTD_DCtx_refDDict(dctx, ddict); ZSTD_isError(rc)) return ZstdFail(rc);

  // A frame naming the base is fed as a patched copy (ID bytes zeroed, so
  // libzstd accepts the raw-content dictionary). The whole frame is copied,
  // not just its header: libzstd decodes straight into the output only when
  // it sees the complete frame in one input, and otherwise allocates and
  // fills a window buffer, which costs far more than copying a delta.
  base::ByteVec patched;
  std::span<const uint8_t> input = frame;
  if (fh.dictID != 0) {
    patched.assign(frame.begin(), frame.end());
    auto [off, width] = DictIdField(frame.data());
    std::memset(patched.data() + off, 0, width);
    input = patched;
  }

  const bool sized = fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  const size_t start = *produced;
  if (sized) {
    // Exact room lets libzstd take its single-pass path.
    out.resize(std::max(out.size(), start + size_t(fh.frameContentSize)));
  }
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    const bool done = sized && *produced - start >= fh.frameContentSize;
    if (*produced == out.size() && !done) {
      // One byte past the cap tells "exceeds" from "exactly fits".
      const size_t grow = std::max({kMinGrow, out.size(), frame.size() * 4});
      out.resize(std::min(kMaxDecoded + 1, out.size() + grow));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), *produced};
    const size_t inBefore = in.pos;
    const size_t rc = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(rc)) return ZstdFail(rc);
    const bool moved = in.pos != inBefore || ob.pos != *produced;
    *produced = ob.pos;
    if (*produced > kMaxDecoded)
      return base::Fail(fmt::format("codec: decoded body exceeds the {}-byte limit", kMaxDecoded));
    if (rc == 0) break;
    if (!moved) return base::Fail("codec: zstd: truncated or inconsistent frame");
  }
  if (in.pos != in.size) return base::Fail("codec: zstd: frame ended early");
  return {};
}

}  // namespace

Hash Sum(std::span<const uint8_t> data) {
  // BLAKE3 detects CPU features lazily through an unguarded global; hash
  // once under a thread-safe static so concurrent first calls never race.
  static const bool featuresReady = [] {
    blake3_hasher w;
    blake3_hasher_init(&w);
    uint8_t sink[32];
    blake3_hasher_finalize(&w, sink, sizeof sink);
    return true;
  }();
  (void)featuresReady;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Hash out;
  blake3_hasher_finalize(&h, out.data(), Hash::size());
  return out;
}

int64_t DeclaredSize(std::span<const uint8_t> payload) {
  // The dcz header is a skippable frame: it counts for nothing.
  unsigned long long n = ZSTD_findDecompressedSize(payload.data(), payload.size());
  if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR || n > kMaxDecoded) return -1;
  return int64_t(n);
}

base::Result<Hash> PeekDczHash(std::span<const uint8_t> payload) {
  if (payload.size() < kDczHeaderLen) return base::Fail("codec: short payload");
  if (std::memcmp(payload.data(), kDczMagic, sizeof kDczMagic) != 0)
    return base::Fail("codec: bad dcz magic");
  return Hash::From(payload.data() + sizeof kDczMagic);
}

base::Result<base::ByteVec> DecodeDcz(std::span<const uint8_t> payload,
                                      std::span<const uint8_t> base) {
  if (payload.size() < kDczHeaderLen) return base::Fail("codec: payload shorter than dcz header");
  if (std::memcmp(payload.data(), kDczMagic, sizeof kDczMagic) != 0)
    return base::Fail("codec: bad dcz magic");
  const Hash want = Hash::From(payload.data() + sizeof kDczMagic);
  if (base.empty()) return base::Fail("codec: no dictionary available for dcz payload");
  const Hash have = Sum(base);
  if (have != want)
    return base::Fail(
        fmt::format("codec: dictionary mismatch: have {} want {}", have.String(), want.String()));
  return Decompress(payload.subspan(kDczHeaderLen), base);
}

base::Result<base::ByteVec> Decompress(std::span<const uint8_t> src,
                                       std::span<const uint8_t> dict) {
  auto dec = newDecoder(dict);
  if (!dec) return base::Fail(dec.error());
  base::ByteVec out;
  size_t produced = 0;
  // libzstd would refuse frames naming our ID, so frames are walked here.
  while (!src.empty()) {
    const size_t fsize = ZSTD_findFrameCompressedSize(src.data(), src.size());
    if (ZSTD_isError(fsize)) return ZstdFail(fsize);
    if (!ZSTD_isSkippableFrame(src.data(), src.size())) {
      ZSTD_frameHeader fh;
      const size_t rc = ZSTD_getFrameHeader(&fh, src.data(), fsize);
      if (ZSTD_isError(rc)) return ZstdFail(rc);
      if (rc != 0) return base::Fail("codec: zstd: truncated frame header");
      if (auto s = DecodeFrame(*dec, src.first(fsize), fh, out, &produced); !s)
        return base::Fail(s.error());
    }
    src = src.subspan(fsize);
  }
  out.resize(produced);
  return out;
}

base::Result<base::ByteVec> CompressZstd(std::span<const uint8_t> body, int level) {
  CCtxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return base::Fail("codec: zstd: cannot create encoder");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  base::ByteVec out(ZSTD_compressBound(body.size()));
  const size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), body.data(), body.size());
  if (ZSTD_isError(n)) return ZstdFail(n);
  out.resize(n);
  return out;
}

base::Result<base::ByteVec> EncodeDcz(std::span<const uint8_t> body, std::span<const uint8_t> base,
                                      int level) {
  constexpr size_t kIdLen = 4;
  CCtxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return base::Fail("codec: zstd: cannot create encoder");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  if (size_t rc = ZSTD_CCtx_refPrefix(cctx.get(), base.data(), base.size()); ZSTD_isError(rc))
    return ZstdFail(rc);

  // The frame goes kIdLen bytes in, leaving room to insert the ID field.
  base::ByteVec out(kDczHeaderLen + kIdLen + ZSTD_compressBound(body.size()));
  std::memcpy(out.data(), kDczMagic, sizeof kDczMagic);
  const Hash h = Sum(base);
  std::memcpy(out.data() + sizeof kDczMagic, h.data(), Hash::size());
  uint8_t* frame = out.data() + kDczHeaderLen + kIdLen;
  const size_t n = ZSTD_compress2(cctx.get(), frame, out.size() - kDczHeaderLen - kIdLen,
                                  body.data(), body.size());
  if (ZSTD_isError(n)) return ZstdFail(n);

  // A raw-content prefix has no ID of its own, so libzstd wrote none: slide
  // the bytes before the ID's place back and put the 4-byte ID there.
  auto [off, width] = DictIdField(frame);
  if (width != 0) return base::Fail("codec: zstd: encoder wrote a dictionary id");
  uint8_t* dst = out.data() + kDczHeaderLen;
  std::memmove(dst, frame, off);
  dst[4] |= kDictIdFlagMask;
  for (size_t i = 0; i < kIdLen; i++) dst[off + i] = uint8_t(kDczDictID >> (8 * i));
  out.resize(kDczHeaderLen + kIdLen + n);
  return out;
}

}  // namespace codec
