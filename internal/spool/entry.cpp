// Entry: the write path, the compression decision, waiting and finishing.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/spool/internal.h"

namespace spool {

namespace {
constexpr size_t kDecideBytes = 512;
// Two of the conversation's reads: a reader a little behind still reads
// from memory.
constexpr size_t kTailMax = 64 << 10;

// The tails of every entry share one account: the process's budget bounds
// them, and a connection's does not pay for a neighbour's answer.
// Never destroyed: entries may outlive static destruction.
const std::shared_ptr<mem::Account>& tailAccount() {
  static auto* a = new std::shared_ptr<mem::Account>(mem::Account::New(nullptr));
  return *a;
}
}  // namespace

void tailBuf::append(int64_t off, std::span<const uint8_t> p, size_t max) {
  if (p.empty()) return;
  if (empty() || end() != off) {
    clear();
    at_ = off;
  }
  if (p.size() >= max) {
    buf_.clear();
    skip_ = 0;
    at_ = off + int64_t(p.size() - max);
    buf_.insert(buf_.end(), p.end() - ptrdiff_t(max), p.end());
    return;
  }
  size_t live = buf_.size() - skip_;
  if (live + p.size() > max) {
    size_t drop = live + p.size() - max;
    skip_ += drop;
    at_ += int64_t(drop);
  }
  // Moved down only once the dropped part is as large as the kept one, so
  // each byte is moved at most once on average.
  if (skip_ >= max / 2 && skip_ >= buf_.size() - skip_) {
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(skip_));
    skip_ = 0;
  }
  buf_.insert(buf_.end(), p.begin(), p.end());
}

size_t tailBuf::copy(int64_t off, std::span<uint8_t> out) const {
  if (off < begin() || off >= end()) return 0;
  size_t from = skip_ + size_t(off - at_);
  size_t n = std::min(out.size(), buf_.size() - from);
  std::memcpy(out.data(), buf_.data() + from, n);
  return n;
}

void tailBuf::clear() {
  buf_.clear();
  skip_ = 0;
}

void Entry::Private::keepTailLocked(int64_t off, std::span<const uint8_t> p) {
  tail.append(off, p, kTailMax);
  int64_t want = int64_t(tail.held());
  if (want == tailCharge.size()) return;
  if (tailCharge.size() == 0 && want > 0) tailCharge = mem::Charge(tailAccount(), 0);
  // No room: readers read the file, as they would behind the tail.
  if (!tailCharge.Resize(want)) dropTailLocked();
}

void Entry::Private::dropTailLocked() {
  tailBuf gone;
  std::swap(gone, tail);  // frees the buffer, not just its contents
  tailCharge.reset();
}

std::string String(State s) {
  switch (s) {
    case State::kActive:
      return "active";
    case State::kDetached:
      return "detached";
    case State::kComplete:
      return "complete";
  }
  return "unknown";
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status File::Close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return base::Fail(sysError("close", "", errno));
  return {};
}

fdCache& fdCache::Shared() {
  // A few hundred hot entries stay cheap to read, but never more than a
  // small share of the descriptor limit, which conversations need more.
  // Never destroyed: entries may outlive static destruction.
  static auto* c = [] {
    struct rlimit rl;
    size_t cap = 256;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      cap = std::clamp<size_t>(size_t(rl.rlim_cur / 8), 16, 256);
    return new fdCache(cap);
  }();
  return *c;
}

FilePtr fdCache::Find(uint64_t id) {
  base::MutexLock lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void fdCache::Put(uint64_t id, FilePtr f) {
  FilePtr out;  // closed outside the lock
  base::MutexLock lk(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    it->second->second = std::move(f);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(id, std::move(f));
  index_[id] = lru_.begin();
  if (lru_.size() > cap_) {
    out = std::move(lru_.back().second);
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

void fdCache::Drop(uint64_t id) {
  FilePtr out;
  base::MutexLock lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return;
  out = std::move(it->second->second);
  lru_.erase(it->second);
  index_.erase(it);
}

size_t fdCache::Len() {
  base::MutexLock lk(mu_);
  return lru_.size();
}

base::Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  // The platform's texts are capitalised; error texts here are lower case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = char(reason[0] - 'A' + 'a');
  std::string t(op);
  if (!path.empty()) t += " " + std::string(path);
  return base::Error(t + ": " + reason);
}

base::IoResult preadFull(int fd, std::span<uint8_t> p, int64_t off) {
  size_t got = 0;
  while (got < p.size()) {
    ssize_t r = ::pread(fd, p.data() + got, p.size() - got, off + int64_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {got, sysError("read", "", errno)};
    }
    if (r == 0) return {got, base::Eof()};
    got += size_t(r);
  }
  return {got, {}};
}

base::IoResult pwriteFull(int fd, std::span<const uint8_t> p, int64_t off) {
  size_t put = 0;
  while (put < p.size()) {
    ssize_t r = ::pwrite(fd, p.data() + put, p.size() - put, off + int64_t(put));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {put, sysError("write", "", errno)};
    }
    put += size_t(r);
  }
  return {put, {}};
}

base::IoResult sinkWriter::Write(std::span<const uint8_t> p) {
  Entry::Private& s = *entry_->impl_;
  s.mu.AssertHeld();  // the compressor's caller holds it
  if (!s.file) return {0, entryClosed()};
  base::IoResult r = pwriteFull(s.file->fd(), p, s.wire);
  s.keepTailLocked(s.wire, p.first(r.n));
  s.wire += int64_t(r.n);
  s.recountLocked();
  return r;
}

Entry::Entry(const Key& key, std::weak_ptr<ManagerCore> mgr)
    : Key_(key), impl_(std::make_unique<Private>(this, std::move(mgr))) {
  base::MutexLock lk(impl_->mu);  // nobody else sees it yet; keeps the analysis simple
  impl_->createdAt = impl_->lastAccess = std::chrono::system_clock::now();
}

Entry::~Entry() = default;

base::Result<std::shared_ptr<Entry>> Entry::NewStandalone(const Key& key, std::string path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return base::Fail(base::Error::Wrap("spool: create: ", sysError("open", path, errno)));
  std::shared_ptr<Entry> e(new Entry(key, {}));
  base::MutexLock lk(e->impl_->mu);
  e->impl_->file = std::make_shared<File>(fd);
  e->impl_->path = std::move(path);
  return e;
}

bool Entry::Private::settleCompressionLocked(size_t n) {
  decided = true;
  if (!wantCompress || compressed || n < kDecideBytes) return false;
  auto c = downlink::Compressor::New(sink.get());
  if (!c) {
    wantCompress = false;
    return false;
  }
  compressed = true;
  cmpr = std::move(*c);
  recountLocked();
  return true;
}

base::Status Entry::Private::writePlainLocked(std::span<const uint8_t> p) {
  if (!file) return base::Fail(entryClosed());
  base::IoResult r = pwriteFull(file->fd(), p, wire);
  if (r.err) return base::Fail(*r.err);
  keepTailLocked(wire, p);
  wire += int64_t(p.size());
  written += int64_t(p.size());
  recountLocked();
  return {};
}

void Entry::Private::finishLocked() {
  if (complete) return;
  if (wantCompress && !decided && !pending.empty()) {
    std::vector<uint8_t> held = std::move(pending);
    pending.clear();
    if (settleCompressionLocked(held.size())) {
      base::IoResult r = cmpr->Write(held);
      if (!r.err)
        written += int64_t(held.size());
      else if (!err)
        err = *r.err;
    } else if (auto st = writePlainLocked(held); !st && !err) {
      err = st.error();
    }
  }
  if (cmpr) {
    if (!cmpr->Closed()) {
      if (auto st = cmpr->Close(); !st && !err) err = st.error();
    }
    cmpr.reset();
  }
  complete = true;
  wakeLocked();
  if (watchers.empty()) dropTailLocked();
}

base::Result<FilePtr> Entry::readFile() {
  Private& s = *impl_;
  std::string path;
  {
    base::MutexLock lk(s.mu);
    if (s.closed) return base::Fail(entryClosed());
    if (s.file) return s.file;
    path = s.path;
  }
  fdCache& cache = fdCache::Shared();
  if (FilePtr f = cache.Find(s.id)) return f;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  int errnum = errno;
  base::MutexLock lk(s.mu);
  // A removal in between unlinked the file or is about to: report it as
  // such, and keep its descriptor out of the cache.
  if (s.closed) {
    if (fd >= 0) ::close(fd);
    return base::Fail(entryClosed());
  }
  if (fd < 0) return base::Fail(base::Error::Wrap("spool: ", sysError("open", path, errnum)));
  auto f = std::make_shared<File>(fd);
  cache.Put(s.id, f);
  return f;
}

void Entry::retireFile() {
  // Only after the finish's promotion: the path no longer changes, so a
  // reader may open it by name from now on.
  base::MutexLock lk(impl_->mu);
  if (!impl_->complete || !impl_->file || impl_->closed) return;
  fdCache::Shared().Put(impl_->id, std::move(impl_->file));
  impl_->file.reset();
}

void Entry::SetHead(int64_t status, base::Bytes headers) {
  std::shared_ptr<ManagerCore> mgr;
  {
    base::MutexLock lk(impl_->mu);
    if (impl_->headSet) return;
    impl_->headStatus = status;
    impl_->headHeaders = std::move(headers);
    impl_->headSet = true;
    mgr = impl_->mgr.lock();
  }
  if (mgr) mgr->persistHead(shared_from_this());
}

HeadInfo Entry::Head() {
  base::MutexLock lk(impl_->mu);
  if (!impl_->headSet) return {};
  return {impl_->headStatus, impl_->headHeaders, true};
}

bool Entry::EnableCompression() {
  base::MutexLock lk(impl_->mu);
  if (impl_->written != 0 || impl_->cmpr || impl_->compressed) return false;
  impl_->wantCompress = true;
  return true;
}

Decision Entry::Decided() {
  base::MutexLock lk(impl_->mu);
  if (!impl_->wantCompress) return {true, impl_->compressed};
  return {impl_->decided, impl_->compressed};
}

Decision Entry::ForceDecide() {
  Private& s = *impl_;
  base::MutexLock lk(s.mu);
  if (s.decided) return {true, s.compressed};
  // Other readers wait for this decision too: they hear of it now rather
  // than at their own time-out.
  if (s.wantCompress) {
    if (s.settleCompressionLocked(s.pending.size())) {
      std::vector<uint8_t> held = std::move(s.pending);
      s.pending.clear();
      base::IoResult r = s.cmpr->Write(held);
      if (!r.err)
        s.written += int64_t(held.size());
      else if (!s.err)
        s.err = *r.err;
      s.wakeLocked();
      return {true, true};
    }
    if (!s.pending.empty()) {
      if (auto st = s.writePlainLocked(s.pending); !st && !s.err) s.err = st.error();
      s.pending.clear();
    }
    s.wakeLocked();
    return {true, s.compressed};
  }
  s.decided = true;
  return {true, false};
}

bool Entry::Compressed() {
  base::MutexLock lk(impl_->mu);
  return impl_->compressed;
}

base::Status Entry::Private::appendLocked(std::span<const uint8_t> p) {
  if (!wantCompress || decided) {
    int64_t base = written;
    if (cmpr) {
      base::IoResult r = cmpr->Write(p);
      written += int64_t(r.n);
      if (r.err) return base::Fail(*r.err);
    } else if (auto st = writePlainLocked(p); !st) {
      return st;
    }
    scanEventsLocked(p, base);
    return {};
  }
  int64_t h = int64_t(pending.size());
  pending.insert(pending.end(), p.begin(), p.end());
  if (pending.size() >= kDecideBytes) {
    std::vector<uint8_t> held = std::move(pending);
    pending.clear();
    if (settleCompressionLocked(held.size())) {
      base::IoResult r = cmpr->Write(held);
      written += int64_t(held.size());
      if (r.err) return base::Fail(*r.err);
    } else if (auto st = writePlainLocked(held); !st) {
      return st;
    }
  }
  scanEventsLocked(p, h);
  return {};
}

base::Status Entry::Append(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::shared_ptr<ManagerCore> mgr;
  base::Status st;
  {
    Private& s = *impl_;
    base::MutexLock lk(s.mu);
    if (s.closed) return base::Fail(entryClosed());
    // The writer never appends after its finish; refusing keeps the stored
    // body (and a finished compressed stream) intact if it ever did.
    if (s.complete) return base::Fail("spool: append after finish");
    st = s.appendLocked(p);
    if (st) {
      s.lastAccess = std::chrono::system_clock::now();
      s.wakeLocked();
      return st;
    }
    // A failed write ends the entry: readers see the error at its end.
    s.err = st.error();
    s.finishLocked();
    mgr = s.mgr.lock();
  }
  if (mgr)
    (void)mgr->promote(shared_from_this(), State::kComplete);
  else
    retireFile();
  return st;
}

void Entry::Finish(base::OptError err) {
  std::shared_ptr<ManagerCore> mgr;
  bool was;
  {
    base::MutexLock lk(impl_->mu);
    if (err) impl_->err = std::move(err);
    was = impl_->complete;
    impl_->finishLocked();
    mgr = impl_->mgr.lock();
  }
  if (!was && mgr)
    (void)mgr->promote(shared_from_this(), State::kComplete);
  else
    retireFile();
}

void Entry::MarkUncacheable() {
  base::MutexLock lk(impl_->mu);
  impl_->uncacheable = true;
}

bool Entry::Uncacheable() {
  base::MutexLock lk(impl_->mu);
  return impl_->uncacheable;
}

int64_t Entry::Written() {
  base::MutexLock lk(impl_->mu);
  return impl_->written;
}

bool Entry::IsComplete() {
  base::MutexLock lk(impl_->mu);
  return impl_->complete;
}

base::OptError Entry::Err() {
  base::MutexLock lk(impl_->mu);
  return impl_->err;
}

State Entry::GetState() {
  base::MutexLock lk(impl_->mu);
  return impl_->state;
}

uint64_t Entry::Gen() {
  base::MutexLock lk(impl_->mu);
  return impl_->gen;
}

bool Entry::WaitMore(uint64_t g) {
  base::MutexLock lk(impl_->mu);
  while (!impl_->complete && impl_->gen == g) impl_->notify.Wait(impl_->mu);
  return true;
}

bool Entry::WaitMoreFor(std::chrono::nanoseconds d, uint64_t g) {
  if (d <= std::chrono::nanoseconds::zero()) return WaitMore(g);
  auto deadline = std::chrono::steady_clock::now() + d;
  base::MutexLock lk(impl_->mu);
  while (!impl_->complete && impl_->gen == g)
    if (!impl_->notify.WaitUntil(impl_->mu, deadline)) return impl_->complete || impl_->gen != g;
  return true;
}

uint64_t Entry::Watch(std::function<void()> wake) {
  base::MutexLock lk(impl_->mu);
  if (impl_->complete) return 0;
  uint64_t id = ++impl_->nextWatch;
  impl_->watchers.emplace_back(id, std::move(wake));
  return id;
}

void Entry::Unwatch(uint64_t id) {
  std::function<void()> gone;  // destroyed outside the lock
  bool last;
  {
    base::MutexLock lk(impl_->mu);
    auto& w = impl_->watchers;
    auto it = std::find_if(w.begin(), w.end(), [id](auto& x) { return x.first == id; });
    if (it == w.end()) return;
    gone = std::move(it->second);
    w.erase(it);
    last = w.empty();
    // A stored entry keeps no memory for readers that are gone.
    if (last && impl_->complete) impl_->dropTailLocked();
  }
  if (last) ReaderDone();
}

void Entry::ReaderDone() {
  {
    base::MutexLock lk(impl_->mu);
    if (!impl_->watchers.empty()) return;
  }
  // The last reader left, perhaps half-way: its decoder's window would
  // otherwise stay with the stored entry. A later reader seeks afresh.
  closeCursor();
}

bool Entry::FlushDown() {
  Private& s = *impl_;
  base::MutexLock lk(s.mu);
  if (!s.cmpr || !s.file) return false;
  int64_t before = s.readableLocked();
  if (!s.cmpr->Flush()) return false;
  if (s.readableLocked() <= before) return false;
  s.wakeLocked();
  return true;
}

int64_t Entry::readable() {
  base::MutexLock lk(impl_->mu);
  return impl_->readableLocked();
}

int64_t Entry::Wire() {
  base::MutexLock lk(impl_->mu);
  return impl_->wire;
}

std::string Entry::Path() {
  base::MutexLock lk(impl_->mu);
  return impl_->path;
}

std::vector<EventMark> Entry::Events() {
  base::MutexLock lk(impl_->mu);
  return impl_->events;
}

}  // namespace spool
