// Cuts transport frames (a 4-byte big-endian length, then that many bytes)
// out of a byte stream that arrives in any cuts: the receiving side of both
// event-driven transports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/loop/mem.h"
#include "internal/transport/tunnel.h"

namespace transport {

// Why reading stopped at a frame that no budget could ever hold.
inline base::Error OverBudget(uint32_t n) {
  return base::Error("frame of " + std::to_string(n) + " bytes is larger than the memory budget (" +
                         std::to_string(std::min(mem::ConnLimit(), mem::ProcLimit())) + " bytes)",
                     base::ErrKind::kOverBudget);
}

class FrameAssembler {
 public:
  // kBlocked: the memory budget has no room for more of the frame now.
  // kOverBudget: the frame is larger than the budget could ever hold.
  enum class Step { kMore, kFrame, kTooLarge, kBlocked, kOverBudget };

  // The frame being received counts against a, and once handed over goes
  // on counting until its last view is gone.
  void SetAccount(std::shared_ptr<mem::Account> a) { acct_ = std::move(a); }

  // Where the stream's next bytes go: the rest of the length prefix, or
  // room in the frame's buffer; empty only when the memory budget refuses
  // the buffer's growth (wait for the account's WhenFree). The buffer grows
  // with what arrives (doubling from 16 KiB), never to the announced size
  // at once, so a bare length prefix costs nothing.
  std::span<uint8_t> Room() {
    if (!in_frame_) return {hdr_ + hdr_got_, 4 - hdr_got_};
    if (got_ == cap_) {
      size_t cap = std::min<size_t>(len_, std::max(kFirstAlloc, 2 * cap_));
      if (acct_) {
        if (!charge_.size()) charge_ = mem::Charge(acct_, 0);
        if (!charge_.Resize(int64_t(cap))) return {};
      }
      auto p = std::make_unique_for_overwrite<uint8_t[]>(cap);
      if (got_ > 0) std::memcpy(p.get(), buf_.get(), got_);
      buf_ = std::move(p);
      cap_ = cap;
    }
    return {buf_.get() + got_, cap_ - got_};
  }

  // n bytes, at most Room().size(), were written at the start of Room().
  // kFrame: TakeFrame() gives a whole frame (an empty one included).
  // kTooLarge: the prefix announced more than kMaxFrame (Announced()).
  Step Commit(size_t n) {
    if (!in_frame_) {
      hdr_got_ += n;
      if (hdr_got_ < 4) return Step::kMore;
      hdr_got_ = 0;
      len_ = base::GetU32(hdr_);
      if (len_ > kMaxFrame) return Step::kTooLarge;
      if (acct_ && int64_t(len_) > std::min(mem::ConnLimit(), mem::ProcLimit())) return Step::kOverBudget;
      got_ = 0;
      if (len_ == 0) {
        done_ = {};
        return Step::kFrame;
      }
      in_frame_ = true;
      return Step::kMore;
    }
    got_ += n;
    if (got_ < len_) return Step::kMore;
    auto own = std::make_shared<held>(std::move(buf_), std::move(charge_));
    done_ = base::Bytes::View(own, own->p.get(), len_);
    in_frame_ = false;
    cap_ = got_ = 0;
    return Step::kFrame;
  }

  // Copies up to p.size() bytes in through Room and Commit, stopping at the
  // first step that is not kMore; used counts what was taken.
  Step Feed(std::span<const uint8_t> p, size_t& used) {
    used = 0;
    while (used < p.size()) {
      auto room = Room();
      if (room.empty()) return Step::kBlocked;
      size_t k = std::min(room.size(), p.size() - used);
      std::memcpy(room.data(), p.data() + used, k);
      used += k;
      if (Step s = Commit(k); s != Step::kMore) return s;
    }
    return Step::kMore;
  }

  base::Bytes TakeFrame() { return std::move(done_); }
  uint32_t Announced() const { return len_; }
  // Whether the stream stopped inside a frame: its end is "unexpected EOF".
  bool Inside() const { return in_frame_ || hdr_got_ > 0; }
  // Memory held for the frame being received.
  size_t Held() const { return cap_; }

  void Reset() {
    buf_.reset();
    charge_.reset();
    done_ = {};
    in_frame_ = false;
    hdr_got_ = cap_ = got_ = 0;
    len_ = 0;
  }

 private:
  static constexpr size_t kFirstAlloc = 16 << 10;
  struct held {
    std::unique_ptr<uint8_t[]> p;
    mem::Charge c;
  };
  std::shared_ptr<mem::Account> acct_;
  mem::Charge charge_;
  uint8_t hdr_[4] = {};
  size_t hdr_got_ = 0;
  bool in_frame_ = false;
  uint32_t len_ = 0;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, got_ = 0;
  base::Bytes done_;
};

}  // namespace transport
