// Collector: one JSON line per request, appended by Observe itself, and
// running totals and percentiles over the last 500 records.
//
// The statistics file is written by one background thread per collector: the
// first record after a quiet spell is written at once, later ones at most
// every 100 ms, and Close and the destructor write the last snapshot. Each
// rewrite goes to a temporary file in the same folder that is renamed over
// the old one, so a reader sees a complete snapshot or the previous one,
// never an empty or torn file.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace stats {

struct Record {
  std::string Time;  // stamped by Observe
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  std::string Encoding;
  bool BaseHit = false;
  int64_t UpRaw = 0;
  int64_t UpWire = 0;
  int64_t DownRaw = 0;
  int64_t DownWire = 0;
  int64_t MsTotal = 0;
  int64_t MsEncode = 0;
  int64_t MsWire = 0;
  int64_t MsDecode = 0;
  int64_t MsUpstrm = 0;
  double UpBps = 0;
  double DownBps = 0;
  std::string Transport;
  std::string Err;
};

struct Bucket {
  std::chrono::system_clock::time_point At;
  int64_t UpRaw = 0;
  int64_t UpWire = 0;
  int64_t Count = 0;
};

struct Agg {
  std::string StartedAt;
  std::string UpdatedAt;
  int64_t Requests = 0, Errors = 0, BaseHits = 0;
  int64_t UpRaw = 0, UpWire = 0, DownRaw = 0, DownWire = 0;
  double UpRatio = 0;
  int64_t P50Ms = 0, P90Ms = 0, P50Wire = 0, P90Wire = 0, P50TTFB = 0, P90TTFB = 0;
  double AvgUpBps = 0, AvgDownBps = 0;
  std::map<int64_t, int64_t> Statuses;
  std::map<std::string, int64_t> Encodings;
  std::map<std::string, int64_t> Transport;
  std::vector<Bucket> Series;  // never filled, never written
};

// The log line (without its LF) and the statistics file text.
std::string EncodeRecord(const Record& r);
std::string EncodeAgg(const Agg& a);

class Collector {
 public:
  // The least time between two background rewrites of the statistics file.
  static constexpr std::chrono::milliseconds kRewriteInterval{100};

  static base::Result<std::unique_ptr<Collector>> New(std::string logPath, std::string statsPath);
  // Writes the statistics file if records arrived since its last rewrite.
  ~Collector();
  // Appends the log line before it returns; the statistics file follows
  // within kRewriteInterval plus one rewrite.
  void Observe(Record r);
  // Writes the statistics file now if records arrived since its last
  // rewrite: for a process about to end by a signal.
  void Flush();
  // Writes the statistics file now, then closes the log. Records observed
  // afterwards still reach the statistics file, but not the log.
  base::Status Close();
  // Opens the log's path anew, for after it was moved away (log rotation);
  // later lines go to the new file. The statistics file needs nothing: each
  // rewrite replaces whatever stands at its path.
  base::Status Reopen();
  // Switches the log to path (a date-stamped name that rolled over).
  base::Status Reopen(std::string path);

  Agg Snapshot() const;  // tests

 private:
  friend struct CollectorTestPeer;  // tests: clock, series, rewrite count

  Collector() = default;
  Agg snapshotLocked() const REQUIRES(mu_);
  void addToSeriesLocked(const Record& r, std::chrono::system_clock::time_point t) REQUIRES(mu_);
  void writerLoop() EXCLUDES(mu_);
  // Rewrites the statistics file when records arrived since the last
  // rewrite, or always when force is set.
  void rewrite(bool force) EXCLUDES(fileMu_, mu_);

  // Lifetime: the writer thread runs from New until the destructor joins it.

  // Constant once New returns.
  std::string statsPath_;
  std::string tmpPath_;
  std::thread writer_;  // not joinable without a statistics file

  // Held across taking a snapshot and renaming it into place, so snapshots
  // land in the order they were taken.
  base::Mutex fileMu_ ACQUIRED_BEFORE(mu_);

  // The totals, the window, the series, the log and the writer's wake-up;
  // Observe holds it for one record and its log line.
  mutable base::Mutex mu_;
  Agg agg_ GUARDED_BY(mu_);
  std::deque<Record> recent_ GUARDED_BY(mu_);
  int64_t upRated_ GUARDED_BY(mu_) = 0;  // records in recent_ with a rate
  int64_t downRated_ GUARDED_BY(mu_) = 0;
  std::string logPath_ GUARDED_BY(mu_);
  std::array<Bucket, 30> series_ GUARDED_BY(mu_){};
  int logFd_ GUARDED_BY(mu_) = -1;
  std::chrono::system_clock::time_point (*now_)() GUARDED_BY(mu_) = [] {
    return std::chrono::system_clock::now();
  };
  bool dirty_ GUARDED_BY(mu_) = false;  // records observed since the last snapshot was taken
  bool stop_ GUARDED_BY(mu_) = false;
  base::CondVar wake_;  // the writer's, with mu_

  std::atomic<int64_t> rewrites_{0};  // files renamed into place
};

}  // namespace stats
