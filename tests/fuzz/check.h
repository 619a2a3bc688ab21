// A target's own oracle: a broken invariant aborts, so the driver keeps
// the input, whether or not sanitizers are on.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, \
                   __LINE__);                                                   \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// The process's scratch folder (a target is a process of its own; the tag
// names the folder), removed at exit.
inline std::filesystem::path FuzzScratchDir(const std::string& tag) {
  namespace fs = std::filesystem;
  static fs::path dir = [&] {
    std::string t = (fs::temp_directory_path() / ("relay-fuzz-" + tag + "-XXXXXX")).string();
    return fs::path(mkdtemp(t.data()));
  }();
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup;
  return dir;
}
