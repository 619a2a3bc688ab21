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
}  // namespace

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
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void fdCache::Put(uint64_t id, FilePtr f) {
  FilePtr out;  // closed outside the lock
  std::lock_guard lk(mu_);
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
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return;
  out = std::move(it->second->second);
  lru_.erase(it->second);
  index_.erase(it);
}

size_t fdCache::Len() {
  std::lock_guard lk(mu_);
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
  Entry::Private& s = *entry_->p_;
  if (!s.file) return {0, entryClosed()};
  base::IoResult r = pwriteFull(s.file->fd(), p, s.wire);
  s.wire += int64_t(r.n);
  s.recountLocked();
  return r;
}

Entry::Entry(const Key& key) : Key_(key), p_(std::make_unique<Private>()) {
  p_->sink = std::make_unique<sinkWriter>(this);
  p_->createdAt = p_->lastAccess = std::chrono::system_clock::now();
}

Entry::~Entry() = default;

base::Result<std::shared_ptr<Entry>> Entry::NewStandalone(const Key& key, std::string path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return base::Fail(base::Error::Wrap("spool: create: ", sysError("open", path, errno)));
  std::shared_ptr<Entry> e(new Entry(key));
  e->p_->file = std::make_shared<File>(fd);
  e->p_->path = std::move(path);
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
  wire += int64_t(p.size());
  written += int64_t(p.size());
  recountLocked();
  return {};
}

void Entry::Private::finishLocked() {
  if (complete) return;
  auto record = [&](const base::Error& e) {
    if (!err) err = e;
  };
  if (wantCompress && !decided && !pending.empty()) {
    std::vector<uint8_t> held = std::move(pending);
    pending.clear();
    if (settleCompressionLocked(held.size())) {
      base::IoResult r = cmpr->Write(held);
      if (r.err)
        record(*r.err);
      else
        written += int64_t(held.size());
    } else if (auto st = writePlainLocked(held); !st) {
      record(st.error());
    }
  }
  if (cmpr) {
    if (!cmpr->Closed()) {
      if (auto st = cmpr->Close(); !st) record(st.error());
    }
    cmpr.reset();
  }
  complete = true;
  wakeLocked();
}

void Entry::failLocked(std::unique_lock<std::mutex>& lk, base::Error err) {
  p_->err = std::move(err);
  p_->finishLocked();
  auto mgr = p_->mgr.lock();
  lk.unlock();
  if (mgr) (void)mgr->promote(shared_from_this(), State::kComplete);
  retireFile();
}

base::Result<FilePtr> Entry::readFile() {
  Private& s = *p_;
  std::string path;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return base::Fail(entryClosed());
    if (s.file) return s.file;
    path = s.path;
  }
  fdCache& cache = fdCache::Shared();
  if (FilePtr f = cache.Find(s.id)) return f;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  int errnum = errno;
  std::lock_guard lk(s.mu);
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
  std::lock_guard lk(p_->mu);
  if (!p_->complete || !p_->file || p_->closed) return;
  fdCache::Shared().Put(p_->id, std::move(p_->file));
  p_->file.reset();
}

void Entry::finishAppendLocked(std::unique_lock<std::mutex>& lk) {
  p_->lastAccess = std::chrono::system_clock::now();
  p_->wakeLocked();
  lk.unlock();
}

void Entry::SetHead(int64_t status, base::Bytes headers) {
  std::shared_ptr<ManagerCore> mgr;
  {
    std::lock_guard lk(p_->mu);
    if (p_->headSet) return;
    p_->headStatus = status;
    p_->headHeaders = std::move(headers);
    p_->headSet = true;
    mgr = p_->mgr.lock();
  }
  if (mgr) mgr->persistHead(shared_from_this());
}

HeadInfo Entry::Head() {
  std::lock_guard lk(p_->mu);
  if (!p_->headSet) return {};
  return {p_->headStatus, p_->headHeaders, true};
}

bool Entry::EnableCompression() {
  std::lock_guard lk(p_->mu);
  if (p_->written != 0 || p_->cmpr || p_->compressed) return false;
  p_->wantCompress = true;
  return true;
}

Decision Entry::Decided() {
  std::lock_guard lk(p_->mu);
  if (!p_->wantCompress) return {true, p_->compressed};
  return {p_->decided, p_->compressed};
}

Decision Entry::ForceDecide() {
  std::lock_guard lk(p_->mu);
  Private& s = *p_;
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
  std::lock_guard lk(p_->mu);
  return p_->compressed;
}

base::Status Entry::Append(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::unique_lock lk(p_->mu);
  Private& s = *p_;
  if (s.closed) return base::Fail(entryClosed());
  // The writer never appends after its finish; refusing keeps the stored
  // body (and a finished compressed stream) intact if it ever did.
  if (s.complete) return base::Fail("spool: append after finish");
  if (!s.wantCompress || s.decided) {
    int64_t base = s.written;
    if (s.cmpr) {
      base::IoResult r = s.cmpr->Write(p);
      s.written += int64_t(r.n);
      if (r.err) {
        base::Error e = *r.err;
        failLocked(lk, e);
        return base::Fail(std::move(e));
      }
    } else if (auto st = s.writePlainLocked(p); !st) {
      failLocked(lk, st.error());
      return st;
    }
    s.scanEventsLocked(p, base);
  } else {
    int64_t h = int64_t(s.pending.size());
    s.pending.insert(s.pending.end(), p.begin(), p.end());
    if (s.pending.size() >= kDecideBytes) {
      std::vector<uint8_t> held = std::move(s.pending);
      s.pending.clear();
      if (s.settleCompressionLocked(held.size())) {
        base::IoResult r = s.cmpr->Write(held);
        s.written += int64_t(held.size());
        if (r.err) {
          base::Error e = *r.err;
          failLocked(lk, e);
          return base::Fail(std::move(e));
        }
      } else if (auto st = s.writePlainLocked(held); !st) {
        failLocked(lk, st.error());
        return st;
      }
    }
    s.scanEventsLocked(p, h);
  }
  finishAppendLocked(lk);
  return {};
}

void Entry::Finish(base::OptError err) {
  std::shared_ptr<ManagerCore> mgr;
  bool was;
  {
    std::lock_guard lk(p_->mu);
    if (err) p_->err = std::move(err);
    was = p_->complete;
    p_->finishLocked();
    mgr = p_->mgr.lock();
  }
  if (!was && mgr) (void)mgr->promote(shared_from_this(), State::kComplete);
  retireFile();
}

void Entry::MarkUncacheable() {
  std::lock_guard lk(p_->mu);
  p_->uncacheable = true;
}

bool Entry::Uncacheable() {
  std::lock_guard lk(p_->mu);
  return p_->uncacheable;
}

int64_t Entry::Written() {
  std::lock_guard lk(p_->mu);
  return p_->written;
}

bool Entry::IsComplete() {
  std::lock_guard lk(p_->mu);
  return p_->complete;
}

base::OptError Entry::Err() {
  std::lock_guard lk(p_->mu);
  return p_->err;
}

State Entry::GetState() {
  std::lock_guard lk(p_->mu);
  return p_->state;
}

uint64_t Entry::Gen() {
  std::lock_guard lk(p_->mu);
  return p_->gen;
}

bool Entry::WaitMore(uint64_t g) {
  std::unique_lock lk(p_->mu);
  p_->notify.wait(lk, [&] { return p_->complete || p_->gen != g; });
  return true;
}

bool Entry::WaitMoreFor(std::chrono::nanoseconds d, uint64_t g) {
  if (d <= std::chrono::nanoseconds::zero()) return WaitMore(g);
  auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock lk(p_->mu);
  return p_->notify.wait_until(lk, deadline, [&] { return p_->complete || p_->gen != g; });
}

uint64_t Entry::Watch(std::function<void()> wake) {
  std::lock_guard lk(p_->mu);
  if (p_->complete) return 0;
  uint64_t id = ++p_->nextWatch;
  p_->watchers.emplace_back(id, std::move(wake));
  return id;
}

void Entry::Unwatch(uint64_t id) {
  std::function<void()> gone;  // destroyed outside the lock
  bool last;
  {
    std::lock_guard lk(p_->mu);
    auto& w = p_->watchers;
    auto it = std::find_if(w.begin(), w.end(), [id](auto& x) { return x.first == id; });
    if (it == w.end()) return;
    gone = std::move(it->second);
    w.erase(it);
    last = w.empty();
  }
  if (last) ReaderDone();
}

void Entry::ReaderDone() {
  {
    std::lock_guard lk(p_->mu);
    if (!p_->watchers.empty()) return;
  }
  // The last reader left, perhaps half-way: its decoder's window would
  // otherwise stay with the stored entry. A later reader seeks afresh.
  closeCursor();
}

bool Entry::FlushDown() {
  std::lock_guard lk(p_->mu);
  Private& s = *p_;
  if (!s.cmpr || !s.file) return false;
  int64_t before = s.readableLocked();
  if (!s.cmpr->Flush()) return false;
  if (s.readableLocked() <= before) return false;
  s.wakeLocked();
  return true;
}

int64_t Entry::readable() {
  std::lock_guard lk(p_->mu);
  return p_->readableLocked();
}

int64_t Entry::Wire() {
  std::lock_guard lk(p_->mu);
  return p_->wire;
}

std::string Entry::Path() {
  std::lock_guard lk(p_->mu);
  return p_->path;
}

std::vector<EventMark> Entry::Events() {
  std::lock_guard lk(p_->mu);
  return p_->events;
}

}  // namespace spool
