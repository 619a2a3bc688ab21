// The index of server-sent event ids: where each event with an id ends.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/http/sse.h"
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
  base::MutexLock lk(impl_->mu);
  for (auto it = impl_->events.rbegin(); it != impl_->events.rend(); ++it)
    if (it->ID == id) return it->Offset;
  return -1;
}

namespace {

constexpr size_t kRebuildPiece = 256 << 10;
// An id longer than this names no event at restore; the scan's memory
// stays bounded whatever the stored body holds.
constexpr size_t kMaxIdLine = 1 << 20;

// Scans a body fed in pieces exactly as one whole piece would be scanned.
class bodyScanner {
 public:
  explicit bodyScanner(std::vector<EventMark>* out) : out_(out) {}
  int64_t fed = 0;  // body bytes seen
  void Feed(std::span<const uint8_t> b) {
    fed += int64_t(b.size());
    scan_.Feed(b, [this](std::string_view id, int64_t end) { out_->push_back({end, std::string(id)}); });
  }

 private:
  std::vector<EventMark>* out_;
  http::EventScanner scan_{kMaxIdLine};
};

// Feeds the first n bytes of fd to sc; false on a read error.
bool scanPlain(int fd, int64_t n, bodyScanner& sc) {
  std::vector<uint8_t> buf(kRebuildPiece);
  for (int64_t off = 0; off < n;) {
    size_t ask = size_t(std::min<int64_t>(n - off, int64_t(buf.size())));
    base::IoResult r = preadFull(fd, std::span(buf).first(ask), off);
    if (r.n > 0) sc.Feed(std::span(buf).first(r.n));
    if (r.err) return r.err->Is(base::ErrKind::kEof);
    off += int64_t(r.n);
  }
  return true;
}

// Decodes the first wire bytes of fd as one whole zstd stream (any number
// of frames) into sc, piece by piece; false unless it decodes completely.
bool scanCompressed(int fd, int64_t wire, bodyScanner& sc) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> ds(ZSTD_createDStream());
  if (!ds) return false;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ds.get(), ZSTD_d_windowLogMax, 29))) return false;
  std::vector<uint8_t> in(kRebuildPiece);
  std::vector<uint8_t> out(ZSTD_DStreamOutSize());
  int64_t off = 0;
  size_t last = 0;
  bool eof = false;
  ZSTD_inBuffer ib{in.data(), 0, 0};
  for (;;) {
    if (ib.pos == ib.size && !eof) {
      size_t ask = size_t(std::min<int64_t>(wire - off, int64_t(in.size())));
      base::IoResult r{0, {}};
      if (ask > 0) r = preadFull(fd, std::span(in).first(ask), off);
      if (r.err && !r.err->Is(base::ErrKind::kEof)) return false;
      off += int64_t(r.n);
      ib = {in.data(), r.n, 0};
      eof = r.n < ask || off >= wire;
    }
    if (ib.pos == ib.size && eof && last == 0) return true;
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    size_t before = ib.pos;
    last = ZSTD_decompressStream(ds.get(), &ob, &ib);
    if (ZSTD_isError(last)) return false;
    if (ob.pos > 0) sc.Feed(std::span(out).first(ob.pos));
    // Input used up inside a frame with nothing more coming: truncated.
    if (eof && ib.pos == ib.size && ib.pos == before && ob.pos == 0) return false;
  }
}

}  // namespace

int64_t Entry::scanEventsLockedFile() {
  std::string path;
  int64_t written, wire;
  bool compressed;
  {
    base::MutexLock lk(impl_->mu);
    path = impl_->path;
    written = impl_->written;
    wire = impl_->wire;
    compressed = impl_->compressed;
  }
  if (path.empty() || written <= 0) return 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  File f(fd);
  // Streamed with the line state carried across pieces, so memory stays
  // constant however large the stored body is.
  std::vector<EventMark> found;
  bodyScanner sc(&found);
  // written comes from the sidecar: never trust it beyond the file's size.
  bool ok = compressed ? scanCompressed(fd, wire, sc) : scanPlain(fd, std::min(written, wire), sc);
  if (ok) {
    base::MutexLock lk(impl_->mu);
    impl_->events = std::move(found);
  }
  // A cut stream still yields the bytes decoded before the cut.
  return compressed ? sc.fed : -1;
}

}  // namespace spool
