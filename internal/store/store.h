// Store: request bodies kept in memory as bases for delta decoding, keyed by
// Sum of the body, bounded by a byte budget with LRU eviction. Returned
// bodies share ownership with the store, so eviction never frees bytes a
// reader holds. Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "internal/base/bytes.h"
#include "internal/base/mutex.h"
#include "internal/codec/hash.h"

namespace store {

class Store {
 public:
  // budget <= 0 means 512 MiB.
  static std::unique_ptr<Store> New(int64_t budget);
  explicit Store(int64_t budget);

  codec::Hash Put(std::span<const uint8_t> body);
  std::optional<base::Bytes> Get(const codec::Hash& h);

  struct Counters {
    int64_t maxByte, curByte, items, hits, misses, evictions, evictedBytes;
  };
  Counters Stats() const;

 private:
  void evictLocked() REQUIRES(mu_);
  struct entry {
    codec::Hash hash;
    base::Bytes body;
  };

  const int64_t maxByte_;

  // Held for a lookup or an insert, never while hashing or copying out.
  mutable base::Mutex mu_;
  int64_t curByte_ GUARDED_BY(mu_) = 0;
  std::list<entry> lru_ GUARDED_BY(mu_);  // most recent first
  std::unordered_map<codec::Hash, std::list<entry>::iterator, codec::HashHasher> items_
      GUARDED_BY(mu_);
  int64_t hits_ GUARDED_BY(mu_) = 0;
  int64_t misses_ GUARDED_BY(mu_) = 0;
  int64_t evictions_ GUARDED_BY(mu_) = 0;
  int64_t evictedBytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace store
