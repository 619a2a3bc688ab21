// Compressor: one zstd frame (level 1, checksum, window <= 4 MiB) written
// into a sink, flushed by size (FlushBytes pending) or idle time (FlushIdle
// since the last flush, tested at each Write). After a successful flush every
// byte accepted so far decodes from the sink. Not thread-safe: one holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace downlink {

class Compressor {
 public:
  // sink must outlive the Compressor.
  static base::Result<std::unique_ptr<Compressor>> New(base::Writer* sink);
  ~Compressor();

  base::IoResult Write(std::span<const uint8_t> p);
  base::Status Flush();
  base::Status Close();
  int64_t Pending() const { return pending_; }
  bool Closed() const { return closed_; }

  int64_t FlushBytes = 4096;
  std::chrono::nanoseconds FlushIdle = std::chrono::milliseconds(200);

 private:
  Compressor() = default;
  struct Impl;
  std::unique_ptr<Impl> zw_;
  int64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_;
  bool closed_ = false;
};

// Tests only: the next Close in this process fails before it writes the
// frame's end, as an encoder or a sink failing there would.
void FailNextCloseForTest();

}  // namespace downlink
