// Collector: one JSON line per request, appended by Observe itself, and
// running totals and percentiles over the last 500 records.
//
// The statistics file is written by one background thread per collector: the
// first record after a quiet spell is written at once, later ones at most
// every 100 ms, and Close and the destructor write the last snapshot. Each
// rewrite goes to a temporary file in the same folder that is renamed over
// the old one, so a reader sees a complete snapshot or the previous one,
// never an empty or torn file.
//
// Observe runs on the event loops and takes no lock that another thread
// holds. Each observing thread owns a shard of the collector: it writes its
// log line with one write(2) to the O_APPEND log (lines of two threads may
// interleave in either order, each line whole) and hands a compact record to
// its shard's single-producer ring, numbered from one atomic sequence. The
// consumers (the writer thread, Snapshot, Flush, Close) drain all shards
// under mu_, which no loop takes, and fold the records in sequence order, so
// the 500-window is the last 500 observed. A consumer that reads the
// sequence waits for the records numbered below it that are still between
// their number and their ring, a few instructions of the loop's.
//
// A full ring spills to its shard's overflow list under a mutex that only
// then is shared with a consumer: a loop never waits on the writer, which
// may be in the middle of a rename, and nothing is lost. Once the list holds
// a ring's worth, the loop folds the records itself (the consumers hold mu_
// only to fold, never over file I/O), so a stuck writer bounds it. The ring holds
// 4096 records (0.7 MiB), two rewrite intervals of one loop at 20,000
// requests a second; the writer drains it about once an interval.
//
// The writer sleeps on an atomic word that the first record after a rewrite
// sets and notifies (libstdc++ makes no system call when nobody waits); the
// interval and the stop use a condition variable of the writer's own.
//
// The log's fd is an atomic; a loop marks the fd it writes to in its shard
// and checks it is still current, and Reopen and Close wait until no shard
// marks the old fd before they close it, so a loop never writes to an fd
// number that was closed and given to another file.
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
  friend struct CollectorTestPeer;  // tests: clock, series, rewrite count, ring size

  // What the totals and the window need of a record.
  struct Entry {
    uint64_t Seq = 0;
    std::chrono::system_clock::time_point At;
    int64_t Status = 0;
    bool BaseHit = false;
    bool Failed = false;
    int64_t UpRaw = 0, UpWire = 0, DownRaw = 0, DownWire = 0;
    int64_t MsTotal = 0, MsWire = 0, MsUpstrm = 0;
    double UpBps = 0, DownBps = 0;
    std::string Encoding;
    std::string Transport;
  };
  struct Sample {  // one record of the window
    int64_t MsTotal = 0, MsWire = 0, MsUpstrm = 0;
    double UpBps = 0, DownBps = 0;
  };
  struct Shard;
  using Clock = std::chrono::system_clock::time_point (*)();

  static constexpr size_t kRingSize = 4096;
  static constexpr uint32_t kDirty = 1;  // records handed over since a rewrite began
  static constexpr uint32_t kStop = 2;

  Collector();
  // The calling thread's shard, registered on its first record.
  Shard& shard() EXCLUDES(regMu_);
  void writeLine(Shard& s, const Record& r);
  void publish(Shard& s, Entry e);
  // Folds every record numbered before the call, in sequence order.
  void drainLocked() const REQUIRES(mu_) EXCLUDES(regMu_);
  void foldLocked(Entry& e) const REQUIRES(mu_);
  Agg snapshotLocked() const REQUIRES(mu_);
  void addToSeriesLocked(const Entry& e) const REQUIRES(mu_);
  // Records in the overflow lists, not yet drained (tests).
  size_t spilled() EXCLUDES(regMu_);
  // Waits until no loop writes to fd, which is no longer logFd_.
  void waitUnused(int fd) EXCLUDES(regMu_);
  void writerLoop() EXCLUDES(mu_, stopMu_);
  // Rewrites the statistics file when records arrived since the last
  // rewrite, or always when force is set.
  void rewrite(bool force) EXCLUDES(fileMu_, mu_);

  // Lifetime: the writer thread runs from New until the destructor joins it.

  // Constant once New returns.
  const uint64_t id_;  // never reused in the process, unlike the address
  std::string statsPath_;
  std::string tmpPath_;
  std::thread writer_;

  // Held across taking a snapshot and renaming it into place, so snapshots
  // land in the order they were taken.
  base::Mutex fileMu_ ACQUIRED_BEFORE(mu_);

  // The consumers' side: what the drained records add up to. No loop takes
  // it. Snapshot drains too, hence mutable.
  mutable base::Mutex mu_ ACQUIRED_BEFORE(regMu_);
  mutable Agg agg_ GUARDED_BY(mu_);
  mutable std::deque<Sample> recent_ GUARDED_BY(mu_);
  mutable int64_t upRated_ GUARDED_BY(mu_) = 0;  // records in recent_ with a rate
  mutable int64_t downRated_ GUARDED_BY(mu_) = 0;
  mutable std::array<Bucket, 30> series_ GUARDED_BY(mu_){};
  mutable std::chrono::system_clock::time_point lastAt_ GUARDED_BY(mu_);
  mutable uint64_t folded_ GUARDED_BY(mu_) = 0;         // the next sequence number to fold
  mutable std::vector<Entry> pending_ GUARDED_BY(mu_);  // drained ahead of a gap
  mutable bool unwritten_ GUARDED_BY(mu_) = false;      // folded since the last snapshot taken

  // Taken by a loop only for its first record.
  mutable base::Mutex regMu_;
  std::vector<std::unique_ptr<Shard>> shards_ GUARDED_BY(regMu_);
  size_t ringSize_ GUARDED_BY(regMu_) = kRingSize;

  std::atomic<uint64_t> seq_{0};
  std::atomic<uint32_t> state_{0};  // kDirty, kStop: the writer's wake-up
  std::atomic<Clock> now_{+[] { return std::chrono::system_clock::now(); }};

  // The log: Reopen and Close take logMu_, loops only read logFd_.
  base::Mutex logMu_ ACQUIRED_BEFORE(regMu_);
  std::string logPath_ GUARDED_BY(logMu_);
  std::atomic<int> logFd_{-1};

  base::Mutex stopMu_;
  bool stop_ GUARDED_BY(stopMu_) = false;
  base::CondVar stopCv_;  // the writer's interval wait, with stopMu_

  std::atomic<int64_t> rewrites_{0};  // files renamed into place
  std::atomic<int64_t> spills_{0};    // records that found their ring full
};

}  // namespace stats
