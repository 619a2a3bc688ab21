// Private state of spool entries and the manager, shared by the package's
// sources. Nothing outside internal/spool includes this.
#pragma once

#include <zstd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/mutex.h"
#include "internal/downlink/downlink.h"
#include "internal/loop/mem.h"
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
  const size_t cap_;
  // Taken last of the spool's locks: entries put and drop under their mu.
  base::Mutex mu_;
  list lru_ GUARDED_BY(mu_);  // most recent first
  std::unordered_map<uint64_t, list::iterator> index_ GUARDED_BY(mu_);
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
// mu held by whoever drives the compressor (the writer, or a reader's flush).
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

// The newest bytes of a growing data file, so that a live reader gets what
// was just written without reading the file back. Holds at most max bytes;
// older ones are on disk.
class tailBuf {
 public:
  bool empty() const { return buf_.size() == skip_; }
  int64_t begin() const { return at_; }
  int64_t end() const { return at_ + int64_t(buf_.size() - skip_); }
  size_t held() const { return buf_.capacity(); }
  // p was written at file offset off; a gap starts the tail afresh.
  void append(int64_t off, std::span<const uint8_t> p, size_t max);
  // Bytes from off (begin() <= off < end()) into out; how many.
  size_t copy(int64_t off, std::span<uint8_t> out) const;
  void clear();

 private:
  std::vector<uint8_t> buf_;
  size_t skip_ = 0;  // dropped bytes at the front of buf_, moved out in batches
  int64_t at_ = 0;   // file offset of buf_[skip_]
};

struct cursor {
  std::unique_ptr<zstdReader> dec;
  int64_t pos = 0;
};

// The manager's file-system work (renames, sidecars, deletions), run one
// job at a time in the order queued: on the runner's threads when one is set
// (the worker pool, so that no event loop waits on the disk), else by the
// caller of Kick or Start. Jobs are queued under the spool's locks and run
// without any held.
class fsQueue : public std::enable_shared_from_this<fsQueue> {
 public:
  using Job = std::move_only_function<void()>;
  using Runner = std::function<void(std::move_only_function<void()>)>;
  // What Queue leaves to its caller: the job's place, whether the jobs run
  // on the runner, and the runner to start when the queue was idle.
  struct Ticket {
    uint64_t seq = 0;
    bool offloaded = false;
    bool start = false;
    std::shared_ptr<const Runner> runner;
  };
  void SetRunner(Runner r) EXCLUDES(mu_);
  // For jobs queued under the manager's mu: a later Kick starts them.
  void Push(Job j) EXCLUDES(mu_);
  // Push and the idle check in one step; the caller passes the ticket to
  // Start once it holds no spool lock.
  Ticket Queue(Job j) EXCLUDES(mu_);
  // Without a runner, returns once the job has run.
  void Start(Ticket t) EXCLUDES(mu_);
  // Starts what is queued. Without a runner, returns once it has run. Never
  // with a spool lock held.
  void Kick() EXCLUDES(mu_);
  // Returns once everything queued before the call has run.
  void Drain() EXCLUDES(mu_);
  bool Idle() EXCLUDES(mu_);  // tests

 private:
  void claimLocked(Ticket& t) REQUIRES(mu_);
  bool claim(Ticket& t) EXCLUDES(mu_);  // false when nothing is left to run
  void run() EXCLUDES(mu_);
  void waitFor(uint64_t seq) EXCLUDES(mu_);

  // Taken last of all, after any spool lock.
  base::Mutex mu_;
  base::CondVar done_;
  std::vector<Job> jobs_ GUARDED_BY(mu_);
  std::vector<Job> spare_ GUARDED_BY(mu_);  // empty; storage for the next jobs_
  uint64_t pushed_ GUARDED_BY(mu_) = 0, finished_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const Runner> runner_ GUARDED_BY(mu_);
};

struct ManagerCore;
using LRU = std::list<std::shared_ptr<Entry>>;

// The data-file bytes of each region ([0] tmp, [1] idem), kept current by
// the entries themselves so eviction checks cost O(1), not a table scan.
struct RegionTotals {
  std::atomic<int64_t> bytes[2]{};
};

// An entry's state. Lifetime: made with its Entry and gone with it; an
// entry may outlive its manager (mgr is then empty).
//
// Locks, in the order they nest: the manager's mu (ManagerCore::mu), then
// readMu, then mu, then the fdCache's. Nothing calls into the manager
// while holding mu but to queue a file job (that queue's lock comes last);
// the watchers that run under it only post to a loop.
struct Entry::Private {
  Private(Entry* e, std::weak_ptr<ManagerCore> m)
      : mgr(std::move(m)), sink(std::make_unique<sinkWriter>(e)) {}

  // Constant after construction.
  const std::weak_ptr<ManagerCore> mgr;  // empty for a standalone entry
  const uint64_t id = nextID();          // names the entry in the fdCache
  const std::unique_ptr<sinkWriter> sink;

  // The read cursors of a compressed entry, held over a whole decoding
  // step, which may wait for the writer's next bytes.
  base::Mutex readMu ACQUIRED_BEFORE(mu);
  // One per reader position (a reader's next read starts where its last
  // ended), the most recently used last.
  std::vector<std::unique_ptr<cursor>> curs GUARDED_BY(readMu);

  // Everything the writer changes; held only for short steps (a write to
  // the data file at most), never while calling out.
  base::Mutex mu;
  std::string path GUARDED_BY(mu);  // changes once, when the manager moves it to "idem"
  FilePtr file GUARDED_BY(mu);      // the writer's, until the entry is finished and placed
  bool closed GUARDED_BY(mu) = false;  // removed or closed: no file is opened any more
  // From Acquire's reservation in the table until the data file exists;
  // whoever finds the entry meanwhile waits on notify.
  bool opening GUARDED_BY(mu) = false;
  State state GUARDED_BY(mu) = State::kActive;
  bool inIdem GUARDED_BY(mu) = false;
  int64_t written GUARDED_BY(mu) = 0;  // uncompressed bytes taken in
  int64_t wire GUARDED_BY(mu) = 0;     // bytes in the data file
  bool complete GUARDED_BY(mu) = false;
  base::OptError err GUARDED_BY(mu);
  bool compressed GUARDED_BY(mu) = false;
  std::unique_ptr<downlink::Compressor> cmpr GUARDED_BY(mu);
  bool wantCompress GUARDED_BY(mu) = false;
  bool decided GUARDED_BY(mu) = false;
  std::vector<uint8_t> pending GUARDED_BY(mu);  // held until the compression is decided
  int64_t headStatus GUARDED_BY(mu) = 0;
  base::Bytes headHeaders GUARDED_BY(mu);
  bool headSet GUARDED_BY(mu) = false;
  std::chrono::system_clock::time_point createdAt GUARDED_BY(mu);
  std::chrono::system_clock::time_point lastAccess GUARDED_BY(mu);
  std::vector<EventMark> events GUARDED_BY(mu);
  // What was last written to the data file, for live readers; counted
  // against the process's memory budget, refused (and read from the file)
  // when it has no room. Dropped once the entry is finished and nobody
  // watches it any more.
  tailBuf tail GUARDED_BY(mu);
  mem::Charge tailCharge GUARDED_BY(mu);
  bool uncacheable GUARDED_BY(mu) = false;
  // Every change bumps gen and signals notify (with mu).
  uint64_t gen GUARDED_BY(mu) = 0;
  base::CondVar notify;
  // Readers on event loops: called with mu held on every change, so each
  // must only hand the news on (post to its loop), never call back in.
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers GUARDED_BY(mu);
  uint64_t nextWatch GUARDED_BY(mu) = 0;
  // Set while the entry is in its manager's table; what it adds to a region.
  std::shared_ptr<RegionTotals> totals GUARDED_BY(mu);
  int64_t counted GUARDED_BY(mu) = 0;
  bool countedIdem GUARDED_BY(mu) = false;

  // Called after any change of written, wire, compressed or inIdem.
  void recountLocked() REQUIRES(mu) {
    if (!totals) return;
    int64_t now = compressed ? wire : written;
    totals->bytes[countedIdem] -= counted;
    totals->bytes[inIdem] += now;
    counted = now;
    countedIdem = inIdem;
  }
  void uncountLocked() REQUIRES(mu) {
    if (totals) totals->bytes[countedIdem] -= counted;
    totals.reset();
    counted = 0;
  }

  void wakeLocked() REQUIRES(mu) {
    gen++;
    notify.SignalAll();
    for (auto& [id, fn] : watchers) fn();
  }
  int64_t readableLocked() const REQUIRES(mu) { return written - (cmpr ? cmpr->Pending() : 0); }
  // p was just written to the data file at offset off.
  void keepTailLocked(int64_t off, std::span<const uint8_t> p) REQUIRES(mu);
  void dropTailLocked() REQUIRES(mu);
  bool settleCompressionLocked(size_t n) REQUIRES(mu);
  base::Status writePlainLocked(std::span<const uint8_t> p) REQUIRES(mu);
  // Takes p in: plain, compressed, or held until the decision. On an error
  // nothing is finished yet: the caller records it.
  base::Status appendLocked(std::span<const uint8_t> p) REQUIRES(mu);
  void finishLocked() REQUIRES(mu);
  void scanEventsLocked(std::span<const uint8_t> b, int64_t base) REQUIRES(mu);
  // A fresh decoding cursor of e at offset, the most recent one.
  base::Status seekLocked(Entry& e, int64_t offset) REQUIRES(readMu) EXCLUDES(mu);

  static uint64_t nextID() {
    static std::atomic<uint64_t> n{0};
    return ++n;
  }
};

// The manager's state; entries hold it weakly so that an entry outliving its
// manager simply stops calling in. Lifetime: the Manager's, and as long as
// a call from an entry (promote, persistHead) still runs.
struct ManagerCore : std::enable_shared_from_this<ManagerCore> {
  // Constant once New hands the manager out.
  std::string dir;
  int64_t tmpBudget = 0;
  int64_t idemBudget = 0;
  // The region totals' counters are atomic: entries update them under
  // their own mu, the manager reads them under its own.
  const std::shared_ptr<RegionTotals> totals = std::make_shared<RegionTotals>();

  // Taken before any entry's locks (see Entry::Private); never held over
  // file-system work (fs runs that one job at a time) nor while calling
  // out but for onEvict.
  base::Mutex mu;
  // An entry in the table and its place in its region's recency list.
  struct Slot {
    std::shared_ptr<Entry> e;
    LRU::iterator elem;
  };
  using Table = std::unordered_map<Key, Slot, codec::HashHasher>;
  Table entries GUARDED_BY(mu);
  // Data-file name to the key of the live entry that holds it: a name is
  // only half a key, and two keys must never share one file.
  using Names = std::unordered_map<std::string, Key>;
  Names names GUARDED_BY(mu);
  LRU tmpLRU GUARDED_BY(mu);   // most recent first
  LRU idemLRU GUARDED_BY(mu);  // most recent first
  int64_t evictions[2] GUARDED_BY(mu){};  // [0] tmp, [1] idem
  bool closed GUARDED_BY(mu) = false;
  std::function<void(const Key&)> onEvict GUARDED_BY(mu);
  // Data-file names whose deletion is queued: a new entry of that name
  // waits for it rather than have its fresh file deleted.
  std::unordered_map<std::string, int> unlinking GUARDED_BY(mu);
  const std::shared_ptr<fsQueue> fs = std::make_shared<fsQueue>();

  // Queue the file work on fs; a finished entry's descriptor goes to the
  // fdCache once its files are where they stay. Takes no manager lock.
  base::Status promote(const std::shared_ptr<Entry>& e, State reason,
                       std::function<void(base::Status)> landed = {}) EXCLUDES(mu);
  void persistHead(const std::shared_ptr<Entry>& e) EXCLUDES(mu);
  // fs jobs.
  base::Status promoteNow(const std::shared_ptr<Entry>& e, State reason) EXCLUDES(mu);
  // Beside the entry's path, or beside at when its data file has moved
  // there and the entry does not know yet.
  void writeSidecar(Entry& e, const std::string* at = nullptr) EXCLUDES(mu);
  // By value: the table may hold the last reference.
  void removeLocked(std::shared_ptr<Entry> e) REQUIRES(mu);
  int64_t regionBytesLocked(bool idem) REQUIRES(mu);
  void evictLocked() REQUIRES(mu);
  std::shared_ptr<Entry> pickVictim(LRU& l) REQUIRES(mu);
  void restoreIdem() REQUIRES(mu);
  void resetTmp();
  // True while the entry's creator still creates its file.
  bool touchLocked(Slot& slot) REQUIRES(mu);
  // Waits for that; false when the entry got no file (closed).
  static bool waitCreated(Entry& e);
  // Takes back a reservation whose file could not be created.
  void unreserve(const std::shared_ptr<Entry>& e, const std::string& name) EXCLUDES(mu);
};

}  // namespace spool
