// Bodies of recent requests whose exchanges ended cleanly (status below
// 400): the relay keeps exactly those as bases, so a new body can be sent
// as a delta against one of them. Bounded by bytes and count, least
// recently used out first. Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/mutex.h"
#include "internal/codec/hash.h"

namespace agent {

class BaseCache {
 public:
  BaseCache(size_t budget, size_t maxItems) : budget_(budget), maxItems_(maxItems) {}

  struct Pick {
    std::shared_ptr<const base::ByteVec> body;
    codec::Hash hash;
    size_t common = 0;  // length of the common prefix with the new body
  };
  // The kept body that shares the most with body: conversations grow by
  // appending, so the same path first, then the longest common prefix.
  // Falls back to the newest body of the same path (a dictionary still
  // finds shared content that is not a prefix).
  std::optional<Pick> Find(std::string_view path, std::span<const uint8_t> body) const;
  void Put(std::string path, std::span<const uint8_t> body);
  // The relay no longer holds this base.
  void Drop(const codec::Hash& h);

  size_t Bytes() const;
  size_t Items() const;

  // Shorter shared prefixes across paths are not worth a delta.
  static constexpr size_t kMinCommon = 64;

 private:
  struct item {
    std::string path;
    codec::Hash hash;
    std::shared_ptr<const base::ByteVec> body;
  };
  void evictLocked() REQUIRES(mu_);

  const size_t budget_, maxItems_;
  mutable base::Mutex mu_;
  std::list<item> lru_ GUARDED_BY(mu_);  // front: most recent
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

size_t CommonPrefix(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace agent
