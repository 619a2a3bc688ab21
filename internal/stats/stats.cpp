#include "internal/stats/stats.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/base/json.h"

namespace stats {

namespace {

constexpr size_t kWindow = 500;
constexpr int64_t kBucketSecs = 60;

// Go-style "op path: reason" with the reason in lower case.
base::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
  return base::Error(fmt::format("{} {}: {}", op, path, why));
}

// mkdir -p with mode 0755 for each missing level.
base::Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysError("mkdir", dir, ENOTDIR));
  }
  size_t end = dir.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(dir.substr(0, slash)); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Fail(SysError("mkdir", dir, errno));
  return {};
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// A hidden name beside the statistics file, so the rename stays within one
// file system; unique per process and collector, so writers never share it.
std::string TempPathFor(const std::string& statsPath) {
  static std::atomic<uint64_t> seq{0};
  const size_t slash = statsPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : statsPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? statsPath : statsPath.substr(slash + 1);
  return fmt::format("{}.{}.{}.{}.tmp", dir, name, ::getpid(), seq.fetch_add(1) + 1);
}

// Position n*p truncated, kept inside the list.
int64_t Quantile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto i = size_t(double(sorted.size()) * p);
  if (i >= sorted.size()) i = sorted.size() - 1;
  return sorted[i];
}

template <class Map>
void WriteCounts(base::JsonWriter& w, std::string_view key, const Map& m) {
  std::vector<std::pair<std::string, int64_t>> rows;
  rows.reserve(m.size());
  for (const auto& [k, v] : m) {
    if constexpr (std::is_same_v<typename Map::key_type, std::string>)
      rows.emplace_back(k, v);
    else
      rows.emplace_back(std::to_string(k), v);
  }
  // Text order of the key, also for numeric keys ("200" < "404" < "50").
  std::sort(rows.begin(), rows.end());
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : rows) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
}

}  // namespace

std::string EncodeRecord(const Record& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("t");
  w.String(r.Time);
  w.Key("method");
  w.String(r.Method);
  w.Key("path");
  w.String(r.Path);
  w.Key("status");
  w.Int(r.Status);
  w.Key("enc");
  w.String(r.Encoding);
  w.Key("base_hit");
  w.Bool(r.BaseHit);
  w.Key("up_raw");
  w.Int(r.UpRaw);
  w.Key("up_wire");
  w.Int(r.UpWire);
  w.Key("down_raw");
  w.Int(r.DownRaw);
  w.Key("down_wire");
  w.Int(r.DownWire);
  w.Key("ms_total");
  w.Int(r.MsTotal);
  w.Key("ms_encode");
  w.Int(r.MsEncode);
  w.Key("ms_wire");
  w.Int(r.MsWire);
  w.Key("ms_decode");
  w.Int(r.MsDecode);
  w.Key("ms_upstream");
  w.Int(r.MsUpstrm);
  w.Key("up_bps");
  w.Float(r.UpBps);
  w.Key("down_bps");
  w.Float(r.DownBps);
  w.Key("transport");
  w.String(r.Transport);
  if (!r.Err.empty()) {
    w.Key("err");
    w.String(r.Err);
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeAgg(const Agg& a) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Key("started_at");
  w.String(a.StartedAt);
  w.Key("updated_at");
  w.String(a.UpdatedAt);
  w.Key("requests");
  w.Int(a.Requests);
  w.Key("errors");
  w.Int(a.Errors);
  w.Key("base_hits");
  w.Int(a.BaseHits);
  w.Key("up_raw");
  w.Int(a.UpRaw);
  w.Key("up_wire");
  w.Int(a.UpWire);
  w.Key("down_raw");
  w.Int(a.DownRaw);
  w.Key("down_wire");
  w.Int(a.DownWire);
  w.Key("up_ratio");
  w.Float(a.UpRatio);
  w.Key("p50_ms");
  w.Int(a.P50Ms);
  w.Key("p90_ms");
  w.Int(a.P90Ms);
  w.Key("p50_wire_ms");
  w.Int(a.P50Wire);
  w.Key("p90_wire_ms");
  w.Int(a.P90Wire);
  w.Key("p50_ttfb_ms");
  w.Int(a.P50TTFB);
  w.Key("p90_ttfb_ms");
  w.Int(a.P90TTFB);
  w.Key("avg_up_bps");
  w.Float(a.AvgUpBps);
  w.Key("avg_down_bps");
  w.Float(a.AvgDownBps);
  WriteCounts(w, "statuses", a.Statuses);
  WriteCounts(w, "encodings", a.Encodings);
  WriteCounts(w, "transport", a.Transport);
  w.EndObject();
  return w.Take();
}

// The ring: the producer writes tail and the slots beyond it, the consumer
// head and the slots before tail. Each side's counter on its own cache line.
struct Collector::Shard {
  Shard(uint64_t owner, size_t size) : owner(owner), ring(new Entry[size]), mask(size - 1) {}

  const uint64_t owner;  // the thread's token
  const std::unique_ptr<Entry[]> ring;
  const size_t mask;
  alignas(64) std::atomic<uint64_t> tail{0};
  uint64_t headSeen = 0;    // the producer's last look at head
  std::atomic<int> fd{-1};  // the log fd the producer is writing to
  alignas(64) std::atomic<uint64_t> head{0};
  std::atomic<bool> spilled{false};
  base::Mutex spillMu;
  std::vector<Entry> spill GUARDED_BY(spillMu);
};

namespace {

std::atomic<uint64_t> g_lastCollector{0};
std::atomic<uint64_t> g_lastThread{0};

}  // namespace

Collector::Collector() : id_(g_lastCollector.fetch_add(1) + 1) {}

base::Result<std::unique_ptr<Collector>> Collector::New(std::string logPath,
                                                        std::string statsPath) {
  std::string dir;
  if (size_t slash = logPath.rfind('/'); slash != std::string::npos)
    dir = slash == 0 ? "/" : logPath.substr(0, slash);
  if (!dir.empty()) {
    if (auto s = MkdirAll(dir); !s) return base::Fail(s.error());
  }
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(SysError("open", logPath, errno));
  std::unique_ptr<Collector> c(new Collector());
  c->logFd_.store(fd);
  {
    base::MutexLock lk(c->logMu_);  // nobody else sees it yet; keeps the analysis simple
    c->logPath_ = std::move(logPath);
  }
  {
    base::MutexLock lk(c->mu_);
    c->agg_.StartedAt = base::Rfc3339(c->now_.load()());
  }
  c->statsPath_ = std::move(statsPath);
  if (!c->statsPath_.empty()) c->tmpPath_ = TempPathFor(c->statsPath_);
  // Also without a statistics file: the writer keeps the rings drained.
  try {
    c->writer_ = std::thread([p = c.get()] { p->writerLoop(); });
  } catch (const std::system_error& e) {
    return base::Fail(fmt::format("stats: start the statistics writer: {}", e.what()));
  }
  return c;
}

Collector::~Collector() {
  if (writer_.joinable()) {
    {
      base::MutexLock lk(stopMu_);
      stop_ = true;
    }
    stopCv_.SignalAll();
    state_.fetch_or(kStop);
    state_.notify_all();
    writer_.join();
    rewrite(false);
  }
  if (int fd = logFd_.load(); fd >= 0) ::close(fd);
}

Collector::Shard& Collector::shard() {
  struct Cache {
    uint64_t collector = 0;
    Shard* shard = nullptr;
  };
  thread_local Cache cache;
  if (cache.collector == id_) return *cache.shard;
  thread_local const uint64_t token = g_lastThread.fetch_add(1) + 1;
  base::MutexLock lk(regMu_);
  Shard* s = nullptr;
  for (const auto& x : shards_) {
    if (x->owner == token) s = x.get();
  }
  if (s == nullptr) s = shards_.emplace_back(std::make_unique<Shard>(token, ringSize_)).get();
  cache = {id_, s};
  return *s;
}

void Collector::Observe(Record r) {
  const auto now = now_.load(std::memory_order_relaxed)();
  r.Time = base::Rfc3339Nano(now);
  Shard& s = shard();
  writeLine(s, r);
  Entry e;
  e.At = now;
  e.Status = r.Status;
  e.BaseHit = r.BaseHit;
  e.Failed = !r.Err.empty();
  e.UpRaw = r.UpRaw;
  e.UpWire = r.UpWire;
  e.DownRaw = r.DownRaw;
  e.DownWire = r.DownWire;
  e.MsTotal = r.MsTotal;
  e.MsWire = r.MsWire;
  e.MsUpstrm = r.MsUpstrm;
  e.UpBps = r.UpBps;
  e.DownBps = r.DownBps;
  e.Encoding = std::move(r.Encoding);
  e.Transport = std::move(r.Transport);
  publish(s, std::move(e));
}

void Collector::writeLine(Shard& s, const Record& r) {
  int fd = logFd_.load();
  if (fd < 0) return;
  std::string line = EncodeRecord(r);
  line.push_back('\n');
  // Mark, then check the fd is still the log's: either Reopen sees the mark
  // and waits, or this sees the new fd.
  for (;;) {
    s.fd.store(fd);
    const int cur = logFd_.load();
    if (cur == fd) break;
    fd = cur;
    if (fd < 0) {
      s.fd.store(-1, std::memory_order_release);
      return;
    }
  }
  WriteAll(fd, line);  // a failed line is dropped; the totals stand
  s.fd.store(-1, std::memory_order_release);
}

void Collector::publish(Shard& s, Entry e) {
  // Sequentially consistent, as the load of state_ below: a rewrite clears
  // kDirty before it reads seq_, so it either waits for this record or this
  // sees kDirty clear and wakes it.
  e.Seq = seq_.fetch_add(1);
  const uint64_t t = s.tail.load(std::memory_order_relaxed);
  const size_t size = s.mask + 1;
  if (t - s.headSeen == size) s.headSeen = s.head.load(std::memory_order_acquire);
  if (t - s.headSeen < size) {
    s.ring[t & s.mask] = std::move(e);
    s.tail.store(t + 1, std::memory_order_release);
  } else {
    spills_.fetch_add(1, std::memory_order_relaxed);
    size_t spilled;
    {
      base::MutexLock lk(s.spillMu);
      s.spill.push_back(std::move(e));
      s.spilled.store(true, std::memory_order_release);
      spilled = s.spill.size();
    }
    // A writer stuck in the file system drains nothing: past a ring's worth
    // the loop folds its records itself, so what waits stays bounded.
    if (spilled >= size) {
      base::MutexLock lk(mu_);
      drainLocked();
    }
  }
  // Only the first record after a rewrite began wakes the writer.
  if ((state_.load() & kDirty) == 0 && (state_.fetch_or(kDirty) & kDirty) == 0) state_.notify_one();
}

void Collector::drainLocked() const {
  const uint64_t upTo = seq_.load();
  for (;;) {
    {
      base::MutexLock lk(regMu_);
      for (const auto& sp : shards_) {
        Shard& s = *sp;
        uint64_t h = s.head.load(std::memory_order_relaxed);
        const uint64_t t = s.tail.load(std::memory_order_acquire);
        for (; h != t; h++) pending_.push_back(std::move(s.ring[h & s.mask]));
        s.head.store(t, std::memory_order_release);
        if (s.spilled.load(std::memory_order_acquire)) {
          base::MutexLock sl(s.spillMu);
          for (Entry& e : s.spill) pending_.push_back(std::move(e));
          s.spill.clear();
          s.spilled.store(false, std::memory_order_relaxed);
        }
      }
    }
    std::sort(pending_.begin(), pending_.end(),
              [](const Entry& a, const Entry& b) { return a.Seq < b.Seq; });
    size_t n = 0;
    while (n < pending_.size() && pending_[n].Seq == folded_) {
      foldLocked(pending_[n++]);
      folded_++;
    }
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(n));
    if (folded_ >= upTo) return;
    // A record numbered below upTo is still on its way to its ring.
    std::this_thread::yield();
  }
}

void Collector::foldLocked(Entry& e) const {
  // An average over no rated record keeps its last value: fix it before
  // the window's last rated record leaves.
  if (recent_.size() >= kWindow) {
    const Sample& old = recent_.front();
    if (old.UpBps > 0 && e.UpBps <= 0 && upRated_ == 1) agg_.AvgUpBps = old.UpBps;
    if (old.DownBps > 0 && e.DownBps <= 0 && downRated_ == 1) agg_.AvgDownBps = old.DownBps;
  }
  upRated_ += e.UpBps > 0;
  downRated_ += e.DownBps > 0;
  recent_.push_back(Sample{e.MsTotal, e.MsWire, e.MsUpstrm, e.UpBps, e.DownBps});
  while (recent_.size() > kWindow) {
    upRated_ -= recent_.front().UpBps > 0;
    downRated_ -= recent_.front().DownBps > 0;
    recent_.pop_front();
  }
  addToSeriesLocked(e);

  Agg& a = agg_;
  a.Requests++;
  lastAt_ = e.At;
  if (e.Status >= 400 || e.Failed) a.Errors++;
  if (e.BaseHit) a.BaseHits++;
  a.UpRaw += e.UpRaw;
  a.UpWire += e.UpWire;
  a.DownRaw += e.DownRaw;
  a.DownWire += e.DownWire;
  if (a.UpRaw > 0) a.UpRatio = double(a.UpWire) / double(a.UpRaw);
  a.Statuses[e.Status]++;
  a.Encodings[std::move(e.Encoding)]++;
  if (!e.Transport.empty()) a.Transport[std::move(e.Transport)]++;
  unwritten_ = true;
}

// The window's percentiles and averages are taken when a snapshot is, not
// per record: sorting the window for every request cost more than the rest
// of Observe.
Agg Collector::snapshotLocked() const {
  Agg a = agg_;
  if (a.Requests > 0) a.UpdatedAt = base::Rfc3339(lastAt_);
  std::vector<int64_t> total, wire, ttfb;
  total.reserve(recent_.size());
  wire.reserve(recent_.size());
  ttfb.reserve(recent_.size());
  double upSum = 0, downSum = 0;
  int64_t upN = 0, downN = 0;
  for (const Sample& x : recent_) {
    total.push_back(x.MsTotal);
    wire.push_back(x.MsWire);
    if (x.MsUpstrm > 0) ttfb.push_back(x.MsUpstrm);
    if (x.UpBps > 0) {
      upSum += x.UpBps;
      upN++;
    }
    if (x.DownBps > 0) {
      downSum += x.DownBps;
      downN++;
    }
  }
  std::sort(total.begin(), total.end());
  std::sort(wire.begin(), wire.end());
  std::sort(ttfb.begin(), ttfb.end());
  a.P50Ms = Quantile(total, 0.5);
  a.P90Ms = Quantile(total, 0.9);
  a.P50Wire = Quantile(wire, 0.5);
  a.P90Wire = Quantile(wire, 0.9);
  a.P50TTFB = Quantile(ttfb, 0.5);
  a.P90TTFB = Quantile(ttfb, 0.9);
  if (upN > 0) a.AvgUpBps = upSum / double(upN);
  if (downN > 0) a.AvgDownBps = downSum / double(downN);

  return a;
}

void Collector::addToSeriesLocked(const Entry& e) const {
  using std::chrono::seconds;
  int64_t secs = std::chrono::duration_cast<seconds>(e.At.time_since_epoch()).count();
  secs -= secs % kBucketSecs;  // toward zero, as the slot arithmetic below
  const std::chrono::system_clock::time_point at{seconds(secs)};
  const int64_t minute = secs / kBucketSecs;
  Bucket& b = series_[size_t(((minute % 30) + 30) % 30)];
  if (b.At != at) b = Bucket{at};
  b.UpRaw += e.UpRaw;
  b.UpWire += e.UpWire;
  b.Count++;
}

void Collector::writerLoop() {
  std::chrono::steady_clock::time_point last{};
  for (;;) {
    uint32_t st;
    while ((st = state_.load()) == 0) state_.wait(0);
    if (st & kStop) return;
    {
      // Records arriving until the interval is over share one rewrite.
      base::MutexLock lk(stopMu_);
      const auto until = last + kRewriteInterval;
      while (!stop_ && stopCv_.WaitUntil(stopMu_, until)) {
      }
      if (stop_) return;
    }
    last = std::chrono::steady_clock::now();
    rewrite(false);
  }
}

void Collector::rewrite(bool force) {
  base::MutexLock fl(fileMu_);
  std::string text;
  {
    base::MutexLock lk(mu_);
    state_.fetch_and(~kDirty);  // before drainLocked reads seq_: see publish
    drainLocked();
    if (statsPath_.empty() || (!unwritten_ && !force)) return;
    unwritten_ = false;
    text = EncodeAgg(snapshotLocked());
  }
  // Failures are ignored: the next record brings another rewrite. ext4
  // starts writing a file back when it replaces another by rename; at ten
  // rewrites a second at most, that stays cheap.
  int fd = ::open(tmpPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = WriteAll(fd, text);
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmpPath_.c_str(), statsPath_.c_str()) != 0) {
    ::unlink(tmpPath_.c_str());
    return;
  }
  rewrites_.fetch_add(1, std::memory_order_relaxed);
}

void Collector::Flush() { rewrite(false); }

size_t Collector::spilled() {
  base::MutexLock lk(regMu_);
  size_t n = 0;
  for (const auto& s : shards_) {
    base::MutexLock sl(s->spillMu);
    n += s->spill.size();
  }
  return n;
}

void Collector::waitUnused(int fd) {
  std::vector<Shard*> shards;
  {
    // A shard registered after this was taken loads logFd_ after the swap.
    base::MutexLock lk(regMu_);
    for (const auto& s : shards_) shards.push_back(s.get());
  }
  for (Shard* s : shards) {
    while (s->fd.load() == fd) std::this_thread::yield();
  }
}

base::Status Collector::Close() {
  rewrite(true);
  base::MutexLock lk(logMu_);
  const int fd = logFd_.exchange(-1);
  if (fd < 0) return {};
  waitUnused(fd);
  if (::close(fd) != 0) return base::Fail(SysError("close", logPath_, errno));
  return {};
}

base::Status Collector::Reopen() {
  std::string path;
  {
    base::MutexLock lk(logMu_);  // a rolled-over Reopen(path) may be changing it
    path = logPath_;
  }
  return Reopen(std::move(path));
}

base::Status Collector::Reopen(std::string path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  base::MutexLock lk(logMu_);
  const int old = logFd_.exchange(fd);
  logPath_ = std::move(path);
  if (old >= 0) {
    waitUnused(old);
    ::close(old);
  }
  return {};
}

Agg Collector::Snapshot() const {
  base::MutexLock lk(mu_);
  drainLocked();
  return snapshotLocked();
}

}  // namespace stats
