// Manager: binds keys to entries across the active ("tmp") and idempotent
// ("idem") regions, with sidecars, recency eviction and restore at start.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/bytes.h"
#include "internal/base/json.h"
#include "internal/spool/internal.h"

namespace spool {

namespace {

constexpr int64_t kDefaultTmpBudget = int64_t(512) << 20;
constexpr int64_t kDefaultIdemBudget = int64_t(2) << 30;

std::string dataName(const Key& k) { return base::Hex(std::span(k.b).first(16)) + ".dat"; }

std::string sidecarPath(std::string_view data) {
  std::string s(data);
  if (s.ends_with(".dat")) s.resize(s.size() - 4);
  return s + ".meta";
}

std::string baseName(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// mkdir -p with mode for the missing parts.
base::Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(sysError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = mkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return base::Fail(sysError("mkdir", path, errno));
  return {};
}

// Names in the folder, in byte order, each with whether it is a directory;
// nullopt when the folder cannot be listed.
std::optional<std::vector<std::pair<std::string, bool>>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::pair<std::string, bool>> out;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    bool isDir = ::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.emplace_back(std::move(n), isDir);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Anyone else who can write here could swap a stored answer for another.
base::Status checkOwnDir(const std::string& path, bool region) {
  struct stat st;
  // The regions themselves must be real folders; the spool folder may be
  // reached through a link the operator made.
  if ((region ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0)
    return base::Fail(base::Error::Wrap("spool: ", sysError("stat", path, errno)));
  if (!S_ISDIR(st.st_mode)) return base::Fail("spool: " + path + " is not a directory");
  if (st.st_uid != ::geteuid())
    return base::Fail("spool: " + path + " is owned by another user (uid " +
                      std::to_string(st.st_uid) + ")");
  if (st.st_mode & S_IWOTH) return base::Fail("spool: " + path + " is writable by others");
  return {};
}

struct sidecar {
  std::string key;
  int64_t status = 0;
  base::ByteVec headers;
  int64_t written = 0;
  bool compressed = false;
  bool partial = false;
};

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Member names match case-insensitively; unknown ones are ignored and a
// member of the wrong type makes the whole sidecar unreadable.
std::optional<sidecar> parseSidecar(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  sidecar sc;
  if (j.is_null()) return sc;
  if (!j.is_object()) return std::nullopt;
  for (auto& [name, v] : j.items()) {
    std::string n = lower(name);
    if (v.is_null() &&
        (n == "key" || n == "status" || n == "headers" || n == "written" || n == "compressed" ||
         n == "partial"))
      continue;
    if (n == "key") {
      if (!v.is_string()) return std::nullopt;
      sc.key = v.get<std::string>();
    } else if (n == "status" || n == "written") {
      if (!v.is_number_integer()) return std::nullopt;
      (n == "status" ? sc.status : sc.written) = v.get<int64_t>();
    } else if (n == "headers") {
      if (!v.is_string()) return std::nullopt;
      sc.headers.clear();
      if (!base::Unbase64(v.get<std::string>(), &sc.headers)) return std::nullopt;
    } else if (n == "compressed" || n == "partial") {
      if (!v.is_boolean()) return std::nullopt;
      (n == "compressed" ? sc.compressed : sc.partial) = v.get<bool>();
    }
  }
  return sc;
}

// A sidecar larger than any head could make is not one: it is unreadable
// rather than read whole into memory at start.
constexpr size_t kMaxSidecar = 16 << 20;

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  File f(fd);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) return out;
    out.append(buf, size_t(r));
    if (out.size() > kMaxSidecar) return std::nullopt;
  }
}

}  // namespace

void fsQueue::SetRunner(Runner r) {
  auto p = r ? std::make_shared<const Runner>(std::move(r)) : nullptr;
  base::MutexLock lk(mu_);
  runner_ = std::move(p);
}

void fsQueue::Push(Job j) {
  base::MutexLock lk(mu_);
  jobs_.push_back(std::move(j));
  pushed_++;
}

void fsQueue::claimLocked(Ticket& t) {
  t.seq = pushed_;
  t.offloaded = runner_ != nullptr;
  // A running drain takes the new jobs too.
  if (running_) return;
  t.start = running_ = true;
  t.runner = runner_;
}

fsQueue::Ticket fsQueue::Queue(Job j) {
  Ticket t;
  base::MutexLock lk(mu_);
  jobs_.push_back(std::move(j));
  pushed_++;
  claimLocked(t);
  return t;
}

void fsQueue::Start(Ticket t) {
  if (t.offloaded) {
    if (t.start) (*t.runner)([self = shared_from_this()] { self->run(); });
    return;
  }
  // Without a runner the caller sees its work done, as if it had done it
  // itself, whoever runs it.
  if (t.start) run();
  waitFor(t.seq);
}

bool fsQueue::claim(Ticket& t) {
  base::MutexLock lk(mu_);
  if (finished_ == pushed_) return false;
  claimLocked(t);
  return true;
}

void fsQueue::Kick() {
  if (Ticket t; claim(t)) Start(std::move(t));
}

void fsQueue::run() {
  std::vector<Job> batch;
  base::MutexLock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      running_ = false;
      done_.SignalAll();
      return;
    }
    // All that is queued in one take. The queue's storage goes round
    // through spare_, so that a push under the lock seldom allocates.
    batch.swap(jobs_);
    if (jobs_.capacity() < spare_.capacity()) jobs_.swap(spare_);
    lk.Unlock();
    for (Job& j : batch) {
      j();
      j = nullptr;  // what it held goes before the next job starts
    }
    uint64_t n = batch.size();
    batch.clear();
    lk.Lock();
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
    finished_ += n;
    done_.SignalAll();
  }
}

void fsQueue::waitFor(uint64_t seq) {
  base::MutexLock lk(mu_);
  while (finished_ < seq) done_.Wait(mu_);
}

void fsQueue::Drain() {
  Ticket t;
  if (!claim(t)) return;
  uint64_t upTo = t.seq;
  Start(std::move(t));
  waitFor(upTo);
}

bool fsQueue::Idle() {
  base::MutexLock lk(mu_);
  return finished_ == pushed_;
}

bool ManagerCore::touchLocked(Slot& slot) {
  Entry::Private& s = *slot.e->impl_;
  bool idem, opening;
  {
    base::MutexLock lk(s.mu);
    s.lastAccess = std::chrono::system_clock::now();
    idem = s.inIdem;
    opening = s.opening;
  }
  LRU& l = idem ? idemLRU : tmpLRU;
  l.splice(l.begin(), l, slot.elem);
  return opening;
}

bool ManagerCore::waitCreated(Entry& e) {
  Entry::Private& s = *e.impl_;
  base::MutexLock el(s.mu);
  while (s.opening) s.notify.Wait(s.mu);
  return !s.closed;
}

void ManagerCore::unreserve(const std::shared_ptr<Entry>& e, const std::string& name) {
  Entry::Private& s = *e->impl_;
  base::MutexLock lk(mu);
  if (auto it = entries.find(e->GetKey()); it != entries.end() && it->second.e == e) {
    tmpLRU.erase(it->second.elem);
    entries.erase(it);
  }
  if (auto n = names.find(name); n != names.end() && n->second == e->GetKey()) names.erase(n);
  // No file was made, so there is none to delete.
  base::MutexLock el(s.mu);
  s.closed = true;
  s.uncountLocked();
  s.opening = false;
  s.notify.SignalAll();
}

base::Status ManagerCore::promote(const std::shared_ptr<Entry>& e, State reason,
                                  std::function<void(base::Status)> landed) {
  fsQueue::Job job = [self = shared_from_this(), e, reason, landed = std::move(landed)] {
    base::Status st = self->promoteNow(e, reason);
    e->retireFile();
    if (landed) landed(std::move(st));
  };
  std::optional<fsQueue::Ticket> t;
  {
    // A removal and the manager's close mark the entry closed under its mu,
    // so this lock alone tells whether the table still holds it; queued
    // under it, the job goes before the deletion of any later removal.
    base::MutexLock el(e->impl_->mu);
    if (!e->impl_->closed) t = fs->Queue(std::move(job));
  }
  // Dropped: the job finds the entry closed and only reports.
  if (!t) {
    job();
    return {};
  }
  fs->Start(std::move(*t));
  return {};
}

base::Status ManagerCore::promoteNow(const std::shared_ptr<Entry>& e, State reason) {
  Entry::Private& s = *e->impl_;
  State st;
  bool inIdem;
  std::string path;
  {
    base::MutexLock el(s.mu);
    st = s.state;
    inIdem = s.inIdem;
    path = s.path;
    if (s.closed) return {};
  }
  if (st == State::kComplete) reason = State::kComplete;
  if (inIdem && st == reason) return {};
  // The files change only here, on the one running job; the table may
  // change meanwhile, and a removal queued by then runs after this job.
  std::string target = inIdem ? path : dir + "/idem/" + baseName(path);
  if (!inIdem && ::rename(path.c_str(), target.c_str()) != 0)
    return base::Fail(
        base::Error::Wrap("spool: rename: ", sysError("rename " + path, target, errno)));
  // Written beside the data file once it is in "idem", where a restart
  // finds it. Until the data file is there, a restart removes both anyway.
  writeSidecar(*e, &target);
  // The entry's region, totals, list and state change in one step, so the
  // table never shows it half moved.
  base::MutexLock lk(mu);
  {
    base::MutexLock el(s.mu);
    s.path = std::move(target);
    s.inIdem = true;
    s.recountLocked();
    s.state = reason;
  }
  auto it = entries.find(e->GetKey());
  if (it == entries.end() || it->second.e != e) return {};
  idemLRU.splice(idemLRU.begin(), inIdem ? idemLRU : tmpLRU, it->second.elem);
  evictLocked();
  return {};
}

// Only an entry in "idem" can outlive a restart, so only there is a head
// worth a sidecar before the end; "tmp" is emptied at every start, and
// sparing the sidecar there saves a file write and a rename per request.
void ManagerCore::persistHead(const std::shared_ptr<Entry>& e) {
  {
    base::MutexLock el(e->impl_->mu);
    // Still in "tmp": the promotion that moves it writes the sidecar.
    if (!e->impl_->inIdem) return;
  }
  fs->Start(fs->Queue([self = shared_from_this(), e] {
    bool write;
    {
      base::MutexLock el(e->impl_->mu);
      write = e->impl_->inIdem && !e->impl_->closed;
    }
    if (write) self->writeSidecar(*e);
  }));
}

void ManagerCore::writeSidecar(Entry& e, const std::string* at) {
  Entry::Private& s = *e.impl_;
  std::string path = at ? *at : std::string();
  int64_t status, written;
  base::Bytes headers;
  bool compressed, headSet, complete;
  {
    base::MutexLock el(s.mu);
    if (!at) path = s.path;
    status = s.headStatus;
    headers = s.headHeaders;
    written = s.written;
    compressed = s.compressed;
    headSet = s.headSet;
    complete = s.complete;
  }
  if (!headSet || path.empty()) return;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("key");
  w.String(e.GetKey().String());
  w.Key("status");
  w.Int(status);
  if (!headers.empty()) {
    w.Key("headers");
    w.Base64(headers.span());
  }
  w.Key("written");
  w.Int(written);
  if (compressed) {
    w.Key("compressed");
    w.Bool(true);
  }
  // Still being received: a restart must not pass what is on disk by then
  // off as the whole response.
  if (!complete) {
    w.Key("partial");
    w.Bool(true);
  }
  w.EndObject();
  const std::string& text = w.str();
  std::string meta = sidecarPath(path);
  std::string tmp = meta + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  File f(fd);
  base::IoResult r = pwriteFull(fd, base::AsBytes(text), 0);
  if (r.err || !f.Close()) {
    ::unlink(tmp.c_str());
    return;
  }
  if (::rename(tmp.c_str(), meta.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
}

void ManagerCore::removeLocked(std::shared_ptr<Entry> e) {
  Entry::Private& s = *e->impl_;
  std::string path;
  FilePtr f;
  bool inIdem;
  {
    base::MutexLock el(s.mu);
    path = s.path;
    f = std::move(s.file);
    s.file.reset();
    s.closed = true;
    s.dropTailLocked();
    inIdem = s.inIdem;
    s.uncountLocked();
  }
  if (auto it = entries.find(e->GetKey()); it != entries.end() && it->second.e == e) {
    (inIdem ? idemLRU : tmpLRU).erase(it->second.elem);
    entries.erase(it);
  }
  std::string name = baseName(path);
  if (auto n = names.find(name); n != names.end() && n->second == e->GetKey()) names.erase(n);
  if (path.empty()) {
    fdCache::Shared().Drop(s.id);
    e->closeCursor();
    return;
  }
  unlinking[name]++;
  // The rest waits for nothing under mu: the cursor's drop may wait a step
  // of a reader's wait for the writer, and the closes are system calls.
  // The path is taken as it stands when the job runs: a promotion queued
  // before may still move the files.
  fs->Push([self = shared_from_this(), e, name = std::move(name), f = std::move(f)]() mutable {
    fdCache::Shared().Drop(e->impl_->id);
    // A reader waiting in the wire source sees the closed file within one
    // wait step and lets readMu go.
    e->closeCursor();
    f.reset();  // a plain read still running keeps the descriptor until done
    std::string path;
    {
      base::MutexLock el(e->impl_->mu);
      path = e->impl_->path;
    }
    ::unlink(path.c_str());
    ::unlink(sidecarPath(path).c_str());
    base::MutexLock lk(self->mu);
    if (auto u = self->unlinking.find(name); u != self->unlinking.end() && --u->second == 0)
      self->unlinking.erase(u);
  });
}

int64_t ManagerCore::regionBytesLocked(bool idem) { return totals->bytes[idem].load(); }

std::shared_ptr<Entry> ManagerCore::pickVictim(LRU& l) {
  for (auto it = l.rbegin(); it != l.rend(); ++it)
    if ((*it)->GetState() != State::kActive) return *it;
  return nullptr;
}

void ManagerCore::evictLocked() {
  for (;;) {
    int64_t b = regionBytesLocked(false);
    if (b <= tmpBudget) break;
    auto v = pickVictim(tmpLRU);
    if (!v) break;
    removeLocked(v);
    evictions[0]++;
    if (onEvict) onEvict(v->GetKey());
    if (regionBytesLocked(false) >= b) break;
  }
  for (;;) {
    int64_t b = regionBytesLocked(true);
    if (b <= idemBudget || idemLRU.empty()) break;
    std::shared_ptr<Entry> v = idemLRU.back();
    removeLocked(v);
    evictions[1]++;
    if (onEvict) onEvict(v->GetKey());
    if (regionBytesLocked(true) >= b) break;
  }
}

void ManagerCore::restoreIdem() {
  std::string idem = dir + "/idem";
  auto listing = listDir(idem);
  if (!listing) return;
  for (auto& [name, isDir] : *listing) {
    size_t dot = name.rfind('.');
    if (isDir || dot == std::string::npos || name.substr(dot) != ".dat") continue;
    std::string data = idem + "/" + name;
    std::string meta = sidecarPath(data);
    std::optional<sidecar> sc;
    if (auto text = readFile(meta)) sc = parseSidecar(*text);
    base::ByteVec key;
    if (!sc || !base::Unhex(sc->key, &key) || key.size() != 32) {
      ::unlink(data.c_str());
      ::unlink(meta.c_str());
      continue;
    }
    // Stored entries hold no descriptor: readers open the file when they
    // need it, so the spool's size is bounded by its budget, not the limit.
    // Opened once here all the same: a file no reader could open is no entry.
    struct stat st;
    if (::lstat(data.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int fd = ::open(data.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    File opened(fd);
    if (::fstat(fd, &st) != 0) continue;
    std::shared_ptr<Entry> e(new Entry(Key::From(key.data()), weak_from_this()));
    Entry::Private& s = *e->impl_;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    base::MutexLock el(s.mu);  // the entry is nobody else's yet
    s.path = data;
    s.state = State::kComplete;
    s.inIdem = true;
    s.written = sc->written;
    s.complete = true;
    s.compressed = sc->compressed;
    s.wire = int64_t(st.st_size);
    s.headStatus = sc->status;
    s.headHeaders = base::Bytes::Own(std::move(sc->headers));
    s.headSet = true;
    bool cut = sc->partial;
    s.createdAt = s.lastAccess = mtime;
    if (s.written == 0 && !s.compressed) s.written = s.wire;
    // A count past what the file holds (damaged, or bytes a stopped
    // process never wrote) is an answer cut short, not a whole one.
    if (s.written < 0 || (!s.compressed && s.written > s.wire)) {
      s.written = std::clamp<int64_t>(s.written, 0, s.wire);
      cut = true;
    }
    // The scan reads the fields it needs under the lock itself.
    el.Unlock();
    int64_t decoded = e->scanEventsLockedFile();
    el.Lock();
    // A compressed count takes in what its compressor still held: only
    // what the file decodes to can be served.
    if (s.compressed && decoded >= 0 && decoded < s.written) {
      s.written = decoded;
      cut = true;
    }
    if (cut) s.err = base::Error("spool: response interrupted by a restart");
    el.Unlock();
    // Hand-copied files may name one key twice: the later name wins, and
    // the earlier one goes with only its own files.
    if (auto old = entries.find(e->GetKey()); old != entries.end()) removeLocked(old->second.e);
    el.Lock();
    s.totals = totals;
    s.recountLocked();
    el.Unlock();
    idemLRU.push_front(e);
    entries.emplace(e->GetKey(), Slot{e, idemLRU.begin()});
    names[name] = e->GetKey();
  }
}

void ManagerCore::resetTmp() {
  std::string tmp = dir + "/tmp";
  auto listing = listDir(tmp);
  if (!listing) return;
  for (auto& [name, isDir] : *listing)
    if (!isDir) ::unlink((tmp + "/" + name).c_str());
}

struct Manager::Private {
  std::shared_ptr<ManagerCore> core;
  int lockFd = -1;  // holds the folder's lock for the manager's life
  ~Private() {
    if (lockFd >= 0) ::close(lockFd);
  }
};

Manager::Manager() : impl_(std::make_unique<Private>()) {}

Manager::~Manager() { (void)Close(); }

base::Result<std::unique_ptr<Manager>> Manager::New(std::string dir, int64_t tmpBudget,
                                                    int64_t idemBudget) {
  if (dir.empty()) return base::Fail("spool: dir required");
  for (const char* region : {"/tmp", "/idem"}) {
    if (auto st = mkdirAll(dir + region, 0700); !st)
      return base::Fail(base::Error::Wrap("spool: mkdir: ", st.error()));
  }
  for (const char* sub : {"", "/tmp", "/idem"}) {
    if (auto st = checkOwnDir(dir + sub, *sub != 0); !st) return base::Fail(st.error());
  }
  // A second process on the same folder would empty the first one's active
  // region under its running answers.
  std::string lock = dir + "/lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Error::Wrap("spool: lock: ", sysError("open", lock, errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return base::Fail("spool: " + dir + " is in use by another running relay (lock " + lock +
                        " is held)");
    return base::Fail(base::Error::Wrap("spool: lock: ", sysError("flock", lock, err)));
  }
  std::unique_ptr<Manager> m(new Manager());
  m->impl_->lockFd = fd;
  auto c = std::make_shared<ManagerCore>();
  c->dir = std::move(dir);
  c->tmpBudget = tmpBudget <= 0 ? kDefaultTmpBudget : tmpBudget;
  c->idemBudget = idemBudget <= 0 ? kDefaultIdemBudget : idemBudget;
  {
    base::MutexLock lk(c->mu);
    c->restoreIdem();
    c->resetTmp();
    c->evictLocked();
  }
  c->fs->Kick();
  m->impl_->core = std::move(c);
  return m;
}

base::Result<std::pair<std::shared_ptr<Entry>, bool>> Manager::Acquire(const Key& key) {
  ManagerCore& c = *impl_->core;
  // A new key is the common case: its entry, list element and table nodes
  // are made before the lock, and its file is created after it, so a miss
  // holds the lock only for the look-ups and the links. A hit drops them.
  std::string name = dataName(key);
  std::string path = c.dir + "/tmp/" + name;
  std::shared_ptr<Entry> e(new Entry(key, impl_->core));
  Entry::Private& s = *e->impl_;
  {
    base::MutexLock el(s.mu);  // nobody else sees it yet
    s.path = path;
    s.totals = c.totals;
    s.opening = true;
  }
  LRU elem{e};
  ManagerCore::Table table;
  auto slot = table.extract(table.emplace(key, ManagerCore::Slot{}).first);
  ManagerCore::Names names;
  auto named = names.extract(names.emplace(name, key).first);
  for (;;) {
    std::shared_ptr<Entry> found;
    bool opening = false;
    {
      base::MutexLock lk(c.mu);
      if (c.closed) return base::Fail("spool: manager closed");
      auto it = c.entries.find(key);
      if (it == c.entries.end()) {
        if (auto n = c.names.find(name); n != c.names.end() && n->second != key)
          return base::Fail("spool: key shares data file " + name +
                            " with a live entry of another key");
        if (c.unlinking.contains(name)) {
          // Rare: the key's previous entry was just removed and its files
          // are still to be deleted.
          lk.Unlock();
          c.fs->Drain();
          continue;
        }
        // Reserved: whoever finds the key from now on waits for the file.
        c.tmpLRU.splice(c.tmpLRU.begin(), elem);
        slot.mapped() = ManagerCore::Slot{e, c.tmpLRU.begin()};
        c.entries.insert(std::move(slot));
        c.names.insert(std::move(named));
        break;
      }
      opening = c.touchLocked(it->second);
      found = it->second.e;
    }
    if (!opening || ManagerCore::waitCreated(*found)) return std::pair{std::move(found), true};
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int errnum = errno;
    c.unreserve(e, name);
    return base::Fail(base::Error::Wrap("spool: create: ", sysError("open", path, errnum)));
  }
  auto f = std::make_shared<File>(fd);
  base::MutexLock el(s.mu);
  // Closed meanwhile with the manager: the file is left as the close
  // leaves every other.
  if (!s.closed) s.file = std::move(f);
  s.opening = false;
  s.notify.SignalAll();
  return std::pair{std::move(e), false};
}

base::Result<std::shared_ptr<Entry>> Manager::Lookup(const Key& key) {
  ManagerCore& c = *impl_->core;
  std::shared_ptr<Entry> found;
  {
    base::MutexLock lk(c.mu);
    if (c.closed) return base::Fail("spool: manager closed");
    auto it = c.entries.find(key);
    if (it == c.entries.end()) return std::shared_ptr<Entry>();
    if (!c.touchLocked(it->second)) return it->second.e;
    found = it->second.e;
  }
  // Its creation failed: as if looked up before it began.
  if (!ManagerCore::waitCreated(*found)) return std::shared_ptr<Entry>();
  return found;
}

base::Status Manager::Detach(const std::shared_ptr<Entry>& e,
                             std::function<void(base::Status)> landed) {
  return impl_->core->promote(e, State::kDetached, std::move(landed));
}

void Manager::Settle() { impl_->core->fs->Drain(); }

base::Status Manager::Close() {
  ManagerCore& c = *impl_->core;
  // Promotions and deletions already begun reach the disk first.
  c.fs->Drain();
  base::MutexLock lk(c.mu);
  c.closed = true;
  for (auto& [k, slot] : c.entries) {
    const std::shared_ptr<Entry>& e = slot.e;
    base::MutexLock el(e->impl_->mu);
    e->impl_->file.reset();
    e->impl_->closed = true;
    e->impl_->dropTailLocked();
    fdCache::Shared().Drop(e->impl_->id);
  }
  return {};
}

void Manager::Forget(const std::shared_ptr<Entry>& e) {
  ManagerCore& c = *impl_->core;
  {
    base::MutexLock lk(c.mu);
    if (c.closed) return;
    auto it = c.entries.find(e->GetKey());
    if (it != c.entries.end() && it->second.e == e) c.removeLocked(e);
  }
  c.fs->Kick();
}

void Manager::OffLoad(std::function<void(std::move_only_function<void()>)> run) {
  impl_->core->fs->SetRunner(std::move(run));
}

bool Manager::FilesSettled() { return impl_->core->fs->Idle(); }

void Manager::OnEvict(std::function<void(const Key&)> fn) {
  base::MutexLock lk(impl_->core->mu);
  impl_->core->onEvict = std::move(fn);
}

int64_t Manager::TmpBudget() const { return impl_->core->tmpBudget; }
int64_t Manager::IdemBudget() const { return impl_->core->idemBudget; }

int64_t Manager::RegionBytes(bool idem) {
  base::MutexLock lk(impl_->core->mu);
  return impl_->core->regionBytesLocked(idem);
}

Manager::Totals Manager::Stats() {
  ManagerCore& c = *impl_->core;
  base::MutexLock lk(c.mu);
  Totals t;
  t.entries[0] = int64_t(c.tmpLRU.size());
  t.entries[1] = int64_t(c.idemLRU.size());
  for (int i = 0; i < 2; i++) {
    t.bytes[i] = c.regionBytesLocked(i == 1);
    t.evictions[i] = c.evictions[i];
  }
  return t;
}

size_t Manager::Len() {
  base::MutexLock lk(impl_->core->mu);
  return impl_->core->entries.size();
}

}  // namespace spool
