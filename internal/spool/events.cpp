// The index of server-sent event ids: where each event with an id ends.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "internal/spool/internal.h"

namespace spool {

void Entry::Private::scanEventsLocked(std::span<const uint8_t> b, int64_t base) {
  // Nothing carries over between pieces: an event split across two appends
  // is only found when the whole body is rescanned at restore. The held id
  // is a view into the piece; only recorded ids are copied.
  const uint8_t* p = b.data();
  const size_t n = b.size();
  size_t start = 0;
  std::string_view id;
  bool held = false;
  while (start < n) {
    auto* lf = static_cast<const uint8_t*>(std::memchr(p + start, '\n', n - start));
    if (!lf) break;
    size_t i = size_t(lf - p);
    std::string_view line(reinterpret_cast<const char*>(p + start), i - start);
    if (line.empty()) {
      if (held && !id.empty()) events.push_back({base + int64_t(i) + 1, std::string(id)});
      held = false;
    } else if (line.size() > 3 && line.starts_with("id:")) {
      std::string_view v = line.substr(3);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      id = v;
      held = true;
    }
    start = i + 1;
  }
}

int64_t Entry::EventOffset(std::string_view id) {
  std::lock_guard lk(p_->mu);
  for (auto it = p_->events.rbegin(); it != p_->events.rend(); ++it)
    if (it->ID == id) return it->Offset;
  return -1;
}

namespace {

// One whole zstd stream (any number of frames); nullopt when it does not
// decode completely.
std::optional<std::vector<uint8_t>> decodeWhole(std::span<const uint8_t> in) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> ds(ZSTD_createDStream());
  if (!ds) return std::nullopt;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ds.get(), ZSTD_d_windowLogMax, 29))) return std::nullopt;
  std::vector<uint8_t> out;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  size_t last = 0;
  const size_t step = ZSTD_DStreamOutSize();
  while (ib.pos < ib.size || last != 0) {
    size_t have = out.size();
    out.resize(have + step);
    ZSTD_outBuffer ob{out.data() + have, step, 0};
    size_t before = ib.pos;
    last = ZSTD_decompressStream(ds.get(), &ob, &ib);
    out.resize(have + ob.pos);
    if (ZSTD_isError(last)) return std::nullopt;
    // Input used up inside a frame with nothing more coming: truncated.
    if (ib.pos == before && ob.pos == 0) return std::nullopt;
  }
  return out;
}

}  // namespace

void Entry::scanEventsLockedFile() {
  FilePtr f;
  int64_t written, wire;
  bool compressed;
  {
    std::lock_guard lk(p_->mu);
    f = p_->file;
    written = p_->written;
    wire = p_->wire;
    compressed = p_->compressed;
  }
  if (!f || written <= 0) return;
  // written comes from the sidecar: never trust it beyond the file's size.
  std::vector<uint8_t> raw(size_t(compressed ? wire : std::min(written, wire)));
  base::IoResult r = preadFull(f->fd(), raw, 0);
  if (r.err && !r.err->Is(base::ErrKind::kEof)) return;
  raw.resize(r.n);
  if (compressed) {
    auto body = decodeWhole(raw);
    if (!body) return;
    raw = std::move(*body);
  }
  std::lock_guard lk(p_->mu);
  p_->scanEventsLocked(raw, 0);
}

}  // namespace spool
