#include "internal/base/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace base {

namespace {
std::mutex g_mu;
std::atomic<int> g_fd{2};
}  // namespace

void SetLogFd(int fd) { g_fd = fd; }

void Log(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(prefix, n).append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(g_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(g_fd.load(), p, left);
    if (w <= 0) break;
    p += w;
    left -= size_t(w);
  }
}

void Fatal(std::string_view msg) {
  Log(msg);
  std::_Exit(1);
}

}  // namespace base
