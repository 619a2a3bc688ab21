// A request's own checks: its body rebuilt, its key, and whether it can be
// sent upstream as written.
#include "cmd/server/relay.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/codec/dcz.h"
#include "internal/http/http.h"

namespace relay {

codec::Hash fallbackKey(const meta::RequestHead& h, std::span<const uint8_t> headers,
                        std::span<const uint8_t> body) {
  // Digests are fixed-length, so joining them is unambiguous and hashes the
  // body in place instead of copying it.
  static constexpr std::string_view kDomain = "kestrel-ferry/idem-fallback/v1";
  // The buffer starts with the domain bytes, then gets one fixed-length digest per part, four in
  // all.
  base::ByteVec buf(kDomain.begin(), kDomain.end());
  for (std::span<const uint8_t> part :
       {base::AsBytes(h.Method), base::AsBytes(h.Path), headers, body}) {
    codec::Hash d = codec::Sum(part);
    buf.insert(buf.end(), d.b.begin(), d.b.end());
  }
  return codec::Sum(buf);
}

bool httpURL(std::string_view url) {
  auto scheme = [&](std::string_view want) {
    return url.size() >= want.size() &&
           std::equal(want.begin(), want.end(), url.begin(),
                      [](char w, char c) { return w == char(tolower(uint8_t(c))); });
  };
  return scheme("http://") || scheme("https://");
}

// Returns at the first failure. A path must start with "/", so an empty one fails.
std::string checkRequest(const meta::RequestHead& h, const http::Headers& headers) {
  if (!http::IsToken(h.Method)) return "request cannot be built: method is not an HTTP token";
  bool pathOK = !h.Path.empty() && h.Path[0] == '/';
  for (char c : h.Path)
    if (uint8_t(c) <= 0x20 || uint8_t(c) == 0x7f) pathOK = false;
  if (!pathOK)
    return "request cannot be built: path must begin with \"/\" and hold no space or control "
           "character";
  for (const auto& [name, values] : headers) {
    if (!http::IsToken(name)) return "request cannot be built: header name is not an HTTP token";
    for (const auto& v : values)
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return "request cannot be built: header value holds CR, LF or NUL";
  }
  return "";
}

decoded decodeBody(const server& s, const meta::RequestHead& h, const base::Bytes& body) {
  decoded d;
  switch (h.Encoding.value) {
    case meta::EncIdentity:
      d.body = body;
      d.name = "identity";
      return d;
    // Gzip is refused as an error, not a miss, so the client gets no FrameResend for it.
    case meta::EncGzip:
      d.err = base::Error("gzip decoding not enabled on server");
      return d;
    case meta::EncZstd: {
      auto r = codec::Decompress(body);
      if (!r) {
        d.err = r.error();
        return d;
      }
      d.body = base::Bytes::Own(std::move(*r));
      d.name = "zstd";
      return d;
    }
    // A base missing from the store and a decode against it that fails both become a miss, so the
    // client can send again; only an unreadable dcz header is an error.
    case meta::EncDcz: {
      auto hash = codec::PeekDczHash(body);
      if (!hash) {
        d.err = hash.error();
        return d;
      }
      auto baseBody = s.store->Get(*hash);
      if (!baseBody) {
        d.miss = true;
        return d;
      }
      auto r = codec::DecodeDcz(body, *baseBody);
      if (!r) {
        d.miss = true;  // an unusable base is a miss; its text is dropped
        return d;
      }
      d.body = base::Bytes::Own(std::move(*r));
      d.name = "dcz";
      return d;
    }
    default:
      d.err = base::Error(fmt::format("unknown encoding {}", int(h.Encoding.value)));
      return d;
  }
}

}  // namespace relay
