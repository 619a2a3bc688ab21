/*
 * Keeps bodies in a list ordered by last use, with a hash map from each body's hash to its list
 * node. Put hashes outside the lock, then either refreshes an existing entry or copies the body
 * in, adds its size and evicts from the least recent end. Get moves a hit to the front and counts
 * hits and misses. Stats reads every counter under the same lock, so they agree with each other.
 */
#include "internal/store/store.h"

#include "internal/codec/dcz.h"

namespace store {

namespace {
constexpr int64_t kDefaultBudget = int64_t(512) << 20;
}

std::unique_ptr<Store> Store::New(int64_t budget) { return std::make_unique<Store>(budget); }

Store::Store(int64_t budget) : maxByte_(budget <= 0 ? kDefaultBudget : budget) {}

codec::Hash Store::Put(std::span<const uint8_t> body) {
  codec::Hash h = codec::Sum(body);  // hashed before the lock
  base::MutexLock lk(mu_);
  if (auto it = items_.find(h); it != items_.end()) {
    // A repeated body is not copied again and adds no bytes; only its recency changes.
    lru_.splice(lru_.begin(), lru_, it->second);
    return h;
  }
  lru_.push_front(entry{h, base::Bytes::Copy(body)});
  items_.emplace(h, lru_.begin());
  curByte_ += int64_t(body.size());
  evictLocked();
  return h;
}

std::optional<base::Bytes> Store::Get(const codec::Hash& h) {
  base::MutexLock lk(mu_);
  auto it = items_.find(h);
  if (it == items_.end()) {
    misses_++;
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  hits_++;
  return it->second->body;
}

// The item just put sits at the front and is never evicted by its own Put.
void Store::evictLocked() {
  // Example: budget 100 holding 60 then 50 bytes gives 110, so the 60-byte back entry goes and 50
  // remain.
  while (curByte_ > maxByte_ && lru_.size() >= 2) {
    entry& back = lru_.back();
    int64_t n = int64_t(back.body.size());
    items_.erase(back.hash);
    lru_.pop_back();
    curByte_ -= n;
    evictions_++;
    evictedBytes_ += n;
  }
}

Store::Counters Store::Stats() const {
  base::MutexLock lk(mu_);
  return {maxByte_, curByte_, int64_t(lru_.size()), hits_, misses_, evictions_, evictedBytes_};
}

}  // namespace store
