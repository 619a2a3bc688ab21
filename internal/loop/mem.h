// Memory a client can make the relay hold, counted against a budget for its
// connection and one for the whole process. What would go past a budget is
// not taken: the caller stops reading, stops granting flow-control credit or
// stops pulling answer bytes from the spool, and asks to be woken once some
// memory is given back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "internal/loop/loop.h"

namespace mem {

// Defaults: one maximal request (a 256 MiB frame and its body decoded to
// 512 MiB) fits in a connection's budget on an otherwise idle server.
inline constexpr int64_t kDefaultConnBytes = int64_t(1024) << 20;
inline constexpr int64_t kDefaultProcBytes = int64_t(2048) << 20;
// Answer bytes queued for the sending side of one connection, whatever its
// number of streams; the rest waits in the spool.
inline constexpr int64_t kAnswerConnBytes = int64_t(16) << 20;

// Set once at start-up, before any connection.
void Configure(int64_t procBytes, int64_t connBytes);
int64_t ProcLimit();
int64_t ConnLimit();
int64_t ProcUsed();

enum class Use : uint8_t { kIn, kAnswer };

// One client connection's share. Threads: TryTake, Take and Give from any
// thread; WhenFree on the account's loop only.
class Account : public std::enable_shared_from_this<Account> {
 public:
  // l: where WhenFree's callbacks run; null for an account nobody waits on.
  static std::shared_ptr<Account> New(loop::Loop* l);
  ~Account();

  // Takes n bytes when both budgets have room. A connection that holds
  // nothing may always take one piece of at most kFloor bytes, so a process
  // budget spent by others never stops it for good.
  bool TryTake(int64_t n, Use u = Use::kIn);
  // Counts memory already allocated (it was reserved beforehand).
  void Take(int64_t n, Use u = Use::kIn);
  void Give(int64_t n, Use u = Use::kIn);
  int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  int64_t Answer() const { return answer_.load(std::memory_order_relaxed); }
  // f runs on the loop, once, after some memory of this connection or of
  // the process is given back.
  void WhenFree(std::function<void()> f);

  static constexpr int64_t kFloor = 64 << 10;

 private:
  explicit Account(loop::Loop* l) : loop_(l) {}
  void wake();
  friend void wakeBlocked();

  loop::Loop* const loop_;
  // Any thread.
  std::atomic<int64_t> used_{0}, answer_{0};
  std::atomic<uint64_t> gen_{0}, refusedGen_{0};  // Gives so far; at the last refusal
  std::atomic<bool> waiting_{false}, posted_{false}, listed_{false};
  // loop_'s thread only.
  std::vector<std::function<void()>> waiters_;
};

// Bytes counted against an account until this is destroyed or moved from.
class Charge {
 public:
  Charge() = default;
  Charge(std::shared_ptr<Account> a, int64_t n, Use u = Use::kIn) : account_(std::move(a)), bytes_(n), use_(u) {}
  Charge(Charge&& o) noexcept : account_(std::move(o.account_)), bytes_(std::exchange(o.bytes_, 0)), use_(o.use_) {}
  Charge& operator=(Charge&& o) noexcept {
    if (this != &o) {
      reset();
      account_ = std::move(o.account_);
      bytes_ = std::exchange(o.bytes_, 0);
      use_ = o.use_;
    }
    return *this;
  }
  ~Charge() { reset(); }
  // Counts n bytes already allocated.
  static Charge Forced(std::shared_ptr<Account> a, int64_t n, Use u = Use::kIn) {
    if (!a) return {};
    a->Take(n, u);
    return Charge(std::move(a), n, u);
  }
  void reset() {
    if (account_ && bytes_) account_->Give(bytes_, use_);
    account_.reset();
    bytes_ = 0;
  }
  int64_t size() const { return bytes_; }
  // Grows or shrinks the charge to n: growing takes with TryTake, false
  // when refused (nothing changes).
  bool Resize(int64_t n) {
    if (!account_) return true;
    if (n > bytes_) {
      if (!account_->TryTake(n - bytes_, use_)) return false;
    } else if (n < bytes_) {
      account_->Give(bytes_ - n, use_);
    }
    bytes_ = n;
    return true;
  }

 private:
  std::shared_ptr<Account> account_;
  int64_t bytes_ = 0;
  Use use_ = Use::kIn;
};

}  // namespace mem
