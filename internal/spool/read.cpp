// Reading an entry back: positional reads of plain files, and one shared
// decoding cursor over a growing compressed file.

#include <algorithm>
#include <atomic>
#include <string>

#include "internal/spool/internal.h"

namespace spool {

namespace {
constexpr auto kWireWait = std::chrono::milliseconds(200);
constexpr size_t kSkipChunk = 16384;
// Readers of one compressed entry at different offsets, each with its own
// decoder.
constexpr size_t kMaxCursors = 4;
std::atomic<int64_t> decoderStarts{0};
constexpr int kWindowLogMax = 29;
}  // namespace

base::Result<std::unique_ptr<zstdReader>> zstdReader::New(std::unique_ptr<base::Reader> src) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> ds(ZSTD_createDStream());
  if (!ds) return base::Fail("spool: zstd: cannot create decoder");
  size_t r = ZSTD_DCtx_setParameter(ds.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  if (ZSTD_isError(r)) return base::Fail(std::string("spool: zstd: ") + ZSTD_getErrorName(r));
  std::unique_ptr<zstdReader> z(new zstdReader());
  z->src_ = std::move(src);
  z->ds_ = std::move(ds);
  z->inBuf_.resize(ZSTD_DStreamInSize());
  return z;
}

base::IoResult zstdReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (err_) return {0, err_};
  for (;;) {
    ZSTD_outBuffer out{p.data(), p.size(), 0};
    size_t before = in_.pos;
    size_t r = ZSTD_decompressStream(ds_.get(), &out, &in_);
    if (ZSTD_isError(r)) {
      err_ = base::Error(std::string("zstd: ") + ZSTD_getErrorName(r));
      return {0, err_};
    }
    // Only a call that made progress says where the frame stands; an idle
    // call between frames reports the next frame's header size.
    if (in_.pos != before || out.pos > 0) frameEnd_ = r == 0;
    if (out.pos > 0) return {out.pos, {}};
    if (in_.pos < in_.size) continue;
    base::IoResult got = src_->Read(inBuf_);
    if (got.n > 0) {
      in_ = {inBuf_.data(), got.n, 0};
      continue;
    }
    if (got.err && got.err->Is(base::ErrKind::kEof))
      return {0, frameEnd_ ? base::Eof() : base::UnexpectedEof()};
    if (got.err) return {0, got.err};
  }
}

base::IoResult wireSource::Read(std::span<uint8_t> p) {
  Entry::Private& s = *entry_->impl_;
  while (!p.empty()) {
    uint64_t g;
    int64_t wire;
    bool complete;
    {
      base::MutexLock lk(s.mu);
      if (s.closed) return {0, entryClosed()};
      if (size_t n = s.tail.copy(off_, p)) {
        off_ += int64_t(n);
        return {n, {}};
      }
      wire = s.wire;
      complete = s.complete;
      // Taken with wire, so a change in between ends the wait below.
      g = s.gen;
    }
    if (off_ < wire) {
      auto f = entry_->readFile();
      if (!f) return {0, f.error()};
      size_t k = size_t(std::min<int64_t>(int64_t(p.size()), wire - off_));
      base::IoResult r = preadFull((*f)->fd(), p.first(k), off_);
      off_ += int64_t(r.n);
      if (r.n > 0) return {r.n, {}};
      return {0, r.err};
    }
    if (complete) return {0, base::Eof()};
    if (!entry_->WaitMoreFor(kWireWait, g)) entry_->FlushDown();
  }
  return {};
}

base::Result<base::ByteVec> Entry::ReadFrom(int64_t offset, int64_t max) {
  bool compressed;
  int64_t written = 0;
  {
    base::MutexLock lk(impl_->mu);
    compressed = impl_->compressed;
    if (!compressed) {
      if (impl_->closed) return base::Fail(entryClosed());
      written = impl_->written;
      if (offset >= written || max <= 0) return base::ByteVec{};
      // A plain file holds the body as it came: its offsets are the body's.
      if (offset >= impl_->tail.begin() && offset < impl_->tail.end()) {
        base::ByteVec buf(size_t(std::min(max, impl_->tail.end() - offset)));
        buf.resize(impl_->tail.copy(offset, buf));
        return buf;
      }
    }
  }
  if (!compressed) {
    auto file = readFile();
    if (!file) return base::Fail(file.error());
    const FilePtr& f = *file;
    base::ByteVec buf(size_t(std::min(max, written - offset)));
    base::IoResult r = preadFull(f->fd(), buf, offset);
    buf.resize(r.n);
    if (r.err && !r.err->Is(base::ErrKind::kEof) && r.n == 0) return base::Fail(*r.err);
    return buf;
  }

  int64_t r = readable();
  if (offset >= r || max <= 0) return base::ByteVec{};
  base::ByteVec buf(size_t(std::min(max, r - offset)));
  base::MutexLock rl(impl_->readMu);
  auto& curs = impl_->curs;
  auto it = std::find_if(curs.begin(), curs.end(), [&](auto& c) { return c->pos == offset; });
  if (it == curs.end()) {
    if (auto st = impl_->seekLocked(*this, offset); !st) return base::Fail(st.error());
  } else {
    std::rotate(it, it + 1, curs.end());
  }
  cursor& c = *curs.back();
  size_t got = 0;
  base::OptError err;
  while (got < buf.size()) {
    base::IoResult res = c.dec->Read(std::span(buf).subspan(got));
    got += res.n;
    if (res.err) {
      if (!res.err->Is(base::ErrKind::kEof)) err = res.err;
      break;
    }
    if (res.n == 0) break;
  }
  c.pos += int64_t(got);
  buf.resize(got);
  // A decoder holds its window (up to the whole answer): one that has
  // reached the end of a finished entry is not kept for the entry's life.
  if (!err && c.pos >= r && IsComplete()) curs.pop_back();
  // One result carries bytes or an error: bytes go first, and the cursor,
  // left where they end, reports the error again at the next read.
  if (err && got == 0) return base::Fail(*err);
  return buf;
}

base::Status Entry::Private::seekLocked(Entry& e, int64_t offset) {
  decoderStarts.fetch_add(1, std::memory_order_relaxed);
  {
    base::MutexLock lk(mu);
    if (closed) return base::Fail(entryClosed());
  }
  auto dec = zstdReader::New(std::make_unique<wireSource>(&e));
  if (!dec) return base::Fail(dec.error());
  auto c = std::make_unique<cursor>();
  c->dec = std::move(*dec);
  if (offset > 0) {
    std::vector<uint8_t> scratch(kSkipChunk);
    int64_t left = offset;
    while (left > 0) {
      size_t ask = size_t(std::min<int64_t>(left, int64_t(kSkipChunk)));
      base::IoResult res = c->dec->Read(std::span(scratch).first(ask));
      if (res.err)
        return base::Fail(
            base::Error::Wrap("spool: seek " + std::to_string(offset) + ": ", *res.err));
      if (res.n == 0) return base::Fail("spool: seek " + std::to_string(offset) + ": short prefix");
      left -= int64_t(res.n);
    }
    c->pos = offset;
  }
  // Each cursor holds a decoder's window: the least recently used goes.
  if (curs.size() >= kMaxCursors) curs.erase(curs.begin());
  curs.push_back(std::move(c));
  return {};
}

bool Entry::HoldsDecoder() {
  base::MutexLock rl(impl_->readMu);
  return !impl_->curs.empty();
}

void Entry::closeCursor() {
  base::MutexLock rl(impl_->readMu);
  impl_->curs.clear();
}

int64_t DecoderStarts() { return decoderStarts.load(std::memory_order_relaxed); }

base::Status Entry::Close() {
  closeCursor();
  base::MutexLock lk(impl_->mu);
  impl_->closed = true;
  impl_->dropTailLocked();
  fdCache::Shared().Drop(impl_->id);
  FilePtr f = std::move(impl_->file);
  impl_->file.reset();
  // Only the last holder can report the close; a running read keeps the
  // descriptor open until it is done.
  if (f && f.use_count() == 1) return f->Close();
  return {};
}

}  // namespace spool
