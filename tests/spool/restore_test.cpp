// Descriptor lifetime of stored entries, interrupted entries after a
// restart, and the streamed rebuild of event indexes.

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <functional>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/spool/internal.h"
#include "tests/spool/testutil.h"

using spooltest::Body;
using spooltest::KeyOf;
using spooltest::WriteText;

namespace {

std::unique_ptr<spool::Manager> Open(const std::string& dir, int64_t tmp = 0, int64_t idem = 0) {
  auto m = spool::Manager::New(dir, tmp, idem);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? std::move(*m) : nullptr;
}

// Distinct in the first 16 bytes, which name the data file.
spool::Key KeyN(int n) {
  spool::Key k = KeyOf(uint8_t(n));
  k.b[1] = uint8_t(n >> 8);
  return k;
}

int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

std::string Name(const spool::Key& k) { return base::Hex(std::span(k.b).first(16)); }

// An event stream whose event lengths vary, so that read and decode pieces
// cut it everywhere: inside ids, between an id and its empty line.
std::vector<uint8_t> Events(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; i++)
    s += "id: " + std::to_string(i) + "\ndata: " + std::string(size_t(i * 7919 % 1500), 'x') +
         "\n\n";
  return {s.begin(), s.end()};
}

// Runs fn on a thread of its own that has given up the power to pass over
// file modes (as root does), so a mode-000 file cannot be opened there.
void WithoutModeOverride(const std::function<void()>& fn) {
  std::thread t([&] {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &h, d), 0);
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &h, d), 0);
    fn();
  });
  t.join();
}

std::string Sidecar(const spool::Key& k, int64_t written, bool compressed) {
  return "{\"key\":\"" + k.String() + "\",\"status\":200,\"written\":" +
         std::to_string(written) + (compressed ? ",\"compressed\":true" : "") + "}";
}

std::string Compress(std::span<const uint8_t> body) {
  std::string out(ZSTD_compressBound(body.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

}  // namespace

TEST(SpoolDescriptors, StoredEntriesHoldNoDescriptorAndStillReplay) {
  spooltest::TempDir dir;
  const int kEntries = 1000;  // well beyond what the descriptor cache keeps
  int base = OpenFds();
  {
    auto m = Open(dir.path());
    for (int i = 0; i < kEntries; i++) {
      auto r = m->Acquire(KeyN(i));
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Text();
      r->first->SetHead(200, {});
      ASSERT_TRUE(r->first->Append(Body(100 + size_t(i))).has_value());
      r->first->Finish(std::nullopt);
    }
    EXPECT_LE(OpenFds(), base + 256 + 2);
  }
  auto m = Open(dir.path());
  EXPECT_EQ(m->Len(), size_t(kEntries));
  EXPECT_LE(OpenFds(), base + 256 + 2) << "restore opens no file per entry";
  for (int i = 0; i < kEntries; i++) {
    auto e = *m->Lookup(KeyN(i));
    ASSERT_NE(e, nullptr) << i;
    auto all = spooltest::ReadToEnd(*e, 0);
    ASSERT_TRUE(all.has_value()) << i << ": " << all.error().Text();
    ASSERT_EQ(*all, Body(100 + size_t(i))) << i;
  }
  EXPECT_LE(OpenFds(), base + 256 + 2);
}

TEST(SpoolDescriptors, CacheEvictionLeavesARunningReadItsDescriptor) {
  spooltest::TempDir dir;
  spool::fdCache cache(2);
  auto open = [&](int i) {
    std::string p = dir / ("f" + std::to_string(i));
    WriteText(p, "file " + std::to_string(i));
    return std::make_shared<spool::File>(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  };
  cache.Put(1, open(1));
  spool::FilePtr reading = cache.Find(1);
  ASSERT_NE(reading, nullptr);
  int fd = reading->fd();
  cache.Put(2, open(2));
  cache.Put(3, open(3));
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(cache.Find(1), nullptr) << "least recently used goes first";
  char buf[6] = {};
  ASSERT_EQ(::pread(fd, buf, 6, 0), 6) << "an evicted descriptor stays open for its reader";
  EXPECT_EQ(std::string(buf, 6), "file 1");
  reading.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "and closes with its last holder";
  cache.Drop(2);
  EXPECT_EQ(cache.Find(2), nullptr);
  EXPECT_NE(cache.Find(3), nullptr);
}

TEST(SpoolDescriptors, ExhaustionFailsOneRequestNotTheNext) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open pipes; with no descriptor left they
  // report errors of their own that are not ours.
  GTEST_SKIP() << "needs every descriptor taken, which sanitizer runtimes cannot bear";
#endif
  spooltest::TempDir dir;
  auto m = Open(dir.path());
  auto stored = m->Acquire(KeyN(1))->first;
  stored->SetHead(200, {});
  ASSERT_TRUE(stored->Append(Body(500)).has_value());
  stored->Finish(std::nullopt);
  // Push it out of the descriptor cache so its next read must open.
  for (int i = 2; i < 2 + 300; i++) {
    auto e = m->Acquire(KeyN(i))->first;
    e->SetHead(200, {});
    ASSERT_TRUE(e->Append(Body(10)).has_value());
    e->Finish(std::nullopt);
    ASSERT_TRUE(e->ReadFrom(0, 10).has_value());
  }

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = rlim_t(OpenFds() + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  auto read = stored->ReadFrom(0, 500);
  auto acquired = m->Acquire(KeyN(5000));
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().Text().find("too many open files"), std::string::npos)
      << read.error().Text();
  ASSERT_FALSE(acquired.has_value());
  EXPECT_EQ(acquired.error().Text().rfind("spool: create: open ", 0), 0u);
  EXPECT_NE(acquired.error().Text().find("too many open files"), std::string::npos);

  auto again = stored->ReadFrom(0, 500);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, Body(500));
  auto fresh = m->Acquire(KeyN(5000));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->second) << "the failed acquire left nothing behind";
}

TEST(SpoolRestore, InterruptedEntryComesBackWithAnError) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    spooltest::TempDir dir;
    spool::Key k = KeyOf(7);
    std::vector<uint8_t> body = Body(3000);
    int64_t atDetach;
    {
      auto m = Open(dir.path());
      auto e = m->Acquire(k)->first;
      if (compress) {
        ASSERT_TRUE(e->EnableCompression());
      }
      e->SetHead(200, base::Bytes::Copy(std::string_view("A: 1\n")));
      ASSERT_TRUE(e->Append(std::span(body).first(2000)).has_value());
      if (compress) {
        ASSERT_TRUE(e->FlushDown());
      }
      ASSERT_TRUE(m->Detach(e).has_value());
      atDetach = e->Written();
      EXPECT_NE(spooltest::ReadText(dir / ("idem/" + Name(k) + ".meta")).find(",\"partial\":true}"),
                std::string::npos);
      ASSERT_TRUE(e->Append(std::span(body).subspan(2000)).has_value());
      // The process stops here: no finish.
    }
    auto m = Open(dir.path());
    auto e = *m->Lookup(k);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->IsComplete());
    ASSERT_TRUE(e->Err().has_value());
    EXPECT_EQ(e->Err()->Text(), "spool: response interrupted by a restart");
    EXPECT_EQ(e->Written(), atDetach);
    auto all = spooltest::ReadToEnd(*e, 0);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    EXPECT_EQ(*all, std::vector<uint8_t>(body.begin(), body.begin() + atDetach));

    // The same entry finished before the stop reads as it always did.
    auto done = m->Acquire(KeyOf(8))->first;
    done->SetHead(200, {});
    ASSERT_TRUE(m->Detach(done).has_value());
    ASSERT_TRUE(done->Append(body).has_value());
    done->Finish(std::nullopt);
    m.reset();
    m = Open(dir.path());
    auto back = *m->Lookup(KeyOf(8));
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->Err().has_value());
    EXPECT_EQ(back->Written(), int64_t(body.size()));
  }
}

TEST(SpoolRestore, StreamedRebuildFindsEveryEventAsOneWholePiece) {
  // About 1.5 MiB: several read and decode pieces, cut at arbitrary lines.
  std::vector<uint8_t> body = Events(1536 << 10);
  spooltest::TempDir dir;
  auto whole = spool::Entry::NewStandalone(KeyOf(1), dir / "whole.dat");
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE((*whole)->Append(body).has_value());
  std::vector<spool::EventMark> want = (*whole)->Events();
  ASSERT_GT(want.size(), 1000u);

  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    spool::Key k = KeyOf(compress ? 2 : 3);
    {
      auto m = Open(dir / "spool");
      auto e = m->Acquire(k)->first;
      if (compress) {
        ASSERT_TRUE(e->EnableCompression());
      }
      e->SetHead(200, {});
      // Pieces that split events, so live indexing misses some of them.
      for (size_t off = 0; off < body.size(); off += 999)
        ASSERT_TRUE(
            e->Append(std::span(body).subspan(off, std::min<size_t>(999, body.size() - off)))
                .has_value());
      e->Finish(std::nullopt);
    }
    auto m = Open(dir / "spool");
    auto e = *m->Lookup(k);
    ASSERT_NE(e, nullptr);
    std::vector<spool::EventMark> got = e->Events();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i].Offset, want[i].Offset) << i;
      ASSERT_EQ(got[i].ID, want[i].ID) << i;
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Address space is capped in a child, so a rebuild that held the decoded
// body in memory would fail to allocate and end the process.
TEST(SpoolRestore, LargeCompressedEntryRestoresInBoundedMemory) {
  spooltest::TempDir dir;
  std::filesystem::create_directories(dir / "idem");
  spool::Key k = KeyOf(4);
  std::string data = dir / ("idem/" + Name(k) + ".dat");
  const int64_t kDecoded = int64_t(384) << 20;
  {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cc(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cc.get(), ZSTD_c_compressionLevel, 1);
    int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk;
    for (int i = 0; chunk.size() < (1 << 20); i++) chunk += "data: " + std::string(200, 'y') + "\n";
    chunk += "id: last\n\n";
    std::vector<uint8_t> out(ZSTD_CStreamOutSize());
    for (int64_t done = 0; done < kDecoded;) {
      bool end = done + int64_t(chunk.size()) >= kDecoded;
      ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
      for (bool more = true; more;) {
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        size_t r = ZSTD_compressStream2(cc.get(), &ob, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        ASSERT_FALSE(ZSTD_isError(r));
        ASSERT_EQ(::write(fd, out.data(), ob.pos), ssize_t(ob.pos));
        more = end ? r != 0 : in.pos < in.size;
      }
      done += int64_t(chunk.size());
    }
    ::close(fd);
  }
  WriteText(dir / ("idem/" + Name(k) + ".meta"),
            "{\"key\":\"" + k.String() + "\",\"status\":200,\"written\":" +
                std::to_string(kDecoded) + ",\"compressed\":true}");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0, page = ::sysconf(_SC_PAGESIZE);
    if (FILE* f = ::fopen("/proc/self/statm", "r")) {
      if (::fscanf(f, "%ld", &pages) != 1) pages = 0;
      ::fclose(f);
    }
    struct rlimit rl{rlim_t(pages * page + (128 << 20)), rlim_t(pages * page + (128 << 20))};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    auto m = spool::Manager::New(dir.path(), 0, int64_t(4) << 30);
    if (!m) ::_exit(4);
    auto e = (*m)->Lookup(k);
    if (!e || !*e) ::_exit(5);
    // The id ends every 1 MiB chunk; the last one ends the body.
    ::_exit((*e)->EventOffset("last") >= kDecoded ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the restore died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(SpoolRestore, OversizedSidecarIsUnreadableNotLoaded) {
  spooltest::TempDir dir;
  std::filesystem::create_directories(dir / "idem");
  spool::Key k = KeyOf(5);
  WriteText(dir / ("idem/" + Name(k) + ".dat"), "body");
  WriteText(dir / ("idem/" + Name(k) + ".meta"),
            "{\"key\":\"" + k.String() + "\",\"status\":200,\"x\":\"" + std::string(17 << 20, 'a') +
                "\"}");
  auto m = Open(dir.path());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Len(), 0u);
  EXPECT_FALSE(spooltest::Exists(dir / ("idem/" + Name(k) + ".dat")));
}

// A compressed entry detached with bytes still in its compressor, then the
// process stops: its sidecar counts bytes the file never got. The restored
// entry serves what the file decodes to, then says the answer was cut.
TEST(SpoolRestore, CompressedEntryCutWithBytesInItsCompressor) {
  spooltest::TempDir dir;
  spool::Key k = KeyOf(7);
  std::vector<uint8_t> body = Body(2500);
  {
    auto m = Open(dir.path());
    auto e = m->Acquire(k)->first;
    ASSERT_TRUE(e->EnableCompression());
    e->SetHead(200, {});
    ASSERT_TRUE(e->Append(std::span(body).first(1000)).has_value());
    ASSERT_TRUE(e->FlushDown());
    ASSERT_TRUE(e->Append(std::span(body).subspan(1000)).has_value());
    auto held = e->ReadFrom(1000, 32768);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(held->empty()) << "the last 1500 bytes wait in the compressor";
    ASSERT_TRUE(m->Detach(e).has_value());
    EXPECT_NE(spooltest::ReadText(dir / ("idem/" + Name(k) + ".meta")).find("\"written\":2500"),
              std::string::npos);
    // The process stops here: the compressor's bytes never reach the file.
  }
  auto m = Open(dir.path());
  auto e = *m->Lookup(k);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Written(), 1000);
  auto all = spooltest::ReadToEnd(*e, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, std::vector<uint8_t>(body.begin(), body.begin() + 1000));
  ASSERT_TRUE(e->Err().has_value());
  EXPECT_EQ(e->Err()->Text(), "spool: response interrupted by a restart");
}

// A sidecar whose count the data file does not back (short file, negative,
// absurd) comes back as a cut answer over the bytes on disk, and costs the
// region no more than its file.
TEST(SpoolRestore, SidecarCountIsClampedToTheFile) {
  std::vector<uint8_t> body = Body(15);
  std::string plain(body.begin(), body.end());
  struct Case {
    const char* name;
    int64_t written;
    bool compressed;
    int64_t served;
  };
  const Case cases[] = {
      {"plain file shorter than its count", 1000, false, 15},
      {"plain, negative count", -5, false, 0},
      {"plain, absurd count", int64_t(1) << 62, false, 15},
      {"compressed, absurd count", int64_t(1) << 62, true, 15},
      {"compressed, negative count", -5, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spooltest::TempDir dir;
    std::filesystem::create_directories(dir / "idem");
    spool::Key k = KeyOf(3), other = KeyOf(4);
    WriteText(dir / ("idem/" + Name(k) + ".dat"), c.compressed ? Compress(body) : plain);
    WriteText(dir / ("idem/" + Name(k) + ".meta"), Sidecar(k, c.written, c.compressed));
    // A sound neighbour that an absurd count must not push out of the budget.
    WriteText(dir / ("idem/" + Name(other) + ".dat"), "fine");
    WriteText(dir / ("idem/" + Name(other) + ".meta"), Sidecar(other, 4, false));
    auto m = Open(dir.path(), 0, 1 << 20);
    ASSERT_TRUE(m);
    auto e = *m->Lookup(k);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(*m->Lookup(other), nullptr);
    EXPECT_EQ(e->Written(), c.served);
    EXPECT_LE(m->RegionBytes(true), int64_t(plain.size()) + 4 + 64);
    auto all = spooltest::ReadToEnd(*e, 0);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    EXPECT_EQ(std::string(all->begin(), all->end()), plain.substr(0, size_t(c.served)));
    ASSERT_TRUE(e->Err().has_value()) << "a cut answer is never passed off as whole";
    EXPECT_EQ(e->Err()->Text(), "spool: response interrupted by a restart");
  }
}

// A data file that cannot be opened for reading and writing is no entry:
// its key stays unknown, and both its files stay on disk.
TEST(SpoolRestore, UnopenableDataFileIsSkippedAndKept) {
  spooltest::TempDir dir;
  std::filesystem::create_directories(dir / "idem");
  spool::Key k = KeyOf(5);
  std::string data = dir / ("idem/" + Name(k) + ".dat"), meta = dir / ("idem/" + Name(k) + ".meta");
  WriteText(data, "hello");
  WriteText(meta, Sidecar(k, 5, false));
  ASSERT_EQ(::chmod(data.c_str(), 0), 0);
  WithoutModeOverride([&] {
    ASSERT_LT(::open(data.c_str(), O_RDONLY | O_CLOEXEC), 0) << "the mode must bite here";
    auto m = Open(dir.path());
    ASSERT_TRUE(m);
    auto e = m->Lookup(k);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, nullptr);
  });
  EXPECT_TRUE(spooltest::Exists(data));
  EXPECT_TRUE(spooltest::Exists(meta));
}

// Links in the spool are never followed: not at restore, not by a new entry.
TEST(SpoolRestore, SymlinksInTheSpoolAreNotFollowed) {
  spooltest::TempDir dir, outside;
  std::string target = outside / "precious";
  WriteText(target, "precious");
  std::filesystem::create_directories(dir / "idem");
  spool::Key stored = KeyOf(6), fresh = KeyOf(9);
  std::string data = dir / ("idem/" + Name(stored) + ".dat");
  ASSERT_EQ(::symlink(target.c_str(), data.c_str()), 0);
  WriteText(dir / ("idem/" + Name(stored) + ".meta"), Sidecar(stored, 8, false));
  auto m = Open(dir.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->Lookup(stored), nullptr) << "a link is not restored";
  // Planted in "tmp" after start, where the next new key would create its file.
  std::string planted = dir / ("tmp/" + Name(fresh) + ".dat");
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  auto acq = m->Acquire(fresh);
  ASSERT_FALSE(acq.has_value());
  EXPECT_TRUE(acq.error().Text().starts_with("spool: create: ")) << acq.error().Text();
  EXPECT_EQ(spooltest::ReadText(target), "precious");
}
