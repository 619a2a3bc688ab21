/*
 * Counts bytes in atomic counters against two budgets, one per Account and one shared by the whole
 * process, so any thread can take or give without a lock. A refused TryTake records how many Gives
 * its account had seen, and WhenFree compares that count to tell whether to wake at once. Accounts
 * refused by the process budget are listed as weak pointers, and the next Give on any account
 * wakes them all.
 */
#include "internal/loop/mem.h"

#include "internal/base/mutex.h"

namespace mem {
namespace {

std::atomic<int64_t> procLimit{kDefaultProcBytes}, connLimit{kDefaultConnBytes};
std::atomic<int64_t> procUsed{0};

// Accounts that found the process budget spent: woken at the next Give.
base::Mutex blockedMu;
std::vector<std::weak_ptr<Account>> blocked GUARDED_BY(blockedMu);
std::atomic<bool> anyBlocked{false};

// A failed compare-and-swap reloads cur and retries. An account holding nothing may take up to
// kFloor (65536) bytes past the limit: with the total already at the limit, n = 65536 and
// heldBefore = 0 still succeed.
bool takeProc(int64_t n, int64_t heldBefore) {
  int64_t cur = procUsed.load(std::memory_order_relaxed);
  for (;;) {
    bool floor = heldBefore == 0 && n <= Account::kFloor;
    if (cur + n > procLimit.load(std::memory_order_relaxed) && !floor) return false;
    if (procUsed.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) return true;
  }
}

}  // namespace

// The list is swapped out under the lock and woken outside it, so wake never posts with blockedMu
// held; destroyed accounts are skipped, and listed_ is cleared so each can be listed again.
void wakeBlocked() {
  std::vector<std::weak_ptr<Account>> all;
  {
    base::MutexLock lk(blockedMu);
    all.swap(blocked);
    anyBlocked = false;
  }
  for (auto& w : all)
    if (auto a = w.lock()) {
      a->listed_ = false;
      a->wake();
    }
}

void Configure(int64_t procBytes, int64_t connBytes) {
  procLimit = procBytes;
  connLimit = connBytes;
}
int64_t ProcLimit() { return procLimit.load(std::memory_order_relaxed); }
int64_t ConnLimit() { return connLimit.load(std::memory_order_relaxed); }
int64_t ProcUsed() { return procUsed.load(std::memory_order_relaxed); }

std::shared_ptr<Account> Account::New(loop::Loop* l) { return std::shared_ptr<Account>(new Account(l)); }

Account::~Account() {
  // Whatever is still counted was freed with its owner.
  int64_t n = used_.load();
  if (n) procUsed.fetch_sub(n, std::memory_order_relaxed);
}

bool Account::TryTake(int64_t n, Use u) {
  if (n <= 0) return true;
  // Recorded before any check, so a Give that lands after this refusal leaves gen_ different and
  // WhenFree wakes at once.
  refusedGen_.store(gen_.load(std::memory_order_acquire), std::memory_order_relaxed);
  int64_t cur = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (cur + n > ConnLimit()) return false;
    if (used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) break;
  }
  // Checked only once used_ is reserved, so a refusal here has to undo both counters.
  if (u == Use::kAnswer && answer_.fetch_add(n, std::memory_order_relaxed) + n > kAnswerConnBytes) {
    answer_.fetch_sub(n, std::memory_order_relaxed);
    used_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  if (!takeProc(n, cur)) {
    if (u == Use::kAnswer) answer_.fetch_sub(n, std::memory_order_relaxed);
    used_.fetch_sub(n, std::memory_order_relaxed);
    // listed_ keeps an account on the blocked list at most once.
    if (!listed_.exchange(true)) {
      base::MutexLock lk(blockedMu);
      blocked.push_back(weak_from_this());
      anyBlocked = true;
    }
    // A Give may have come between the check and the listing.
    if (procUsed.load(std::memory_order_relaxed) + n <= ProcLimit()) wakeBlocked();
    return false;
  }
  return true;
}

// No limit is checked, so the totals may go past either budget.
void Account::Take(int64_t n, Use u) {
  if (n <= 0) return;
  used_.fetch_add(n, std::memory_order_relaxed);
  if (u == Use::kAnswer) answer_.fetch_add(n, std::memory_order_relaxed);
  procUsed.fetch_add(n, std::memory_order_relaxed);
}

void Account::Give(int64_t n, Use u) {
  if (n <= 0) return;
  used_.fetch_sub(n, std::memory_order_relaxed);
  if (u == Use::kAnswer) answer_.fetch_sub(n, std::memory_order_relaxed);
  procUsed.fetch_sub(n, std::memory_order_relaxed);
  gen_.fetch_add(1, std::memory_order_release);
  if (waiting_.load(std::memory_order_acquire)) wake();
  if (anyBlocked.load(std::memory_order_acquire)) wakeBlocked();
}

void Account::WhenFree(std::function<void()> f) {
  waiters_.push_back(std::move(f));
  waiting_.store(true, std::memory_order_release);
  // Given back between the refusal and now: nobody else would wake us.
  if (gen_.load(std::memory_order_acquire) != refusedGen_.load(std::memory_order_relaxed)) wake();
}

void Account::wake() {
  // posted_ allows one pending task per account, and further calls do nothing until it runs; an
  // account made without a loop is never woken.
  if (!loop_ || posted_.exchange(true)) return;
  std::weak_ptr<Account> w = weak_from_this();
  (void)loop_->Post([w] {
    auto a = w.lock();
    if (!a) return;
    a->posted_ = false;
    a->waiting_ = false;
    // Moved out before any callback runs, so one that calls WhenFree again waits for a later wake.
    auto fs = std::move(a->waiters_);
    a->waiters_.clear();
    for (auto& f : fs) f();
  });
}

}  // namespace mem
