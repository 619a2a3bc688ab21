/*
 * Formats a timestamped line outside the lock, then holds g_mu only while writing it to the
 * current descriptor, so that concurrent Log calls each appear as one unbroken line.
 */
#include "internal/base/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/base/mutex.h"

namespace base {

namespace {
// One line at a time: lines from several threads never interleave.
Mutex g_mu;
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
  MutexLock lk(g_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(g_fd.load(), p, left);
    // A partial write continues from where it stopped; an error or a zero-byte write ends the line
    // there.
    if (w <= 0) break;
    p += w;
    left -= size_t(w);
  }
}

void Fatal(std::string_view msg) {
  Log(msg);
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(1);
}

}  // namespace base
