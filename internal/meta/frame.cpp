/*
 * Builds and parses frames: a fixed head holding magic, version, type and payload length, then a
 * payload whose layout depends on the frame type. Encoders size an Out buffer exactly from the
 * fixed-part constants plus the variable lengths and fill it field by field; decoders check each
 * length against what remains before reading or slicing. ReadFrame reads either from a Reader or
 * from an already buffered message, and both reject a bad head before touching the payload.
 */
#include "internal/meta/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace meta {

namespace {

// 1 + 2 length bytes, two 32-byte hashes, encoding 1, body length 8, header length 4, key 32,
// resume offset 8: 1+2+32+32+1+8+4+32+8 = 120.
constexpr size_t kReqFixed = 120;  // fixed part of a request, plus M and P
// Status 4, encoding 1, body length 8, header length 4; resume requests take 32 + 8 + 2 = 42.
constexpr size_t kRespFixed = 17;
constexpr size_t kResumeFixed = 42;
constexpr size_t kInfoFixed = 19;  // 17 + the 2-byte error length

// Magic in bytes 0 to 3, version at 4, type at 5 and the payload length from 6, which is why
// decoders read the type from byte 5.
void WriteHead(uint8_t* p, FrameType t, size_t n) {
  std::memcpy(p, kMagic, 4);
  p[4] = kVersion;
  p[5] = uint8_t(t);
  base::PutU32(p + 6, uint32_t(n));
}

// Writes all of p; a sink that takes less without an error still fails.
base::Status WriteAll(base::Writer& w, std::span<const uint8_t> p) {
  base::IoResult r = w.Write(p);
  if (r.err) return base::Fail(*r.err);
  if (r.n != p.size()) return base::Fail("short write");
  return {};
}

// Checks the head and returns N.
base::Result<uint32_t> ParseHead(const uint8_t* h) {
  // The length limit is checked before any payload is read or allocated.
  if (std::memcmp(h, kMagic, 4) != 0) return base::Fail("meta: bad magic");
  if (h[4] != kVersion) return base::Fail(fmt::format("meta: unsupported version {}", h[4]));
  uint32_t n = base::GetU32(h + 6);
  if (n > kMaxPayload) return base::Fail(fmt::format("meta: frame too large: {}", n));
  return n;
}

// Sequential big-endian writer over a buffer allocated at its final size.
class Out {
 public:
  // Each encoder passes the exact total of what it writes; the writers advance off_ without
  // checking it against the buffer size.
  explicit Out(size_t n) : buf_(n) {}
  void U8(uint8_t v) { buf_[off_++] = v; }
  void U16(uint16_t v) {
    base::PutU16(&buf_[off_], v);
    off_ += 2;
  }
  void U32(uint32_t v) {
    base::PutU32(&buf_[off_], v);
    off_ += 4;
  }
  void U64(uint64_t v) {
    base::PutU64(&buf_[off_], v);
    off_ += 8;
  }
  void Raw(std::span<const uint8_t> s) {
    if (!s.empty()) std::memcpy(&buf_[off_], s.data(), s.size());
    off_ += s.size();
  }
  void Raw(std::string_view s) { Raw(base::AsBytes(s)); }
  base::ByteVec Take() { return std::move(buf_); }

 private:
  base::ByteVec buf_;
  size_t off_ = 0;
};

}  // namespace

std::string Encoding::String() const {
  switch (value) {
    case EncIdentity:
      return "identity";
    case EncGzip:
      return "gzip";
    case EncZstd:
      return "zstd";
    case EncDcz:
      return "dcz";
    default:
      return fmt::format("enc({})", value);
  }
}

std::array<uint8_t, kHeadLen> FrameHead(FrameType t, uint32_t n) {
  std::array<uint8_t, kHeadLen> h;
  WriteHead(h.data(), t, n);
  return h;
}

base::Status WriteFrame(base::Writer& w, FrameType t, std::span<const uint8_t> payload) {
  uint8_t head[kHeadLen];
  WriteHead(head, t, payload.size());
  if (auto s = WriteAll(w, head); !s) return s;
  return WriteAll(w, payload);
}

base::Result<Frame> ReadFrame(base::Reader& r) {
  uint8_t head[kHeadLen];
  if (auto s = base::ReadFull(r, head); !s) return base::Fail(s.error());
  auto n = ParseHead(head);
  if (!n) return base::Fail(n.error());
  base::ByteVec buf;
  if (auto s = base::ReadGrowing(r, *n, buf); !s) return base::Fail(s.error());
  return Frame{FrameType(head[5]), base::Bytes::Own(std::move(buf))};
}

base::Result<Frame> ReadFrame(const base::Bytes& msg) {
  // An empty message gives Eof and one cut inside the head gives UnexpectedEof; the payload below
  // is split the same way.
  if (msg.size() < kHeadLen) return base::Fail(msg.empty() ? base::Eof() : base::UnexpectedEof());
  auto n = ParseHead(msg.data());
  if (!n) return base::Fail(n.error());
  size_t have = msg.size() - kHeadLen;
  if (have < *n) return base::Fail(have == 0 ? base::Eof() : base::UnexpectedEof());
  // Only the first N payload bytes become the frame; any bytes after them are left out.
  return Frame{FrameType(msg[5]), msg.Slice(kHeadLen, *n)};
}

base::ByteVec WrapFrame(FrameType t, std::span<const uint8_t> payload) {
  base::ByteVec out(kHeadLen + payload.size());
  WriteHead(out.data(), t, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + kHeadLen, payload.data(), payload.size());
  return out;
}

base::Result<Request> DecodeRequest(const base::Bytes& payload) {
  const uint8_t* p = payload.data();
  const size_t s = payload.size();
  auto truncated = [] { return base::Fail("meta: truncated request frame"); };
  // Each check guards the next read: the M byte, then the method plus the 2-byte path length, then
  // the whole fixed part with both texts.
  if (s < 1) return truncated();
  const size_t m = p[0];
  if (s < 3 + m) return truncated();
  const size_t pl = base::GetU16(p + 1 + m);
  const size_t fixed = kReqFixed + m + pl;
  if (s < fixed) return truncated();

  Request req;
  RequestHead& h = req.head;
  // From q: hashes at 0 and 32, encoding at 64, body length at 65, header length at 73, key at 77,
  // resume offset at 109.
  const uint8_t* q = p + 3 + m + pl;  // first byte after the path
  h.Method.assign(reinterpret_cast<const char*>(p + 1), m);
  h.Path.assign(reinterpret_cast<const char*>(p + 3 + m), pl);
  h.BaseHash = codec::Hash::From(q);
  h.ResultHash = codec::Hash::From(q + 32);
  h.Encoding = q[64];
  h.BodyLen = int64_t(base::GetU64(q + 65));
  const uint64_t hl = base::GetU32(q + 73);
  h.IdemKey = codec::Hash::From(q + 77);
  h.ResumeFrom = int64_t(base::GetU64(q + 109));

  // Compared one at a time against what remains, so no sum can overflow.
  const uint64_t rest = s - fixed;
  // Example: s = 130, m = 3, pl = 1 give fixed = 124 and rest = 6; hl = 4 with BodyLen = 2 fits,
  // BodyLen = 3 fails. HeaderLen is int32, hence the last bound.
  if (h.BodyLen < 0 || hl > rest || uint64_t(h.BodyLen) > rest - hl ||
      hl > uint64_t(std::numeric_limits<int32_t>::max()))
    return base::Fail("meta: bad lengths in request frame");
  h.HeaderLen = int32_t(hl);
  const size_t bl = size_t(h.BodyLen);
  req.headers = payload.Slice(fixed, hl);
  req.body = payload.Slice(fixed + hl, bl);
  const size_t flag = fixed + hl + bl;
  // The flag byte is optional: in the example above it would sit at 130, equal to s, so the flag
  // is false; only the value 1 sets it.
  h.AcceptDownZstd = flag < s && p[flag] == 1;
  return req;
}

base::ByteVec EncodeRequest(const RequestHead& head, std::span<const uint8_t> headers,
                            std::span<const uint8_t> body) {
  // The wire has no room for longer texts; they are cut to the field's limit.
  std::string_view method(head.Method);
  std::string_view path(head.Path);
  method = method.substr(0, 255);
  path = path.substr(0, 65535);
  Out o(kReqFixed + method.size() + path.size() + headers.size() + body.size() + 1);
  o.U8(uint8_t(method.size()));
  o.Raw(method);
  o.U16(uint16_t(path.size()));
  o.Raw(path);
  o.Raw(head.BaseHash.span());
  o.Raw(head.ResultHash.span());
  o.U8(head.Encoding);
  // The body length written is the size of body, not head.BodyLen.
  o.U64(body.size());
  o.U32(uint32_t(headers.size()));
  o.Raw(head.IdemKey.span());
  o.U64(uint64_t(head.ResumeFrom));
  o.Raw(headers);
  o.Raw(body);
  o.U8(head.AcceptDownZstd ? 1 : 0);
  return o.Take();
}

http::Headers DecodeHeaders(std::span<const uint8_t> block) {
  http::Headers out;
  std::string_view rest = base::AsText(block);
  // Only LF-ended lines count: text after the last LF is ignored and a line without a colon is
  // skipped. The value keeps everything after the first colon, leading spaces and any CR included,
  // and a repeated name appends in line order.
  for (size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
    std::string_view line = rest.substr(0, lf);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[std::string(line.substr(0, colon))].emplace_back(line.substr(colon + 1));
  }
  return out;
}

base::ByteVec EncodeHeaders(const http::Headers& h) {
  // Each line is name, ':', value, LF, hence + 2.
  size_t n = 0;
  for (const auto& [k, v] : h)
    if (!v.empty()) n += k.size() + v.front().size() + 2;
  Out o(n);
  // Only each name's first value is written, in the map's sorted order, and a name with no values
  // is dropped.
  for (const auto& [k, v] : h) {
    if (v.empty()) continue;
    o.Raw(k);
    o.U8(':');
    o.Raw(v.front());
    o.U8('\n');
  }
  return o.Take();
}

base::ByteVec EncodeResponse(const ResponseHead& h, std::span<const uint8_t> headers,
                             std::span<const uint8_t> data) {
  Out o(kRespFixed + headers.size() + data.size());
  o.U32(uint32_t(h.Status));
  o.U8(h.Encoding);
  o.U64(uint64_t(h.BodyLen));
  o.U32(uint32_t(headers.size()));
  o.Raw(headers);
  o.Raw(data);
  return o.Take();
}

base::Result<Response> DecodeResponse(const base::Bytes& payload) {
  const uint8_t* p = payload.data();
  if (payload.size() < kRespFixed) return base::Fail("meta: short response frame");
  const uint64_t hl = base::GetU32(p + 13);
  // hl is compared with what remains after the fixed part, so the slices stay inside the payload;
  // data takes every byte after the headers, whatever BodyLen says.
  if (hl > payload.size() - kRespFixed) return base::Fail("meta: bad response header length");
  Response r;
  r.head.Status = base::GetU32(p);
  r.head.Encoding = p[4];
  r.head.BodyLen = int64_t(base::GetU64(p + 5));
  r.headers = payload.Slice(kRespFixed, hl);
  r.data = payload.Slice(kRespFixed + hl);
  return r;
}

base::Result<ResumeReq> DecodeResumeReq(std::span<const uint8_t> payload) {
  const uint8_t* p = payload.data();
  if (payload.size() < kResumeFixed) return base::Fail("meta: short resume req");
  ResumeReq r;
  r.IdemKey = codec::Hash::From(p);
  r.From = int64_t(base::GetU64(p + 32));
  const size_t l = base::GetU16(p + 40);
  // The id length is read only once the 42 fixed bytes are known present; the optional flag byte
  // follows the id, and only the value 1 sets it.
  if (payload.size() < kResumeFixed + l) return base::Fail("meta: bad resume req length");
  r.EventID.assign(reinterpret_cast<const char*>(p + kResumeFixed), l);
  r.AcceptDownZstd = payload.size() > kResumeFixed + l && p[kResumeFixed + l] == 1;
  return r;
}

base::ByteVec EncodeResumeReq(const ResumeReq& r) {
  std::string_view id = std::string_view(r.EventID).substr(0, 65535);  // the field's limit
  Out o(kResumeFixed + id.size() + 1);
  o.Raw(r.IdemKey.span());
  o.U64(uint64_t(r.From));
  o.U16(uint16_t(id.size()));
  o.Raw(id);
  o.U8(r.AcceptDownZstd ? 1 : 0);
  return o.Take();
}

base::ByteVec EncodeResumeInfo(const ResumeInfo& r) {
  std::string_view err = std::string_view(r.Error).substr(0, 65535);
  Out o(kInfoFixed + r.Headers.size() + err.size());
  o.U32(uint32_t(r.Status));
  o.U64(uint64_t(r.Written));
  o.U8(r.Complete ? 1 : 0);
  o.U32(uint32_t(r.Headers.size()));
  o.Raw(r.Headers.span());
  o.U16(uint16_t(err.size()));
  o.Raw(err);
  return o.Take();
}

base::Result<ResumeInfo> DecodeResumeInfo(const base::Bytes& payload) {
  const uint8_t* p = payload.data();
  const size_t s = payload.size();
  auto bad = [] { return base::Fail("meta: bad resume info length"); };
  if (s < kInfoFixed) return bad();
  const uint64_t hl = base::GetU32(p + 13);
  // Example: s = 25 allows hl up to 6; with hl = 4 the error length sits at 21 and 22, may be at
  // most 2, and the error then ends exactly at 25.
  if (hl > s - kInfoFixed) return bad();
  const size_t el = base::GetU16(p + 17 + hl);
  if (el > s - kInfoFixed - hl) return bad();
  ResumeInfo r;
  r.Status = base::GetU32(p);
  r.Written = int64_t(base::GetU64(p + 4));
  r.Complete = p[12] == 1;
  r.Headers = payload.Slice(17, hl);
  r.Error.assign(reinterpret_cast<const char*>(p + kInfoFixed + hl), el);
  return r;
}

}  // namespace meta
