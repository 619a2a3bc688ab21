// Transport frames on blocking conversations: writing one (a 4-byte
// big-endian length, then the payload) and reading one back.
#include <cstring>

#include <fmt/format.h>

#include "internal/transport/tunnel.h"

namespace transport {

// Reports all or nothing: p.size() when send succeeds, 0 with send's error otherwise.
base::IoResult Conn::Write(std::span<const uint8_t> p) {
  if (auto st = send(p); !st) return {0, st.error()};
  return {p.size(), {}};
}

base::Status WriteFrame(Conn& c, std::span<const uint8_t> payload) {
  return WriteFrameParts(c, {payload});
}

// Joins the parts behind one length prefix so the whole frame goes out in one Send; parts of 3 and
// 5 bytes give a 12-byte buffer whose prefix reads 8.
base::Status WriteFrameParts(Conn& c, std::initializer_list<std::span<const uint8_t>> parts) {
  size_t n = 0;
  for (auto& p : parts) n += p.size();
  std::vector<uint8_t> buf(4 + n);
  base::PutU32(buf.data(), uint32_t(n));
  size_t off = 4;
  for (auto& p : parts) {
    // Skipping empty parts keeps memcpy from being handed the data pointer of an empty span.
    if (!p.empty()) std::memcpy(buf.data() + off, p.data(), p.size());
    off += p.size();
  }
  return c.Send(buf);
}

base::Result<base::Bytes> readFrame(base::Reader& r) {
  uint8_t hdr[4];
  if (auto st = base::ReadFull(r, hdr); !st) return std::unexpected(st.error());
  uint32_t n = base::GetU32(hdr);
  // The length is checked before any buffer is filled, so a bad prefix costs no allocation.
  if (n > kMaxFrame) return base::Fail(fmt::format("transport: frame too large: {}", n));
  base::ByteVec buf;
  if (auto st = base::ReadGrowing(r, n, buf); !st) return std::unexpected(st.error());
  return base::Bytes::Own(std::move(buf));
}

base::Status writeAll(base::Writer& w, std::span<const uint8_t> p) {
  while (!p.empty()) {
    base::IoResult res = w.Write(p);
    if (res.err) return base::Fail(*res.err);
    // A zero-byte write with no error fails here rather than looping forever.
    if (res.n == 0) return base::Fail("short write");
    // The min keeps a writer that reports more than it was given from running past the span.
    p = p.subspan(std::min(res.n, p.size()));
  }
  return {};
}

}  // namespace transport
