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
  {
    base::MutexLock lk(c->mu_);  // nobody else sees it yet; keeps the analysis simple
    c->logFd_ = fd;
    c->logPath_ = std::move(logPath);
    c->agg_.StartedAt = base::Rfc3339(c->now_());
  }
  c->statsPath_ = std::move(statsPath);
  if (!c->statsPath_.empty()) {
    c->tmpPath_ = TempPathFor(c->statsPath_);
    try {
      c->writer_ = std::thread([p = c.get()] { p->writerLoop(); });
    } catch (const std::system_error& e) {
      return base::Fail(fmt::format("stats: start the statistics writer: {}", e.what()));
    }
  }
  return c;
}

Collector::~Collector() {
  if (writer_.joinable()) {
    {
      base::MutexLock lk(mu_);
      stop_ = true;
    }
    wake_.SignalAll();
    writer_.join();
    rewrite(false);
  }
  if (logFd_ >= 0) ::close(logFd_);
}

void Collector::Observe(Record r) {
  base::MutexLock lk(mu_);
  r.Time = base::Rfc3339Nano(now_());
  const auto seriesNow = now_();

  // An average over no rated record keeps its last value: fix it before
  // the window's last rated record leaves.
  if (recent_.size() >= kWindow) {
    const Record& old = recent_.front();
    if (old.UpBps > 0 && r.UpBps <= 0 && upRated_ == 1) agg_.AvgUpBps = old.UpBps;
    if (old.DownBps > 0 && r.DownBps <= 0 && downRated_ == 1) agg_.AvgDownBps = old.DownBps;
  }
  upRated_ += r.UpBps > 0;
  downRated_ += r.DownBps > 0;
  recent_.push_back(std::move(r));
  while (recent_.size() > kWindow) {
    upRated_ -= recent_.front().UpBps > 0;
    downRated_ -= recent_.front().DownBps > 0;
    recent_.pop_front();
  }
  const Record& rec = recent_.back();
  addToSeriesLocked(rec, seriesNow);

  Agg& a = agg_;
  a.Requests++;
  a.UpdatedAt = base::Rfc3339(now_());
  if (rec.Status >= 400 || !rec.Err.empty()) a.Errors++;
  if (rec.BaseHit) a.BaseHits++;
  a.UpRaw += rec.UpRaw;
  a.UpWire += rec.UpWire;
  a.DownRaw += rec.DownRaw;
  a.DownWire += rec.DownWire;
  if (a.UpRaw > 0) a.UpRatio = double(a.UpWire) / double(a.UpRaw);
  a.Statuses[rec.Status]++;
  a.Encodings[rec.Encoding]++;
  if (!rec.Transport.empty()) a.Transport[rec.Transport]++;

  // Under the lock, so lines appear in the order the totals counted them.
  if (logFd_ >= 0) {
    std::string line = EncodeRecord(rec);
    line.push_back('\n');
    WriteAll(logFd_, line);  // a failed line is dropped; the totals stand
  }
  // Only the first record after a snapshot wakes the writer.
  const bool wake = !dirty_ && writer_.joinable();
  dirty_ = true;
  lk.Unlock();
  if (wake) wake_.Signal();
}

// The window's percentiles and averages are taken when a snapshot is, not
// per record: sorting the window for every request cost more than the rest
// of Observe.
Agg Collector::snapshotLocked() const {
  Agg a = agg_;
  std::vector<int64_t> total, wire, ttfb;
  total.reserve(recent_.size());
  wire.reserve(recent_.size());
  ttfb.reserve(recent_.size());
  double upSum = 0, downSum = 0;
  int64_t upN = 0, downN = 0;
  for (const Record& x : recent_) {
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

void Collector::addToSeriesLocked(const Record& r, std::chrono::system_clock::time_point t) {
  using std::chrono::seconds;
  int64_t secs = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  secs -= secs % kBucketSecs;  // toward zero, as the slot arithmetic below
  const std::chrono::system_clock::time_point at{seconds(secs)};
  const int64_t minute = secs / kBucketSecs;
  Bucket& b = series_[size_t(((minute % 30) + 30) % 30)];
  if (b.At != at) b = Bucket{at};
  b.UpRaw += r.UpRaw;
  b.UpWire += r.UpWire;
  b.Count++;
}

void Collector::writerLoop() {
  std::chrono::steady_clock::time_point last{};
  base::MutexLock lk(mu_);
  for (;;) {
    while (!dirty_ && !stop_) wake_.Wait(mu_);
    // Records arriving until the interval is over share one rewrite.
    const auto until = last + kRewriteInterval;
    while (!stop_ && wake_.WaitUntil(mu_, until)) {
    }
    if (stop_) return;
    lk.Unlock();
    last = std::chrono::steady_clock::now();
    rewrite(false);
    lk.Lock();
  }
}

void Collector::rewrite(bool force) {
  if (statsPath_.empty()) return;
  base::MutexLock fl(fileMu_);
  std::string text;
  {
    base::MutexLock lk(mu_);
    if (!dirty_ && !force) return;
    dirty_ = false;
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

base::Status Collector::Close() {
  rewrite(true);
  base::MutexLock lk(mu_);
  if (logFd_ < 0) return {};
  int fd = std::exchange(logFd_, -1);
  if (::close(fd) != 0) return base::Fail(SysError("close", logPath_, errno));
  return {};
}

base::Status Collector::Reopen() {
  std::string path;
  {
    base::MutexLock lk(mu_);  // a rolled-over Reopen(path) may be changing it
    path = logPath_;
  }
  return Reopen(std::move(path));
}

base::Status Collector::Reopen(std::string path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  base::MutexLock lk(mu_);
  std::swap(fd, logFd_);
  logPath_ = std::move(path);
  if (fd >= 0) ::close(fd);
  return {};
}

Agg Collector::Snapshot() const {
  base::MutexLock lk(mu_);
  return snapshotLocked();
}

}  // namespace stats
