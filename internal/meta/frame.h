// The tunnel protocol: the 10-byte-headed frame envelope ("KS26", version 1,
// type, 32-bit length) and the message layouts. Pure codecs over bytes.
// Decoded header blocks and bodies are views sharing the payload's owner.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/codec/hash.h"
#include "internal/http/http.h"

namespace meta {

// A frame read off the wire may carry any byte here: a switch names every
// type and deals with the others after it.
enum class FrameType : uint8_t {
  kRequest = 1,
  kResponse = 2,
  kResend = 3,
  kError = 4,
  kResume = 7,
  kResumeInfo = 8,
  kEnd = 9,
};

inline constexpr uint8_t kMagic[4] = {0x4B, 0x53, 0x32, 0x36};  // "KS26"
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeadLen = 10;
inline constexpr uint32_t kMaxPayload = 0x10000000;

struct Encoding {
  uint8_t value = 0;
  constexpr Encoding() = default;
  constexpr Encoding(uint8_t v) : value(v) {}  // NOLINT: wire byte
  constexpr operator uint8_t() const { return value; }
  // "identity", "gzip", "zstd", "dcz", else "enc(%d)".
  std::string String() const;
};
inline constexpr Encoding EncIdentity{0};
inline constexpr Encoding EncGzip{1};
inline constexpr Encoding EncZstd{2};
inline constexpr Encoding EncDcz{3};

// The 10-byte envelope head of a frame with an n-byte payload.
std::array<uint8_t, kHeadLen> FrameHead(FrameType t, uint32_t n);

// Writes the 10-byte head in one write, then the payload in a second.
base::Status WriteFrame(base::Writer& w, FrameType t, std::span<const uint8_t> payload);

struct Frame {
  FrameType type{};
  base::Bytes payload;
};
base::Result<Frame> ReadFrame(base::Reader& r);
// ReadFrame over an in-memory message; the payload is a view into msg.
base::Result<Frame> ReadFrame(const base::Bytes& msg);

// The whole tunnel frame (10 + N bytes).
base::ByteVec WrapFrame(FrameType t, std::span<const uint8_t> payload);

struct RequestHead {
  std::string Method;
  std::string Path;
  codec::Hash BaseHash;
  codec::Hash ResultHash;
  meta::Encoding Encoding;
  int64_t BodyLen = 0;
  int32_t HeaderLen = 0;
  codec::Hash IdemKey;
  int64_t ResumeFrom = 0;
  bool AcceptDownZstd = false;
};

struct Request {
  RequestHead head;
  base::Bytes headers;  // view into the payload
  base::Bytes body;     // view into the payload
};
base::Result<Request> DecodeRequest(const base::Bytes& payload);
// Client side: the request payload for head (BodyLen/HeaderLen are taken
// from the spans given).
base::ByteVec EncodeRequest(const RequestHead& head, std::span<const uint8_t> headers,
                            std::span<const uint8_t> body);

// The header block: "name:value" lines, each ending in LF; other lines are
// skipped.
http::Headers DecodeHeaders(std::span<const uint8_t> block);
// One line per name with a value: name, ':', first value, LF.
base::ByteVec EncodeHeaders(const http::Headers& h);

struct ResponseHead {
  int64_t Status = 0;
  meta::Encoding Encoding;
  int64_t BodyLen = 0;
};
base::ByteVec EncodeResponse(const ResponseHead& h, std::span<const uint8_t> headers,
                             std::span<const uint8_t> data);
// Client side.
struct Response {
  ResponseHead head;
  base::Bytes headers;
  base::Bytes data;
};
base::Result<Response> DecodeResponse(const base::Bytes& payload);

struct ResumeReq {
  codec::Hash IdemKey;
  int64_t From = 0;
  std::string EventID;
  bool AcceptDownZstd = false;
};
base::Result<ResumeReq> DecodeResumeReq(std::span<const uint8_t> payload);
base::ByteVec EncodeResumeReq(const ResumeReq& r);  // client side

struct ResumeInfo {
  int64_t Status = 0;
  int64_t Written = 0;
  bool Complete = false;
  base::Bytes Headers;
  std::string Error;
};
base::ByteVec EncodeResumeInfo(const ResumeInfo& r);
base::Result<ResumeInfo> DecodeResumeInfo(const base::Bytes& payload);  // client side

}  // namespace meta
