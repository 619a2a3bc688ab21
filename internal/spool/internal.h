// Private state of spool entries and the manager, shared by the package's
// sources. Nothing outside internal/spool includes this.
#pragma once

#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/downlink/downlink.h"
#include "internal/spool/spool.h"

namespace spool {

// An open data file. Shared so that a read running without the entry's lock
// keeps the descriptor alive (and its number unreused) after a close.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // Closes now; only for the sole owner, to report the close's error.
  base::Status Close();

 private:
  int fd_;
};
using FilePtr = std::shared_ptr<File>;

// Read descriptors of finished entries, so that a stored entry costs no
// descriptor while nobody reads it. Bounded, least recently used out first;
// an evicted descriptor stays open until its last running read lets go.
class fdCache {
 public:
  explicit fdCache(size_t capacity) : cap_(capacity) {}
  // The process-wide cache every entry uses.
  static fdCache& Shared();
  FilePtr Find(uint64_t id);
  void Put(uint64_t id, FilePtr f);
  void Drop(uint64_t id);
  size_t Len();

 private:
  using list = std::list<std::pair<uint64_t, FilePtr>>;
  std::mutex mu_;
  size_t cap_;
  list lru_;  // most recent first
  std::unordered_map<uint64_t, list::iterator> index_;
};

// "<op> <path>: <reason>", the form of the platform errors in wrapped causes.
base::Error sysError(std::string_view op, std::string_view path, int errnum);
inline base::Error entryClosed() {
  return base::Error("spool: entry closed", base::ErrKind::kEntryClosed);
}

// Positional I/O of whole spans; short counts only at end of file or error.
base::IoResult preadFull(int fd, std::span<uint8_t> p, int64_t off);
base::IoResult pwriteFull(int fd, std::span<const uint8_t> p, int64_t off);

// The byte sink of a compressed entry's Compressor; runs with the entry's
// mu held by whoever drives the compressor.
class sinkWriter : public base::Writer {
 public:
  explicit sinkWriter(Entry* e) : entry_(e) {}
  base::IoResult Write(std::span<const uint8_t> p) override;

 private:
  Entry* entry_;
};

// The decoder's input: the data file up to wire, waiting for it to grow.
class wireSource : public base::Reader {
 public:
  explicit wireSource(Entry* e) : entry_(e) {}
  base::IoResult Read(std::span<uint8_t> p) override;

 private:
  Entry* entry_;
  int64_t off_ = 0;
};

struct DStreamFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

// A streaming zstd decoder reading from a Reader, itself a Reader that ends
// with "EOF" after a whole stream and "unexpected EOF" inside a frame.
class zstdReader : public base::Reader {
 public:
  static base::Result<std::unique_ptr<zstdReader>> New(std::unique_ptr<base::Reader> src);
  base::IoResult Read(std::span<uint8_t> p) override;

 private:
  std::unique_ptr<base::Reader> src_;
  std::unique_ptr<ZSTD_DStream, DStreamFree> ds_;
  std::vector<uint8_t> inBuf_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool frameEnd_ = true;  // nothing begun, or the last frame completed
  base::OptError err_;    // decoding errors stick
};

struct cursor {
  std::unique_ptr<zstdReader> dec;
  int64_t pos = 0;
};

struct ManagerCore;
using LRU = std::list<std::shared_ptr<Entry>>;

// The data-file bytes of each region ([0] tmp, [1] idem), kept current by
// the entries themselves so eviction checks cost O(1), not a table scan.
struct RegionTotals {
  std::atomic<int64_t> bytes[2]{};
};

struct Entry::Private {
  std::weak_ptr<ManagerCore> mgr;  // empty for a standalone entry
  std::string path;
  const uint64_t id = nextID();  // names the entry in the fdCache
  FilePtr file;                  // the writer's, until the entry is finished and placed
  bool closed = false;           // removed or closed: no file is opened any more
  std::mutex mu;
  State state = State::kActive;
  bool inIdem = false;
  int64_t written = 0;
  bool complete = false;
  base::OptError err;
  std::condition_variable notify;  // with gen: every change bumps and notifies
  bool compressed = false;
  std::unique_ptr<downlink::Compressor> cmpr;
  int64_t wire = 0;
  bool wantCompress = false;
  bool decided = false;
  std::vector<uint8_t> pending;
  std::mutex readMu;
  // One per reader position (a reader's next read starts where its last
  // ended), the most recently used last; guarded by readMu.
  std::vector<std::unique_ptr<cursor>> curs;
  int64_t headStatus = 0;
  base::Bytes headHeaders;
  bool headSet = false;
  std::chrono::system_clock::time_point createdAt;
  std::chrono::system_clock::time_point lastAccess;
  std::vector<EventMark> events;
  uint64_t gen = 0;
  bool uncacheable = false;
  std::optional<LRU::iterator> elem;  // guarded by the manager's mu
  std::unique_ptr<sinkWriter> sink;
  // Set while the entry is in its manager's table; what it adds to a region.
  std::shared_ptr<RegionTotals> totals;
  int64_t counted = 0;
  bool countedIdem = false;

  // Called after any change of written, wire, compressed or inIdem.
  void recountLocked() {
    if (!totals) return;
    int64_t now = compressed ? wire : written;
    totals->bytes[countedIdem] -= counted;
    totals->bytes[inIdem] += now;
    counted = now;
    countedIdem = inIdem;
  }
  void uncountLocked() {
    if (totals) totals->bytes[countedIdem] -= counted;
    totals.reset();
    counted = 0;
  }

  void wakeLocked() {
    gen++;
    notify.notify_all();
    for (auto& [id, fn] : watchers) fn();
  }
  // Readers on event loops: called with mu held on every change, so each
  // must only hand the news on (post to its loop), never call back in.
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers;
  uint64_t nextWatch = 0;
  int64_t readableLocked() const { return written - (cmpr ? cmpr->Pending() : 0); }
  bool settleCompressionLocked(size_t n);
  base::Status writePlainLocked(std::span<const uint8_t> p);
  void finishLocked();
  void scanEventsLocked(std::span<const uint8_t> b, int64_t base);

  static uint64_t nextID() {
    static std::atomic<uint64_t> n{0};
    return ++n;
  }
};

// The manager's state; entries hold it weakly so that an entry outliving its
// manager simply stops calling in.
struct ManagerCore : std::enable_shared_from_this<ManagerCore> {
  std::string dir;
  int64_t tmpBudget = 0;
  int64_t idemBudget = 0;
  std::mutex mu;
  std::unordered_map<Key, std::shared_ptr<Entry>, codec::HashHasher> entries;
  // Data-file name to the key of the live entry that holds it: a name is
  // only half a key, and two keys must never share one file.
  std::unordered_map<std::string, Key> names;
  std::shared_ptr<RegionTotals> totals = std::make_shared<RegionTotals>();
  LRU tmpLRU;
  LRU idemLRU;
  int64_t evictions[2]{};  // [0] tmp, [1] idem
  bool closed = false;
  std::function<void(const Key&)> onEvict;  // guarded by mu

  base::Status promote(const std::shared_ptr<Entry>& e, State reason);
  void persistHead(const std::shared_ptr<Entry>& e);
  void writeSidecarLocked(Entry& e);
  void removeLocked(std::shared_ptr<Entry> e);  // by value: the table may hold the last reference
  int64_t regionBytesLocked(bool idem);
  void evictLocked();
  std::shared_ptr<Entry> pickVictim(LRU& l);
  void restoreIdem();
  void resetTmp();
  void touchLocked(Entry& e);
};

}  // namespace spool
