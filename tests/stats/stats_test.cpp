/*
 * Tests for stats::Collector, which appends one JSON line per observed Record to a log file and
 * keeps running totals that a background writer rewrites into a statistics JSON file.
 * CollectorTestPeer reaches into the collector's private state: it swaps the clock for FakeNow,
 * shrinks the rings of later shards so records spill, holds the file mutex to stall the writer,
 * and reads the series ring and the window after draining what is pending. Each test gets a fresh
 * temporary folder, TZ set to UTC and g_now set to Fixed(), and Open builds a collector logging to
 * log/req.jsonl there. The tests cover exact file bytes, folder creation, rewrite pacing and
 * whole-file replacement, percentiles, the 500-record window, the 30-slot minute series, and
 * concurrency with Reopen and spilling.
 */
#include "internal/stats/stats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace stats {

// Fixed clock and access to the series ring.
struct CollectorTestPeer {
  // Swaps the time source under mu_. Open calls this only after New returns, so anything New
  // stamps, such as started_at, still comes from the real clock.
  static void SetClock(Collector& c, std::chrono::system_clock::time_point (*now)()) {
    base::MutexLock lk(c.mu_);
    c.now_ = now;
  }
  // Drains pending records first so the slot reflects every Observe made so far. i indexes series_
  // directly, so it must be below the ring's length, which is 30 in the series test.
  static Bucket Slot(Collector& c, size_t i) {
    base::MutexLock lk(c.mu_);
    c.drainLocked();
    return c.series_[i];
  }
  // Counts statistics-file rewrites; tests compare it across calls to see whether a write
  // happened.
  static int64_t Rewrites(const Collector& c) { return c.rewrites_.load(); }
  // For shards registered afterwards; a power of two.
  static void SetRingSize(Collector& c, size_t n) {
    // Guarded by regMu_, not mu_. Tests call this right after Open and before their first Observe,
    // so the observing threads get the smaller ring.
    base::MutexLock lk(c.regMu_);
    c.ringSize_ = n;
  }
  // Tests require this to be above zero to show that the spill path actually ran.
  static int64_t Spills(const Collector& c) { return c.spills_.load(); }
  // Held, the writer's rewrites wait before they drain anything.
  static base::Mutex& Files(Collector& c) { return c.fileMu_; }
  // StuckWriterLeavesTheSpillBounded samples this after each Observe and checks it never exceeds
  // the ring size.
  static size_t Spilled(Collector& c) { return c.spilled(); }
  // The window's total times, oldest first.
  static std::vector<int64_t> Window(Collector& c) {
    // Draining first folds in records still held in rings, so the window holds every record
    // observed so far, oldest first.
    base::MutexLock lk(c.mu_);
    c.drainLocked();
    std::vector<int64_t> v;
    for (const auto& x : c.recent_) v.push_back(x.MsTotal);
    return v;
  }
};

}  // namespace stats

namespace {

namespace fs = std::filesystem;
using stats::CollectorTestPeer;
using stats::Record;
using std::chrono::system_clock;

// The time FakeNow returns. Tests move it to steer record timestamps and series slots, and SetUp
// resets it to Fixed().
system_clock::time_point g_now;
// SetClock takes a plain function pointer, which cannot capture state, so the fake time has to
// live in a global.
system_clock::time_point FakeNow() { return g_now; }

// 2024-05-06T07:08:09.12Z
system_clock::time_point Fixed() {
  // The 120 ms fraction yields ".12" in log lines, while updated_at in the statistics file shows
  // only whole seconds.
  return system_clock::time_point(std::chrono::seconds(1714979289)) +
         std::chrono::milliseconds(120);
}

// Reads the whole file as bytes. A missing file yields an empty string, because the failed stream
// inserts nothing, and several checks rely on that.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each 'd' in pattern stands for a decimal digit; other bytes match themselves.
bool MatchesPattern(std::string_view s, std::string_view pattern) {
  // The lengths must match, so a five-digit year or an added fraction fails the pattern.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool ok = pattern[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// Each test runs in its own temporary folder, which is removed afterwards together with the log
// and statistics files.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With TZ fixed to UTC, any local-time conversion inside the collector agrees with the
    // Z-suffixed strings expected below.
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path afterwards.
    char tmpl[] = "/tmp/stats_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    g_now = Fixed();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An empty statsName passes an empty statistics path, so only the log is written.
  std::unique_ptr<stats::Collector> Open(const std::string& statsName = "stats.json") {
    auto c = stats::Collector::New((dir_ / "log/req.jsonl").string(),
                                   statsName.empty() ? "" : (dir_ / statsName).string());
    EXPECT_TRUE(c) << c.error().Text();
    CollectorTestPeer::SetClock(**c, FakeNow);
    return std::move(*c);
  }

  fs::path dir_;
};

// Status 200 with no Err keeps the record out of the error count. Only the total and upstream
// times are set; the rest stay zero.
Record Timed(int64_t total, int64_t upstream = 0) {
  Record r;
  r.MsTotal = total;
  r.MsUpstrm = upstream;
  r.Status = 200;
  return r;
}

// ------------------------------------------------------------------ files

TEST_F(StatsTest, LogLinesAndStatisticsFileByteForByte) {
  auto c = Open();
  Record r1;
  r1.Method = "POST";
  r1.Path = "/a?<b>&c\xe2\x80\xa8\xff";
  r1.Status = 200;
  r1.Encoding = "dcz";
  r1.BaseHit = true;
  r1.UpRaw = 1000;
  r1.UpWire = 250;
  r1.DownRaw = 5000;
  r1.DownWire = 1200;
  r1.MsTotal = 120;
  r1.MsDecode = 3;
  r1.MsUpstrm = 40;
  r1.DownBps = 2.5;
  r1.Transport = "quic";
  Record r2;
  r2.Method = "GET";
  r2.Path = "/b";
  // Status 50 with an Err, plus r3's 404, gives errors 2. r1 has status 200 and no Err, so it does
  // not count.
  r2.Status = 50;
  r2.MsTotal = 10;
  r2.UpBps = 1e-7;
  r2.Err = "upstream: boom";
  Record r3;
  r3.Method = "GET";
  r3.Path = "/c";
  r3.Status = 404;
  r3.Encoding = "zstd";
  r3.UpRaw = r3.UpWire = 3000;
  r3.MsTotal = 30;
  r3.MsWire = 7;
  r3.MsUpstrm = 20;
  r3.DownBps = 0.5;
  r3.Transport = "tcp";
  // All three records share the fixed g_now, so every line carries the same "t".
  for (const Record& r : {r1, r2, r3}) c->Observe(r);
  ASSERT_TRUE(c->Close());

  // Fields appear in a fixed order, and "err" appears only when it is nonempty. A zero double
  // prints as 0 and 1e-7 prints as 1e-07.
  EXPECT_EQ(
      ReadAll(dir_ / "log/req.jsonl"),
      R"({"t":"2024-05-06T07:08:09.12Z","method":"POST","path":"/a?\u003cb\u003e\u0026c\u2028\ufffd","status":200,"enc":"dcz","base_hit":true,"up_raw":1000,"up_wire":250,"down_raw":5000,"down_wire":1200,"ms_total":120,"ms_encode":0,"ms_wire":0,"ms_decode":3,"ms_upstream":40,"up_bps":0,"down_bps":2.5,"transport":"quic"})"
      "\n"
      R"({"t":"2024-05-06T07:08:09.12Z","method":"GET","path":"/b","status":50,"enc":"","base_hit":false,"up_raw":0,"up_wire":0,"down_raw":0,"down_wire":0,"ms_total":10,"ms_encode":0,"ms_wire":0,"ms_decode":0,"ms_upstream":0,"up_bps":1e-07,"down_bps":0,"transport":"","err":"upstream: boom"})"
      "\n"
      R"({"t":"2024-05-06T07:08:09.12Z","method":"GET","path":"/c","status":404,"enc":"zstd","base_hit":false,"up_raw":3000,"up_wire":3000,"down_raw":0,"down_wire":0,"ms_total":30,"ms_encode":0,"ms_wire":7,"ms_decode":0,"ms_upstream":20,"up_bps":0,"down_bps":0.5,"transport":"tcp"})"
      "\n");

  // started_at is read before the clock could be fixed.
  const std::string started = c->Snapshot().StartedAt;
  EXPECT_TRUE(MatchesPattern(started, "dddd-dd-ddTdd:dd:ddZ")) << started;
  // Derivations: up_ratio 3250/4000 = 0.8125. Totals sorted as {10,30,120} give p50 at index 1
  // (30) and p90 at index 2 (120). TTFB uses only the nonzero upstreams {20,40}, giving 40 for
  // both. avg_down_bps is (2.5+0.5)/2 = 1.5, because zero rates are left out. Table keys sort as
  // strings, so "404" comes before "50".
  EXPECT_EQ(ReadAll(dir_ / "stats.json"), R"({
  "started_at": ")" + started + R"(",
  "updated_at": "2024-05-06T07:08:09Z",
  "requests": 3,
  "errors": 2,
  "base_hits": 1,
  "up_raw": 4000,
  "up_wire": 3250,
  "down_raw": 5000,
  "down_wire": 1200,
  "up_ratio": 0.8125,
  "p50_ms": 30,
  "p90_ms": 120,
  "p50_wire_ms": 0,
  "p90_wire_ms": 7,
  "p50_ttfb_ms": 40,
  "p90_ttfb_ms": 40,
  "avg_up_bps": 1e-07,
  "avg_down_bps": 1.5,
  "statuses": {
    "200": 1,
    "404": 1,
    "50": 1
  },
  "encodings": {
    "": 1,
    "dcz": 1,
    "zstd": 1
  },
  "transport": {
    "quic": 1,
    "tcp": 1
  }
})");
}

TEST_F(StatsTest, EmptyAggregateHasEmptyTables) {
  stats::Agg a;
  a.StartedAt = "2024-05-06T07:08:09Z";
  a.Statuses[-1] = 2;  // '-' sorts before digits
  a.Statuses[10] = 1;
  a.Statuses[9] = 1;
  // Keys print in string order, so 10 precedes 9. Empty maps print as {} and zero doubles as 0. A
  // fresh Agg leaves updated_at empty.
  EXPECT_EQ(stats::EncodeAgg(a), R"({
  "started_at": "2024-05-06T07:08:09Z",
  "updated_at": "",
  "requests": 0,
  "errors": 0,
  "base_hits": 0,
  "up_raw": 0,
  "up_wire": 0,
  "down_raw": 0,
  "down_wire": 0,
  "up_ratio": 0,
  "p50_ms": 0,
  "p90_ms": 0,
  "p50_wire_ms": 0,
  "p90_wire_ms": 0,
  "p50_ttfb_ms": 0,
  "p90_ttfb_ms": 0,
  "avg_up_bps": 0,
  "avg_down_bps": 0,
  "statuses": {
    "-1": 2,
    "10": 1,
    "9": 1
  },
  "encodings": {},
  "transport": {}
})");
}

TEST_F(StatsTest, RecordTimeKeepsSignificantFractionDigitsOnly) {
  auto c = Open();
  struct {
    std::chrono::nanoseconds frac;
    const char* want;
  } cases[] = {{std::chrono::nanoseconds(0), "2024-05-06T07:08:09Z"},
               {std::chrono::nanoseconds(1), "2024-05-06T07:08:09.000000001Z"},
               {std::chrono::nanoseconds(500000000), "2024-05-06T07:08:09.5Z"}};
  for (const auto& tc : cases) {
    // Each case uses the same second with a different fraction. Zero drops the dot, 1 ns keeps all
    // nine digits, and 500 ms trims to ".5".
    g_now = system_clock::time_point(std::chrono::seconds(1714979289)) +
            std::chrono::duration_cast<system_clock::duration>(tc.frac);
    c->Observe(Record{});
  }
  std::istringstream log(ReadAll(dir_ / "log/req.jsonl"));
  std::string line;
  for (const auto& tc : cases) {
    ASSERT_TRUE(std::getline(log, line));
    // Only the text before the first comma, the "t" field, is compared.
    EXPECT_EQ(line.substr(0, line.find(',')), std::string(R"({"t":")") + tc.want + "\"");
  }
}

TEST_F(StatsTest, NewCreatesFoldersAndAppendsToAnExistingLog) {
  // umask is fixed at 022 so the 0755 and 0644 checks below do not depend on the runner's umask.
  mode_t old = umask(022);
  fs::create_directories(dir_ / "pre");
  {
    // An existing log must be appended to, not truncated.
    std::ofstream(dir_ / "pre/req.jsonl") << "old line\n";
  }
  auto c = stats::Collector::New((dir_ / "pre/req.jsonl").string(), "");
  ASSERT_TRUE(c);
  (*c)->Observe(Record{});
  std::string text = ReadAll(dir_ / "pre/req.jsonl");
  // rfind with position 0 returning 0 means the file starts with the old line, directly followed
  // by the new record.
  EXPECT_EQ(text.rfind("old line\n{\"t\":", 0), 0u) << text;

  // None of a, a/b or a/b/c exist yet, so New must create all three levels.
  auto d = stats::Collector::New((dir_ / "a/b/c/req.jsonl").string(), "");
  ASSERT_TRUE(d);
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ / sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  struct stat st;
  ASSERT_EQ(stat((dir_ / "a/b/c/req.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(dir_ / "stats.json")) << "nothing written before Observe";
  umask(old);
}

TEST_F(StatsTest, NewFailsWhenTheLogCannotBeOpened) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directories(dir_ / "adir");
  // One path has a regular file as a parent folder, and the other names a folder as the log. Both
  // must fail with a nonempty error text.
  for (const fs::path& p : {dir_ / "file/sub/req.jsonl", dir_ / "adir"}) {
    auto c = stats::Collector::New(p.string(), (dir_ / "stats.json").string());
    ASSERT_FALSE(c) << p;
    EXPECT_FALSE(c.error().Text().empty());
  }
}

TEST_F(StatsTest, EmptyStatsPathWritesOnlyTheLog) {
  auto c = Open("");
  c->Observe(Timed(5));
  ASSERT_TRUE(c->Close());
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    names.push_back(fs::relative(e.path(), dir_).string());
  std::sort(names.begin(), names.end());
  // Only the log folder and log file exist: no statistics file and no temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{"log", "log/req.jsonl"}));
  EXPECT_FALSE(ReadAll(dir_ / "log/req.jsonl").empty());
}

TEST_F(StatsTest, CloseRewritesTheStatisticsFileAndEndsTheLog) {
  auto c = Open();
  // Close writes the statistics file even with zero records observed.
  ASSERT_TRUE(c->Close());
  EXPECT_NE(ReadAll(dir_ / "stats.json").find("\"requests\": 0,"), std::string::npos);
  c->Observe(Timed(1));  // after Close: totals and file, no log line
  EXPECT_TRUE(ReadAll(dir_ / "log/req.jsonl").empty());
  // A second Close also succeeds and rewrites the file with the total observed after the first.
  EXPECT_TRUE(c->Close());
  EXPECT_NE(ReadAll(dir_ / "stats.json").find("\"requests\": 1,"), std::string::npos);
}

// ------------------------------------------------------- background writer

// Polls every 20 ms, for 10 s at most, until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The requests count of the file, or -1 when it is missing or unparsable.
int64_t RequestsIn(const fs::path& p) {
  // With exceptions off, bad JSON parses to a discarded value, so a half-written or empty file
  // reads as -1 instead of throwing.
  auto j = nlohmann::json::parse(ReadAll(p), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("requests")) return -1;
  return j["requests"].get<int64_t>();
}

TEST_F(StatsTest, StatisticsFileFollowsARecordWithoutClose) {
  auto c = Open();
  c->Observe(Timed(1));
  EXPECT_FALSE(ReadAll(dir_ / "log/req.jsonl").empty()) << "the line is written by Observe";
  // The statistics file is written by the background writer, not by Observe, so the test polls for
  // it.
  EXPECT_TRUE(Eventually([&] { return RequestsIn(dir_ / "stats.json") == 1; }));
  c->Observe(Timed(2));
  EXPECT_TRUE(Eventually([&] { return RequestsIn(dir_ / "stats.json") == 2; }));
}

TEST_F(StatsTest, FlushWritesOnlyWhatIsPending) {
  auto c = Open();
  c->Flush();
  // Flush with nothing observed creates no file.
  EXPECT_FALSE(fs::exists(dir_ / "stats.json")) << "no record, no file";
  for (int i = 0; i < 30; i++) c->Observe(Timed(i));
  c->Flush();
  EXPECT_EQ(ReadAll(dir_ / "stats.json"), stats::EncodeAgg(c->Snapshot()));
  const int64_t n = CollectorTestPeer::Rewrites(*c);
  c->Flush();
  // The rewrite count is the only sign of whether Flush wrote, so it must stay the same.
  EXPECT_EQ(CollectorTestPeer::Rewrites(*c), n) << "nothing new, no rewrite";
}

TEST_F(StatsTest, DestructionWritesTheLastSnapshot) {
  auto c = Open();
  for (int i = 0; i < 50; i++) c->Observe(Timed(i));
  const std::string want = stats::EncodeAgg(c->Snapshot());
  // The collector is destroyed without Close, and destruction alone must write the final snapshot.
  c.reset();
  EXPECT_EQ(ReadAll(dir_ / "stats.json"), want);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Only the log folder and stats.json remain, so the rewrite's temporary file was renamed or
  // removed.
  EXPECT_EQ(names, (std::vector<std::string>{"log", "stats.json"})) << "no temporary file left";
}

TEST_F(StatsTest, BurstOfRecordsSharesFewRewrites) {
  auto c = Open();
  constexpr int kThreads = 2, kEach = 1000;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&c] {
      for (int i = 0; i < kEach; i++) c->Observe(Timed(i));
    });
  for (auto& th : ts) th.join();
  const int64_t during = CollectorTestPeer::Rewrites(*c);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // Rewrites start at least the interval apart, however slow the machine.
  EXPECT_LE(during, 1 + elapsed / stats::Collector::kRewriteInterval)
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  EXPECT_LT(during, kThreads * kEach / 10);
  ASSERT_TRUE(c->Close());
  // Close writes the last snapshot; the writer may have started one more
  // between the count above and Close.
  EXPECT_GE(CollectorTestPeer::Rewrites(*c), during + 1);
  EXPECT_LE(CollectorTestPeer::Rewrites(*c), during + 2);
  // The final file counts every record from both threads and matches the last snapshot exactly.
  EXPECT_EQ(RequestsIn(dir_ / "stats.json"), kThreads * kEach);
  EXPECT_EQ(ReadAll(dir_ / "stats.json"), stats::EncodeAgg(c->Snapshot()));
}

TEST_F(StatsTest, ReaderNeverSeesAnEmptyOrTornFile) {
  auto c = Open();
  std::atomic<bool> done{false};
  int64_t reads = 0, bad = 0, backwards = 0, last = 0;
  std::thread reader([&] {
    bool seen = false;
    while (!done.load()) {
      // Until the first write the file may be absent. After that, each read must parse, and
      // requests must never go down.
      if (!seen && !fs::exists(dir_ / "stats.json")) {  // not written yet
        std::this_thread::yield();
        continue;
      }
      int64_t n = RequestsIn(dir_ / "stats.json");
      seen = true;
      reads++;
      if (n < 0) bad++;
      if (n < last) backwards++;
      last = std::max(last, n);
    }
  });
  // Bounded in count and time: until the file has been replaced often.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop stops after 20 rewrites, 100000 records or 5 s, whichever comes first.
  for (int i = 0; i < 100000 && CollectorTestPeer::Rewrites(*c) < 20 &&
                  std::chrono::steady_clock::now() < deadline;
       i++) {
    Record r = Timed(i);
    r.Path = std::string(size_t(i % 300), 'p');   // files of varying size
    r.Encoding = "enc" + std::to_string(i % 40);  // and a growing table
    c->Observe(r);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(c->Close());
  done = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(backwards, 0);
  // At least two rewrites are needed for the reader to have seen a file being replaced.
  EXPECT_GE(CollectorTestPeer::Rewrites(*c), 2);
}

// ----------------------------------------------------------------- totals

TEST_F(StatsTest, PercentilesPickPositionNTimesPTruncated) {
  struct Case {
    const char* name;
    std::vector<int64_t> totals;
    int64_t p50, p90;
  } cases[] = {
      {"one", {120}, 120, 120},
      {"two", {7, 3}, 7, 7},
      {"ten, any order", {4, 9, 1, 10, 6, 2, 8, 3, 7, 5}, 6, 10},
      {"three", {30, 10, 20}, 20, 30},
  };
  // Each percentile is sorted[int(n*p)]. For "two", {3,7} gives index 1 for both p50 and p90, so
  // 7. For ten values, index 5 gives 6 and index 9 gives 10.
  for (const auto& tc : cases) {
    auto c = Open();
    for (int64_t t : tc.totals) c->Observe(Timed(t));
    auto a = c->Snapshot();
    EXPECT_EQ(a.P50Ms, tc.p50) << tc.name;
    EXPECT_EQ(a.P90Ms, tc.p90) << tc.name;
    // Timed leaves upstream at 0, which is left out of TTFB, so the empty list yields 0.
    EXPECT_EQ(a.P50TTFB, 0) << tc.name;
    EXPECT_EQ(a.P90TTFB, 0) << tc.name;
  }
}

TEST_F(StatsTest, TtfbAndWirePercentiles) {
  auto c = Open();
  for (int64_t up : {0, 5, 0, 15, 25}) {  // zeros are left out of the TTFB list
    Record r = Timed(1, up);
    r.MsWire = up * 2;
    c->Observe(r);
  }
  auto a = c->Snapshot();
  // The nonzero upstreams {5,15,25} give p50 at index int(1.5)=1 and p90 at index int(2.7)=2.
  EXPECT_EQ(a.P50TTFB, 15);
  EXPECT_EQ(a.P90TTFB, 25);
  EXPECT_EQ(a.P50Wire, 10);  // of 0, 0, 10, 30, 50
  EXPECT_EQ(a.P90Wire, 50);
}

TEST_F(StatsTest, WindowHoldsTheLast500ButTotalsCountAll) {
  auto c = Open("");
  // Once 500 later records push this one out of the window, its large times would top every
  // percentile if it were still counted.
  Record first = Timed(1000000, 1000000);
  first.UpRaw = 7;
  c->Observe(first);
  for (int64_t i = 1; i <= 500; i++) c->Observe(Timed(i, i));
  auto a = c->Snapshot();
  EXPECT_EQ(a.Requests, 501);
  // Sums such as UpRaw cover all records, not just the window.
  EXPECT_EQ(a.UpRaw, 7);
  EXPECT_EQ(a.P50Ms, 251);  // position 250 of 1..500
  EXPECT_EQ(a.P90Ms, 451);
  EXPECT_EQ(a.P90TTFB, 451);
}

TEST_F(StatsTest, ErrorsTablesAndRatios) {
  auto c = Open("");
  struct Step {
    int64_t status;
    const char* err;
    const char* enc;
    const char* transport;
    int64_t upRaw, upWire;
    double upBps, downBps;
    // expectations after the step
    int64_t errors;
    double ratio, avgUp, avgDown;
  } steps[] = {
      {200, "", "identity", "quic", 0, 0, 100, 50, 0, 0, 100, 50},
      {409, "", "", "", 0, 40, 0, 0, 1, 0, 100, 50},  // ratio waits for up_raw
      {200, "spool: x", "zstd", "tcp", 1000, 250, 300, 0, 2, 0.29, 200, 50},
      {399, "", "zstd", "tcp", 0, 0, 0, 150, 2, 0.29, 200, 100},
  };
  for (const auto& s : steps) {
    Record r;
    r.Status = s.status;
    r.Err = s.err;
    r.Encoding = s.enc;
    r.Transport = s.transport;
    r.UpRaw = s.upRaw;
    r.UpWire = s.upWire;
    r.UpBps = s.upBps;
    r.DownBps = s.downBps;
    c->Observe(r);
    auto a = c->Snapshot();
    EXPECT_EQ(a.Errors, s.errors) << s.status;
    EXPECT_DOUBLE_EQ(a.UpRatio, s.ratio) << s.status;
    EXPECT_DOUBLE_EQ(a.AvgUpBps, s.avgUp) << s.status;
    EXPECT_DOUBLE_EQ(a.AvgDownBps, s.avgDown) << s.status;
  }
  auto a = c->Snapshot();
  EXPECT_EQ(a.Encodings, (std::map<std::string, int64_t>{{"", 1}, {"identity", 1}, {"zstd", 2}}));
  // An empty encoding is counted under "", but an empty transport is not counted at all.
  EXPECT_EQ(a.Transport, (std::map<std::string, int64_t>{{"quic", 1}, {"tcp", 2}}));
  EXPECT_EQ(a.Statuses, (std::map<int64_t, int64_t>{{200, 2}, {399, 1}, {409, 1}}));
}

TEST_F(StatsTest, SeriesSlotKeepsOnlyItsLatestMinute) {
  auto c = Open("");
  const auto t0 = system_clock::time_point(std::chrono::seconds(1714979280));  // minute start
  // The slot is the minute number modulo 30, so the series ring holds one bucket per minute for 30
  // minutes.
  const size_t slot = size_t((1714979280 / 60) % 30);
  Record r;
  r.UpRaw = 10;
  r.UpWire = 3;
  // 59 s into the minute still belongs to the bucket starting at t0.
  g_now = t0 + std::chrono::seconds(59);
  c->Observe(r);
  c->Observe(r);
  auto b = CollectorTestPeer::Slot(*c, slot);
  EXPECT_EQ(b.At, t0);
  EXPECT_EQ(b.Count, 2);
  EXPECT_EQ(b.UpRaw, 20);

  g_now = t0 + std::chrono::minutes(1);  // the next slot; this one stays
  c->Observe(r);
  EXPECT_EQ(CollectorTestPeer::Slot(*c, slot).Count, 2);
  EXPECT_EQ(CollectorTestPeer::Slot(*c, (slot + 1) % 30).Count, 1);

  // Thirty minutes later the same slot comes round again, and its old bucket is replaced, not
  // added to.
  g_now = t0 + std::chrono::minutes(30) + std::chrono::seconds(1);
  r.UpRaw = 1;
  r.UpWire = 1;
  c->Observe(r);
  b = CollectorTestPeer::Slot(*c, slot);
  EXPECT_EQ(b.At, t0 + std::chrono::minutes(30));
  EXPECT_EQ(b.Count, 1);
  EXPECT_EQ(b.UpRaw, 1);
  EXPECT_EQ(b.UpWire, 1);
  EXPECT_TRUE(c->Snapshot().Series.empty());
}

TEST_F(StatsTest, ConcurrentObserversWriteWholeLines) {
  auto c = Open();
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&c, t] {
      for (int i = 0; i < kEach; i++) {
        Record r = Timed(i);
        r.Path = "/t" + std::to_string(t);
        c->Observe(r);
      }
    });
  for (auto& th : ts) th.join();
  ASSERT_TRUE(c->Close());
  std::istringstream log(ReadAll(dir_ / "log/req.jsonl"));
  int lines = 0;
  for (std::string line; std::getline(log, line); lines++) {
    // Each line must begin with { and end with }, so lines from concurrent Observe calls never
    // interleave.
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }
  EXPECT_EQ(lines, kThreads * kEach);
  EXPECT_NE(ReadAll(dir_ / "stats.json").find("\"requests\": 400,"), std::string::npos);
}

// Counts the entries of /proc/self/fd, which is Linux-specific. The iterator's own descriptor
// appears in both counts, so they compare equal.
size_t OpenFds() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

TEST_F(StatsTest, ObserversDuringReopenLoseNoLineAndSplitNone) {
  const size_t fdsBefore = OpenFds();
  auto c = Open();
  CollectorTestPeer::SetRingSize(*c, 16);  // spills too
  const fs::path logs[] = {dir_ / "log/req.jsonl", dir_ / "log/other.jsonl"};
  constexpr int kThreads = 4, kEach = 4000;
  std::atomic<int> running{kThreads};
  std::atomic<int64_t> reopens{0};
  std::thread reopener([&] {
    // Bounded: until the observers are done, 100,000 swaps or 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 100000 && (running.load() > 0 || reopens.load() < 2) &&
                    std::chrono::steady_clock::now() < deadline;
         i++) {
      // Two of every three swaps switch between the two logs, and the third reopens the current
      // path.
      ASSERT_TRUE(i % 3 == 2 ? c->Reopen() : c->Reopen(logs[i % 2].string()));
      reopens++;
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        Record r = Timed(i);
        r.Path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        c->Observe(r);
      }
      running--;
    });
  for (auto& th : ts) th.join();
  reopener.join();
  EXPECT_GE(reopens.load(), 2);
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(c->Snapshot().Requests, kThreads * kEach);
  EXPECT_EQ(RequestsIn(dir_ / "stats.json"), kThreads * kEach);

  std::map<std::string, int> seen;
  int bad = 0;
  for (const fs::path& p : logs) {
    std::istringstream log(ReadAll(p));
    for (std::string line; std::getline(log, line);) {
      // Every path is unique per thread and record, so each must appear in exactly one whole line
      // across both files.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("path")) {
        bad++;
        continue;
      }
      seen[j["path"].get<std::string>()]++;
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
  int twice = 0;
  for (const auto& [path, n] : seen) twice += n != 1;
  EXPECT_EQ(twice, 0);
  c.reset();
  // Destroying the collector must bring the descriptor count back to where it started.
  EXPECT_EQ(OpenFds(), fdsBefore) << "every log fd closed once";
}

// Two threads take turns in chunks of varying size, so the observation
// order is known; small rings make both threads spill.
TEST_F(StatsTest, WindowHoldsTheLast500InObservationOrderAcrossThreads) {
  auto c = Open();
  // With rings of 8, each thread's chunk of up to 37 records forces spills.
  CollectorTestPeer::SetRingSize(*c, 8);
  constexpr int64_t kTotal = 1200;
  std::atomic<int64_t> next{0};
  std::atomic<int> turn{0};
  std::atomic<bool> timedOut{false};
  auto run = [&](int me) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int64_t chunk = me;; chunk += 2) {
      while (turn.load() != me) {
        if (std::chrono::steady_clock::now() >= deadline) {
          timedOut = true;
          return;
        }
        std::this_thread::yield();
      }
      // Chunk sizes vary from 1 to 37: thread 0 observes 1 record, then thread 1 observes 2, then
      // thread 0 observes 3, and so on.
      const int64_t n = chunk % 37 + 1;
      for (int64_t k = 0; k < n && next.load() < kTotal; k++) {
        const int64_t i = next.load();
        c->Observe(Timed(i));
        next.store(i + 1);
      }
      const bool done = next.load() >= kTotal;
      // The turn is handed over before returning, so the other thread wakes, observes nothing
      // because next is at kTotal, and exits.
      turn.store(1 - me);
      if (done) return;
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  ASSERT_FALSE(timedOut.load());
  EXPECT_GT(CollectorTestPeer::Spills(*c), 0);
  std::vector<int64_t> want;
  for (int64_t i = kTotal - 500; i < kTotal; i++) want.push_back(i);
  // Records 700 to 1199, in order, even though they passed through two threads' rings.
  EXPECT_EQ(CollectorTestPeer::Window(*c), want);
  EXPECT_EQ(c->Snapshot().Requests, kTotal);
}

TEST_F(StatsTest, FullRingLosesNothing) {
  auto ref = Open("");
  // Ring sizes 1, 4 and 64 receive the same 700 records, and every one must give the same
  // aggregate as ref.
  for (size_t ring : {1, 4, 64}) {
    auto c = Open("");
    CollectorTestPeer::SetRingSize(*c, ring);
    for (int i = 0; i < 700; i++) {
      Record r = Timed(i % 97, i % 13);
      r.Status = 200 + i % 5;
      r.Encoding = "e" + std::to_string(i % 7);
      r.Transport = i % 2 ? "quic" : "tcp";
      r.UpRaw = i;
      r.UpBps = i % 3 ? 0 : i;
      r.DownBps = i < 150 ? i : 0;  // the last rated record leaves the window
      c->Observe(r);
      // ref is fed only in the first pass. Later passes compare against the same totals.
      if (ring == 1) ref->Observe(r);
    }
    EXPECT_GT(CollectorTestPeer::Spills(*c), 0) << ring;
    auto got = c->Snapshot(), want = ref->Snapshot();
    // started_at comes from the real clock at New, so it may differ between the two collectors.
    got.StartedAt = want.StartedAt;
    EXPECT_EQ(stats::EncodeAgg(got), stats::EncodeAgg(want)) << ring;
    EXPECT_EQ(got.Requests, 700) << ring;
  }
}

// A writer stuck in the file system drains nothing; what a loop has handed
// over but nobody folded stays within a ring's worth, and still adds up.
TEST_F(StatsTest, StuckWriterLeavesTheSpillBounded) {
  auto c = Open("");
  CollectorTestPeer::SetRingSize(*c, 4);
  size_t most = 0;
  {
    // While this lock is held, the writer cannot drain, so folding is left to the observing loop.
    base::MutexLock stuck(CollectorTestPeer::Files(*c));
    for (int i = 0; i < 1000; i++) {
      c->Observe(Timed(i % 50, 1));
      most = std::max(most, CollectorTestPeer::Spilled(*c));
    }
  }
  EXPECT_GT(CollectorTestPeer::Spills(*c), 0);
  EXPECT_LE(most, 4u);
  // Every record still counts once the writer is released.
  EXPECT_EQ(c->Snapshot().Requests, 1000);
}

}  // namespace
