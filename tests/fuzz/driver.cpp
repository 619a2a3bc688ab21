// A small stand-in for libFuzzer in the g++ trees (regular and ASan), which
// have no libFuzzer: runs one LLVMFuzzerTestOneInput over seed files, then
// over random mutations of them for a bounded time. No coverage feedback;
// the sanitizers and the targets' own checks are the oracle.
//
//   fuzz_X [-seconds N] [-runs N] [-seed S] [-artifacts DIR] [-timeout S] PATH...
//
// A PATH that is a folder is a corpus (every file in it is a seed); a file
// is run once, alone, unless -seconds or -runs is given (crash
// reproduction, and the form afl-fuzz drives). The input that kills the
// process is written to DIR/crash-<target>-<pid> (or timeout-...) first.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_ASAN 1
#endif
#ifdef FUZZ_ASAN
extern "C" void __sanitizer_set_death_callback(void (*)(void));
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// What the death handlers need, prepared before each run so that they only
// call async-signal-safe functions.
const uint8_t* g_cur = nullptr;
size_t g_curLen = 0;
char g_crashPath[4096];
char g_timeoutPath[4096];
volatile sig_atomic_t g_dumped = 0;

void dumpTo(const char* path) {
  if (g_dumped) return;
  g_dumped = 1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    size_t off = 0;
    while (off < g_curLen) {
      ssize_t w = write(fd, g_cur + off, g_curLen - off);
      if (w <= 0) break;
      off += size_t(w);
    }
    close(fd);
  }
  const char msg[] = "\nfuzz: input that failed written to ";
  (void)!write(2, msg, sizeof msg - 1);
  (void)!write(2, path, strlen(path));
  (void)!write(2, "\n", 1);
}

#ifdef FUZZ_ASAN
void onDeath() { dumpTo(g_crashPath); }
#endif

void onSignal(int sig) {
  dumpTo(sig == SIGALRM ? g_timeoutPath : g_crashPath);
  signal(sig, SIG_DFL);
  raise(sig == SIGALRM ? SIGABRT : sig);
}

void onTerminate() {
  const char msg[] = "fuzz: uncaught exception (nothing may throw out of a target)\n";
  (void)!write(2, msg, sizeof msg - 1);
  dumpTo(g_crashPath);
  abort();
}

Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return n == 0 ? 0 : size_t(rng_() % n); }

  // One to eight stacked edits of a copy of in; other is a splice partner.
  Bytes mutate(const Bytes& in, const Bytes& other, size_t maxLen) {
    Bytes b = in;
    size_t edits = 1 + below(8);
    for (size_t i = 0; i < edits; i++) editOnce(b, other);
    if (b.size() > maxLen) b.resize(maxLen);
    return b;
  }

 private:
  void putBE(Bytes& b, size_t at, uint64_t v, size_t width) {
    for (size_t k = 0; k < width && at + k < b.size(); k++)
      b[at + k] = uint8_t(v >> (8 * (width - 1 - k)));
  }

  uint64_t interesting(size_t width, size_t at, size_t len) {
    // Lengths near what remains are what length checks get wrong.
    const uint64_t rem = len > at + width ? len - at - width : 0;
    static const uint64_t fixed[] = {0,          1,          0x7f,       0x80,        0xff,
                                     0x100,      0x7fff,     0x8000,     0xffff,      0x10000,
                                     0x0fffffff, 0x10000000, 0x10000001, 0x7fffffff,  0x80000000,
                                     0xffffffff, 0x100000000ull, 0x7fffffffffffffffull,
                                     0x8000000000000000ull, ~0ull};
    switch (below(3)) {
      case 0:
        return fixed[below(std::size(fixed))];
      case 1:
        return rem + below(5) - 2;
      default:
        return below(64);
    }
  }

  // A decimal number in a text format (the sidecar's JSON) set to an edge
  // value: sizes and counts that no byte flip reaches.
  void numberEdit(Bytes& b) {
    static const char* values[] = {"0", "-1", "1", "255", "65536", "4294967296",
                                   "1000000000000", "9223372036854775807",
                                   "-9223372036854775808", "18446744073709551615", "1e30",
                                   "0.5", "true", "null", "\"x\""};
    if (b.empty()) return;
    size_t at = below(b.size());
    size_t i = at;
    while (i < b.size() && !(b[i] >= '0' && b[i] <= '9')) i++;
    if (i == b.size()) return;
    size_t j = i;
    while (j < b.size() && ((b[j] >= '0' && b[j] <= '9') || b[j] == '-')) j++;
    std::string v = values[below(std::size(values))];
    b.erase(b.begin() + i, b.begin() + j);
    b.insert(b.begin() + i, v.begin(), v.end());
  }

  void editOnce(Bytes& b, const Bytes& other) {
    switch (below(11)) {
      case 10:
        numberEdit(b);
        break;
      case 0:  // flip a bit
        if (!b.empty()) b[below(b.size())] ^= uint8_t(1u << below(8));
        break;
      case 1:  // random byte
        if (!b.empty()) b[below(b.size())] = uint8_t(rng_());
        break;
      case 2: {  // insert random bytes
        size_t at = below(b.size() + 1), n = 1 + below(16);
        Bytes ins(n);
        for (auto& c : ins) c = uint8_t(rng_());
        b.insert(b.begin() + at, ins.begin(), ins.end());
        break;
      }
      case 3: {  // delete a range
        if (b.empty()) break;
        size_t at = below(b.size()), n = 1 + below(std::min<size_t>(b.size() - at, 64));
        b.erase(b.begin() + at, b.begin() + at + n);
        break;
      }
      case 4: {  // duplicate a range
        if (b.empty()) break;
        size_t at = below(b.size()), n = 1 + below(std::min<size_t>(b.size() - at, 64));
        Bytes dup(b.begin() + at, b.begin() + at + n);
        b.insert(b.begin() + below(b.size() + 1), dup.begin(), dup.end());
        break;
      }
      case 5: {  // splice: our head, the other's tail
        if (other.empty()) break;
        size_t cut = below(b.size() + 1), from = below(other.size());
        b.resize(cut);
        b.insert(b.end(), other.begin() + from, other.end());
        break;
      }
      case 6:
      case 7: {  // a big-endian length field set to an edge value
        static const size_t widths[] = {1, 2, 4, 8};
        size_t w = widths[below(4)];
        if (b.size() < w) break;
        size_t at = below(b.size() - w + 1);
        putBE(b, at, interesting(w, at, b.size()), w);
        break;
      }
      case 8:  // truncate
        if (!b.empty()) b.resize(below(b.size()));
        break;
      default: {  // special characters of the text formats
        static const uint8_t chars[] = {'\n', '\r', ':', ' ', 0, '"', '{', '}', '\\', 0xff};
        if (!b.empty()) b[below(b.size())] = chars[below(std::size(chars))];
        break;
      }
    }
  }

  std::mt19937_64 rng_;
};

void usage(const char* argv0) {
  fprintf(stderr,
          "usage: %s [-seconds N] [-runs N] [-seed S] [-artifacts DIR] [-timeout S] "
          "[-max-len N] PATH...\n",
          argv0);
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = -1;
  long long runs = -1;
  uint64_t seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string artifacts = ".";
  unsigned timeout = 25;
  size_t maxLen = 1 << 16;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (a == "-seconds") seconds = std::stod(val());
    else if (a == "-runs") runs = std::stoll(val());
    else if (a == "-seed") seed = std::stoull(val());
    else if (a == "-artifacts") artifacts = val();
    else if (a == "-timeout") timeout = unsigned(std::stoul(val()));
    else if (a == "-max-len") maxLen = std::stoull(val());
    else if (!a.empty() && a[0] == '-') usage(argv[0]);
    else paths.push_back(a);
  }
  if (paths.empty()) usage(argv[0]);

  std::string target = fs::path(argv[0]).filename().string();
  snprintf(g_crashPath, sizeof g_crashPath, "%s/crash-%s-%d", artifacts.c_str(),
           target.c_str(), int(getpid()));
  snprintf(g_timeoutPath, sizeof g_timeoutPath, "%s/timeout-%s-%d", artifacts.c_str(),
           target.c_str(), int(getpid()));
  std::set_terminate(onTerminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) signal(sig, onSignal);
#ifdef FUZZ_ASAN
  __sanitizer_set_death_callback(onDeath);
#endif

  std::vector<Bytes> seeds;
  for (const auto& p : paths) {
    if (fs::is_directory(p)) {
      std::vector<fs::path> files;
      for (const auto& de : fs::directory_iterator(p))
        if (de.is_regular_file()) files.push_back(de.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) seeds.push_back(readFile(f));
    } else {
      seeds.push_back(readFile(p));
    }
  }
  if (seeds.empty()) seeds.push_back({});

  auto runOne = [&](const Bytes& in) {
    // The target gets its own heap copy so that a read past the end is
    // caught by the sanitizer rather than landing in the next vector slot.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() ? in.size() : 1]);
    if (!in.empty()) memcpy(copy.get(), in.data(), in.size());
    g_cur = copy.get();
    g_curLen = in.size();
    alarm(timeout);
    LLVMFuzzerTestOneInput(in.empty() ? nullptr : copy.get(), in.size());
    alarm(0);
    g_cur = nullptr;
    g_curLen = 0;
  };

  auto start = std::chrono::steady_clock::now();
  long long execs = 0;
  for (const auto& s : seeds) {
    runOne(s);
    execs++;
  }
  fprintf(stderr, "fuzz: %s: %zu seeds ran\n", target.c_str(), seeds.size());
  if (seconds < 0 && runs < 0) return 0;

  fprintf(stderr, "fuzz: %s: seed %llu\n", target.c_str(), (unsigned long long)seed);
  Mutator m(seed);
  const auto limit = std::chrono::duration<double>(seconds < 0 ? 1e9 : seconds);
  long long mutated = 0;
  while (runs < 0 || mutated < runs) {
    if ((mutated & 63) == 0 && std::chrono::steady_clock::now() - start >= limit) break;
    const Bytes& a = seeds[m.below(seeds.size())];
    const Bytes& b = seeds[m.below(seeds.size())];
    Bytes in = m.mutate(a, b, maxLen);
    runOne(in);
    mutated++;
    execs++;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fprintf(stderr, "fuzz: %s: %lld executions in %.1f s (%.0f/s), no failure\n", target.c_str(),
          execs, secs, secs > 0 ? double(execs) / secs : 0.0);
  return 0;
}
