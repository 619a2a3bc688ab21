// Collector: one JSON line per request, running totals and percentiles over
// the last 500 records, rewritten to the statistics file at every Observe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"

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
  static base::Result<std::unique_ptr<Collector>> New(std::string logPath, std::string statsPath);
  ~Collector();
  void Observe(Record r);
  base::Status Close();

  Agg Snapshot() const;  // tests

 private:
  friend struct CollectorTestPeer;  // tests: clock and series

  Collector() = default;
  void writeStatsLocked();
  void addToSeriesLocked(const Record& r, std::chrono::system_clock::time_point t);

  mutable std::mutex mu_;
  Agg agg_;
  std::deque<Record> recent_;
  std::string logPath_;
  std::string statsPath_;
  std::array<Bucket, 30> series_{};
  int logFd_ = -1;
  std::chrono::system_clock::time_point (*now_)() = [] { return std::chrono::system_clock::now(); };
};

}  // namespace stats
