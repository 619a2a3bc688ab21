// Helpers shared by the spool tests: temporary folders, keys, bodies.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/spool/spool.h"

namespace spooltest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/spooltest-XXXXXX";
    const char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline spool::Key KeyOf(uint8_t tag) {
  spool::Key k;
  for (size_t i = 0; i < 32; i++) k.b[i] = uint8_t(tag + i * 7);
  return k;
}

// Compressible, position-dependent text: a byte at offset o is Body(o+1)[o].
inline std::vector<uint8_t> Body(size_t n, size_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    size_t o = from + i;
    v[i] = (o % 61 == 60) ? uint8_t('\n') : uint8_t('a' + (o / 61 + o * 13 / 7) % 26);
  }
  return v;
}

inline std::span<const uint8_t> B(std::string_view s) { return base::AsBytes(s); }

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, std::string_view s) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(s.data(), std::streamsize(s.size()));
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 0777);
}

// Reads the entry from offset to its end: read, and when nothing comes,
// wait for the entry to change. Bounded. It never flushes the entry's
// compressor for it (the conversation's idle timer does that in the
// server, and is tested there): bytes held in a compressor come out when
// the writer's own flush or finish releases them. onBytes runs after each
// piece read.
inline base::Result<std::vector<uint8_t>> ReadToEnd(
    spool::Entry& e, int64_t offset, std::chrono::seconds limit = std::chrono::seconds(20),
    const std::function<void()>& onBytes = {}) {
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    uint64_t g = e.Gen();
    bool done = e.IsComplete();  // before the read, so no tail is missed
    auto r = e.ReadFrom(offset + int64_t(out.size()), 32768);
    if (!r) return std::unexpected(r.error());
    if (!r->empty()) {
      out.insert(out.end(), r->begin(), r->end());
      if (onBytes) onBytes();
      continue;
    }
    if (done) return out;
    e.WaitMoreFor(deadline - now, g);
  }
  return base::Fail("test: read did not finish in time");
}

// A runner for Manager::OffLoad: one thread, and a gate that holds the
// queued jobs back while closed.
class GatedWorker {
 public:
  GatedWorker() : thread_([this] { run(); }) {}
  ~GatedWorker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      open_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::move_only_function<void()> job) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  void Open(bool open) {
    {
      std::lock_guard lk(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }
  std::function<void(std::move_only_function<void()>)> Runner() {
    return [this](std::move_only_function<void()> j) { Post(std::move(j)); };
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return (open_ && !q_.empty()) || (stop_ && q_.empty()); });
      if (q_.empty()) return;
      auto j = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      j();
      j = nullptr;
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> q_;
  bool open_ = true, stop_ = false;
  std::thread thread_;
};

}  // namespace spooltest
