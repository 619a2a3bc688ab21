#include "internal/downlink/downlink.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams: the level's own window
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace downlink {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

std::atomic<bool> failNextClose{false};

base::Error zstdError(size_t code) {
  return base::Error(std::string("downlink: zstd: ") + ZSTD_getErrorName(code));
}

}  // namespace

struct Compressor::Impl {
  base::Writer* sink = nullptr;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
  std::vector<uint8_t> out;  // reused for every call into the encoder

  // Hands the first n bytes of out to the sink; a short write is an error.
  base::Status drain(size_t n) {
    if (n == 0) return {};
    base::IoResult r = sink->Write({out.data(), n});
    if (r.err) return base::Fail(*r.err);
    if (r.n != n) return base::Fail("short write");
    return {};
  }

  // Runs the encoder with no new input until it reports nothing left to
  // emit for the directive (flush or end).
  base::Status finish(ZSTD_EndDirective how) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      size_t rem = ZSTD_compressStream2(cctx.get(), &o, &in, how);
      if (ZSTD_isError(rem)) return base::Fail(zstdError(rem));
      if (auto st = drain(o.pos); !st) return st;
      if (rem == 0) return {};
    }
  }
};

base::Result<std::unique_ptr<Compressor>> Compressor::New(base::Writer* sink) {
  auto impl = std::make_unique<Impl>();
  impl->sink = sink;
  impl->cctx.reset(ZSTD_createCCtx());
  if (!impl->cctx) return base::Fail("downlink: zstd: cannot create encoder");
  ZSTD_CCtx* c = impl->cctx.get();
  // Level 1's own window is kept unless it exceeds 4 MiB, so every frame
  // stays decodable by a client with a small memory budget.
  int wlog = std::min<int>(ZSTD_getCParams(1, 0, 0).windowLog, 22);
  for (auto [param, value] :
       {std::pair{ZSTD_c_compressionLevel, 1}, std::pair{ZSTD_c_checksumFlag, 1},
        std::pair{ZSTD_c_windowLog, wlog}, std::pair{ZSTD_c_nbWorkers, 0}}) {
    size_t r = ZSTD_CCtx_setParameter(c, param, value);
    if (ZSTD_isError(r)) return base::Fail(zstdError(r));
  }
  impl->out.resize(ZSTD_CStreamOutSize());
  std::unique_ptr<Compressor> z(new Compressor());
  z->zw_ = std::move(impl);
  z->last_ = std::chrono::steady_clock::now();
  return z;
}

Compressor::~Compressor() = default;

base::IoResult Compressor::Write(std::span<const uint8_t> p) {
  if (closed_) return {0, base::Error("downlink: compressor closed")};
  ZSTD_inBuffer in{p.data(), p.size(), 0};
  base::OptError err;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{zw_->out.data(), zw_->out.size(), 0};
    size_t r = ZSTD_compressStream2(zw_->cctx.get(), &o, &in, ZSTD_e_continue);
    if (ZSTD_isError(r)) {
      err = zstdError(r);
      break;
    }
    if (auto st = zw_->drain(o.pos); !st) {
      err = st.error();
      break;
    }
  }
  size_t n = in.pos;
  pending_ += int64_t(n);
  if (err) return {n, err};
  bool flush = pending_ >= FlushBytes || std::chrono::steady_clock::now() - last_ >= FlushIdle;
  if (flush) {
    if (auto st = Flush(); !st) return {n, st.error()};
  }
  return {n, {}};
}

base::Status Compressor::Flush() {
  if (closed_ || pending_ == 0) return {};
  pending_ = 0;
  last_ = std::chrono::steady_clock::now();
  return zw_->finish(ZSTD_e_flush);
}

base::Status Compressor::Close() {
  if (closed_) return {};
  closed_ = true;
  pending_ = 0;
  if (failNextClose.exchange(false)) return base::Fail("downlink: close failed (test)");
  return zw_->finish(ZSTD_e_end);
}

void FailNextCloseForTest() { failNextClose = true; }

}  // namespace downlink
