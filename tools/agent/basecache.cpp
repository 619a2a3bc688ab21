/*
 * Keeps recently sent request bodies in a mutex-guarded list, most recent first, so a new body can
 * be encoded against the one that shares the most with it. Put adds or refreshes a body and then
 * evicts from the back until both the byte and item bounds hold. Drop removes a body by hash. Find
 * only reads. Put and Drop keep bytes_ equal to the total size of the kept bodies, and the hashes
 * in the list unique.
 */
#include "tools/agent/basecache.h"

#include <algorithm>
#include <cstring>

#include "internal/codec/dcz.h"

namespace agent {

// Compares eight bytes at a time through memcpy, so neither span needs alignment, then finishes
// byte by byte; the byte loop also finds the exact byte inside the first differing word. Example:
// "abcdefghXY" against "abcdefghXZ" gives 8 from the word loop and 9 in total.
size_t CommonPrefix(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size()), i = 0;
  // Word steps first: bases are often hundreds of kilobytes.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) i++;
  return i;
}

std::optional<BaseCache::Pick> BaseCache::Find(std::string_view path,
                                               std::span<const uint8_t> body) const {
  base::MutexLock lk(mu_);
  const item* best = nullptr;
  size_t bestCommon = 0;
  bool bestSame = false;
  const item* newestSame = nullptr;
  for (const auto& it : lru_) {
    bool same = it.path == path;
    if (same && !newestSame) newestSame = &it;
    // A base no longer than the best prefix can not beat it: in a growing
    // conversation the newest base wins and the older ones cost nothing.
    if (best && (bestSame || !same) && it.body->size() <= bestCommon) continue;
    size_t c = CommonPrefix(*it.body, body);
    // A base under kMinCommon is never a prefix winner; a same-path one can still be returned
    // below as the fallback.
    if (c < kMinCommon) continue;
    // Ranking: a same-path base beats one from another path, and within the same class only a
    // strictly longer prefix wins. Ties keep the earlier entry, which is the more recent one.
    if (!best || (same && !bestSame) || (same == bestSame && c > bestCommon)) {
      best = &it;
      bestCommon = c;
      bestSame = same;
    }
  }
  // In the fallback, common stays 0 because no base reached kMinCommon.
  if (!best) best = newestSame;
  if (!best) return std::nullopt;
  // The body is a shared pointer, so it stays alive for the caller even if Put evicts it
  // meanwhile.
  return Pick{best->body, best->hash, bestCommon};
}

void BaseCache::Put(std::string path, std::span<const uint8_t> body) {
  // A body over the whole budget would evict everything, itself included, so it is never stored.
  if (body.empty() || body.size() > budget_) return;
  // The hash is computed before taking the lock, which keeps long hashing out of the critical
  // section.
  codec::Hash h = codec::Sum(body);
  base::MutexLock lk(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it)
    if (it->hash == h) {
      it->path = std::move(path);  // the latest use decides the path
      lru_.splice(lru_.begin(), lru_, it);
      return;
    }
  lru_.push_front(
      {std::move(path), h, std::make_shared<const base::ByteVec>(body.begin(), body.end())});
  bytes_ += body.size();
  evictLocked();
}

void BaseCache::Drop(const codec::Hash& h) {
  base::MutexLock lk(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it)
    if (it->hash == h) {
      // Put keeps hashes unique, so at most one entry matches.
      bytes_ -= it->body->size();
      lru_.erase(it);
      return;
    }
}

void BaseCache::evictLocked() {
  // Evicts from the back, the least recently put, until both bounds hold.
  while (!lru_.empty() && (bytes_ > budget_ || lru_.size() > maxItems_)) {
    bytes_ -= lru_.back().body->size();
    lru_.pop_back();
  }
}

size_t BaseCache::Bytes() const {
  base::MutexLock lk(mu_);
  return bytes_;
}

size_t BaseCache::Items() const {
  base::MutexLock lk(mu_);
  return lru_.size();
}

}  // namespace agent
