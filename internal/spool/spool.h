// The response spool: entries (one upstream response on disk, plain or one
// zstd stream, with head, event index and completion), their readers, and
// the Manager that binds idempotency keys to entries in the active ("tmp")
// and idempotent ("idem") regions. One writer per entry, any number of
// readers. Any method of either from any thread; the locks and the order
// in which they nest are described with the state in internal.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/codec/hash.h"

namespace downlink {
class Compressor;
}

namespace spool {

// Tests: decoders started for reads of compressed entries, in all.
int64_t DecoderStarts();

using Key = codec::Hash;

enum class State : uint8_t { kActive = 1, kDetached = 2, kComplete = 3 };
// "active", "detached", "complete", else "unknown".
std::string String(State s);

struct EventMark {
  int64_t Offset = 0;
  std::string ID;
};

struct HeadInfo {
  int64_t status = 0;
  base::Bytes headers;
  bool set = false;
};

struct Decision {
  bool decided = false;
  bool compressed = false;
};

class Manager;
class File;
struct ManagerCore;

class Entry : public std::enable_shared_from_this<Entry> {
 public:
  // An entry without a manager over an open data file (tests); it skips
  // every call into a manager.
  static base::Result<std::shared_ptr<Entry>> NewStandalone(const Key& key, std::string path);
  ~Entry();

  const Key& GetKey() const { return Key_; }

  // Writer side (the pump).
  void SetHead(int64_t status, base::Bytes headers);
  bool EnableCompression();
  base::Status Append(std::span<const uint8_t> p);
  void Finish(base::OptError err);
  void MarkUncacheable();
  bool Uncacheable();

  // Reader side.
  HeadInfo Head();
  Decision Decided();
  Decision ForceDecide();
  bool Compressed();
  int64_t Written();
  bool IsComplete();
  base::OptError Err();
  State GetState();
  uint64_t Gen();
  // Block until gen differs from g or the entry is complete.
  bool WaitMore(uint64_t g);
  // As WaitMore with a limit; false when the limit passed first.
  bool WaitMoreFor(std::chrono::nanoseconds d, uint64_t g);
  bool FlushDown();
  // Calls wake after every change a WaitMore would wake on (append, flush,
  // finish), until Unwatch. wake runs with the entry locked, on the
  // writer's or a reader's thread: it must only pass the news on (post to
  // a loop), never call into the entry. 0 when the entry is already
  // complete: nothing more will change.
  uint64_t Watch(std::function<void()> wake);
  void Unwatch(uint64_t id);
  // A reader is done with the entry: the shared read cursor goes when no
  // watcher is left (Unwatch of the last one does the same).
  void ReaderDone();
  int64_t EventOffset(std::string_view id);

  // At most max uncompressed bytes from offset; empty when nothing is
  // readable there yet.
  base::Result<base::ByteVec> ReadFrom(int64_t offset, int64_t max);
  base::Status Close();

  // Introspection for tests and the manager.
  int64_t Wire();
  std::string Path();
  std::vector<EventMark> Events();
  bool HoldsDecoder();  // a compressed entry's read cursor is open

 private:
  friend class Manager;
  friend class sinkWriter;
  friend class wireSource;
  friend struct ManagerCore;
  struct Private;
  // mgr: empty for a standalone entry.
  Entry(const Key& key, std::weak_ptr<ManagerCore> mgr);

  // The readable count: written minus what the compressor still holds.
  int64_t readable();
  void closeCursor();
  // Rebuilds the event index from the stored body (restore only); for a
  // compressed body, the count of bytes it decodes to, else -1.
  int64_t scanEventsLockedFile();
  // A descriptor to read the data file: the writer's while there is one,
  // else one from the fdCache, opened on a miss.
  base::Result<std::shared_ptr<File>> readFile();
  // Hands a finished entry's write descriptor over to the fdCache.
  void retireFile();

  const Key Key_;
  std::unique_ptr<Private> impl_;  // all state lives here (internal.h)
};

class Manager {
 public:
  // Budgets <= 0 take their defaults (512 MiB active, 2 GiB idempotent).
  static base::Result<std::unique_ptr<Manager>> New(std::string dir, int64_t tmpBudget,
                                                    int64_t idemBudget);
  ~Manager();

  // The entry for key, and whether it existed; creates it when unknown.
  base::Result<std::pair<std::shared_ptr<Entry>, bool>> Acquire(const Key& key);
  // Finds and refreshes an entry without ever creating one; nullptr when
  // the key is unknown.
  base::Result<std::shared_ptr<Entry>> Lookup(const Key& key);
  // landed runs once e's files are where a restart finds them (or their
  // move failed), on whichever thread moved them.
  base::Status Detach(const std::shared_ptr<Entry>& e,
                      std::function<void(base::Status)> landed = {});
  // Takes e out of the table as if evicted, so the next Acquire of its key
  // creates a fresh entry; holders of e keep its state (head, error).
  void Forget(const std::shared_ptr<Entry>& e);
  // fn(key) after each entry evicted over a budget. It runs with the
  // manager locked: it must only pass the key on, never call in here.
  void OnEvict(std::function<void(const Key&)> fn);
  // Renames, sidecars and deletions run through run (on another thread)
  // from now on, in the order they were asked for; without it the calling
  // thread does them before it returns. Close waits for them.
  void OffLoad(std::function<void(std::move_only_function<void()>)> run);
  bool FilesSettled();  // tests: no file work is waiting
  // Waits for the file work asked for so far (before the process exits).
  void Settle();
  base::Status Close();

  int64_t TmpBudget() const;
  int64_t IdemBudget() const;
  int64_t RegionBytes(bool idem);  // tests
  // Per region ([0] active "tmp", [1] idempotent "idem"): entries held,
  // data-file bytes, and entries evicted over the budget since New.
  struct Totals {
    int64_t entries[2]{}, bytes[2]{}, evictions[2]{};
  };
  Totals Stats();
  size_t Len();                    // tests

 private:
  friend class Entry;
  struct Private;
  Manager();
  std::unique_ptr<Private> impl_;
};

}  // namespace spool
