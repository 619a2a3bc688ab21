// relay-agent: its HTTP front and base cache on their own, then end to end:
// a plain HTTP client -> relay-agent -> relay-server -> test upstream, over
// both transports.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <random>

#include "internal/codec/dcz.h"
#include "tests/e2e/harness.h"
#include "tools/agent/agent.h"
#include "tools/agent/basecache.h"
#include "tools/agent/http.h"

namespace e2e {
namespace {

// Copies the characters of a string into a byte vector, so the cache and checksum calls can take
// literal test text.
base::ByteVec bytes(std::string_view s) { return base::ByteVec(s.begin(), s.end()); }

// ---- the HTTP front and the cache, without processes ----

TEST(AgentHttp, ReadsPipelinedLengthAndChunkedBodies) {
  // A connected pair of stream sockets. The test writes raw request bytes into sv[1] as the client
  // would, and HttpConn reads them from sv[0].
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Three requests are written back to back. The first has a Content-Length body and a header
  // value padded with spaces. The second is chunked, with a chunk extension, a hex size A (ten
  // bytes), a trailer and Expect: 100-continue. The third is an HTTP/1.0 GET in absolute form with
  // no headers.
  std::string in =
      "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-A:  v  \r\n\r\nhello"
      "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
      "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n"
      "GET http://example/c HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(sv[1], in.data(), in.size()), ssize_t(in.size()));
  // Closing the write half lets the fourth ReadRequest see end of stream and return kClosed
  // instead of blocking.
  shutdown(sv[1], SHUT_WR);
  agent::HttpConn c(sv[0]);
  agent::HttpRequest r;
  std::string why;
  // A body limit of 1 MiB (1 << 20) is far above every body here, so the size check plays no part
  // in this test.
  ASSERT_EQ(c.ReadRequest(&r, &why, 1 << 20), agent::HttpConn::Read::kOk) << why;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a?x=1");
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "hello");
  // The value "  v  " comes back trimmed to "v". It is found under the lowercase name, so header
  // lookup ignores case.
  EXPECT_EQ(r.Get("x-a"), "v");
  EXPECT_TRUE(r.keepAlive);
  ASSERT_EQ(c.ReadRequest(&r, &why, 1 << 20), agent::HttpConn::Read::kOk) << why;
  // The chunk sizes 3 and hex A (10) join into 13 bytes, "abc" followed by "0123456789". The
  // ";ext=1" extension and the trailer do not reach the body.
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "abc0123456789");
  ASSERT_EQ(c.ReadRequest(&r, &why, 1 << 20), agent::HttpConn::Read::kOk) << why;
  EXPECT_EQ(r.target, "/c");
  // An HTTP/1.0 request that sends no Connection header is not kept alive.
  EXPECT_FALSE(r.keepAlive);
  EXPECT_EQ(c.ReadRequest(&r, &why, 1 << 20), agent::HttpConn::Read::kClosed);
  char buf[256];
  // The connection writes back only the interim 100 Continue answer to the second request's Expect
  // header. read may return -1, so n is clamped to 0 before building the string.
  ssize_t n = read(sv[1], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
  close(sv[0]);
  close(sv[1]);
}

// Each input is read alone with a body limit of 100 bytes. Content-Length 9999 is over the limit.
// Two different Content-Length values are ambiguous. A transfer coding other than chunked is
// unsupported. A header name with a space is malformed, and so is a GET whose target is "*".
TEST(AgentHttp, RejectsAmbiguousOrOversizedRequests) {
  for (auto [in, want] : std::vector<std::pair<std::string, agent::HttpConn::Read>>{
           {"POST / HTTP/1.1\r\nContent-Length: 9999\r\n\r\n", agent::HttpConn::Read::kTooLarge},
           {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
            agent::HttpConn::Read::kBad},
           {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
            agent::HttpConn::Read::kUnsupported},
           {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", agent::HttpConn::Read::kBad},
           {"GET * HTTP/1.1\r\n\r\n", agent::HttpConn::Read::kBad}}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], in.data(), in.size()), ssize_t(in.size()));
    shutdown(sv[1], SHUT_WR);
    agent::HttpConn c(sv[0]);
    agent::HttpRequest r;
    std::string why;
    EXPECT_EQ(c.ReadRequest(&r, &why, 100), want) << in;
    close(sv[0]);
    close(sv[1]);
  }
}

TEST(AgentHttp, HopByHopHeadersStayLocal) {
  // Connection names keep-alive and X-Hop. The expected output shows that EndToEnd drops the
  // standard hop-by-hop headers and every header Connection names, and also Host and
  // Content-Length. The remaining headers keep their order.
  agent::HeaderList h = {{"Connection", "keep-alive, X-Hop"},
                         {"X-Hop", "1"},
                         {"Host", "a"},
                         {"TE", "trailers"},
                         {"Keep-Alive", "5"},
                         {"X-Keep", "2"},
                         {"Content-Length", "3"},
                         {"Idempotency-Key", "k"}};
  // Only the two end-to-end headers are left, in the order they came in.
  agent::HeaderList want = {{"X-Keep", "2"}, {"Idempotency-Key", "k"}};
  EXPECT_EQ(agent::EndToEnd(h), want);
}

// LocalOnly returns an empty string when the request may be served and a reason when it may not.
// Each case gives the listen address, the headers and the HTTP minor version.
TEST(AgentHttp, AnswersOnlyItsOwnHostAndSameOriginRequests) {
  // minor 0 is HTTP/1.0, where a missing Host is allowed. With minor 1 the same missing Host is
  // refused.
  struct {
    const char* listen;
    std::vector<std::pair<std::string, std::string>> headers;
    int minor;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8480", {{"Host", "127.0.0.1:8480"}}, 1, true},
      {"127.0.0.1:8480", {{"Host", "LOCALHOST:8480"}}, 1, true},
      {"127.0.0.1:8480", {{"Host", "localhost"}}, 1, true},
      {"127.0.0.1:8480", {{"Host", "127.0.0.1:8480"}, {"Origin", "http://127.0.0.1:8480"}}, 1,
       true},
      {"127.0.0.1:8480", {{"Host", "127.0.0.1:8480"}, {"Origin", "http://localhost:8480"}}, 1,
       true},
      {"[::1]:8480", {{"Host", "[::1]:8480"}}, 1, true},
      {"0.0.0.0:8480", {{"Host", "10.1.2.3:8480"}}, 1, true},
      {"127.0.0.1:8480", {}, 0, true},  // HTTP/1.0 without Host
      // A name rebound to loopback, another port, no Host at all.
      {"127.0.0.1:8480", {{"Host", "evil.example:8480"}}, 1, false},
      {"0.0.0.0:8480", {{"Host", "evil.example:8480"}}, 1, false},
      {"127.0.0.1:8480", {{"Host", "127.0.0.1:9999"}}, 1, false},
      {"127.0.0.1:8480", {{"Host", "10.1.2.3:8480"}}, 1, false},
      {"127.0.0.1:8480", {}, 1, false},
      // Cross-site requests.
      {"127.0.0.1:8480", {{"Host", "127.0.0.1:8480"}, {"Origin", "http://evil.example"}}, 1, false},
      {"127.0.0.1:8480", {{"Host", "127.0.0.1:8480"}, {"Origin", "null"}}, 1, false},
      {"127.0.0.1:8480", {{"Host", "127.0.0.1:8480"}, {"Origin", "https://127.0.0.1:8480"}}, 1,
       false},
      {"127.0.0.1:8480", {{"Host", "127.0.0.1:8480"}, {"Origin", "http://127.0.0.1:9999"}}, 1,
       false},
  };
  // Each case becomes a POST to "/" that carries only the case's headers.
  for (const auto& c : cases) {
    agent::HttpRequest r;
    r.method = "POST";
    r.target = "/";
    r.minor = c.minor;
    r.headers = c.headers;
    std::string why = agent::LocalOnly(r, c.listen);
    // A readable label of the listen address and headers for the failure message.
    std::string seen = c.listen;
    for (auto& [k, v] : c.headers) seen += " " + k + ": " + v;
    EXPECT_EQ(why.empty(), c.ok) << seen << " -> " << why;
  }
}

TEST(AgentKey, CoversMethodPathAuthorizationAndTheHeader) {
  // Builds a request for KeyFor. An empty auth leaves out Authorization. The Idempotency-Key
  // header is always added, even when its value is empty.
  auto req = [](std::string method, std::string target, std::string auth, std::string key) {
    agent::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (!auth.empty()) r.headers.emplace_back("Authorization", std::move(auth));
    r.headers.emplace_back("Idempotency-Key", std::move(key));
    return r;
  };
  // The reference key. Every case below changes exactly one of method, path, Authorization or key
  // value.
  const auto base = agent::KeyFor(req("POST", "/a", "Bearer x", "1"));
  EXPECT_EQ(agent::KeyFor(req("POST", "/a", "Bearer x", "1")), base) << "a retry replays";
  // The "/a1" and "Bearer x1" cases with an empty key check field boundaries. Joined naively, "/a"
  // + "1" and "/a1" + "" would be the same bytes, and so would "Bearer x" + "1" and "Bearer x1" +
  // "". The keys must still differ.
  for (const auto& other :
       {req("GET", "/a", "Bearer x", "1"), req("POST", "/b", "Bearer x", "1"),
        req("POST", "/a", "Bearer y", "1"), req("POST", "/a", "", "1"),
        req("POST", "/a", "Bearer x", "2"), req("POST", "/a1", "Bearer x", ""),
        req("POST", "/a", "Bearer x1", "")})
    EXPECT_NE(agent::KeyFor(other), base) << other.method << " " << other.target;
  // The key is not just the checksum of the header value, even when the request has no
  // Authorization header.
  EXPECT_NE(agent::KeyFor(req("POST", "/a", "", "1")), codec::Sum(bytes("1")));
}

TEST(AgentCache, PrefersSamePathThenLongestPrefixAndForgetsDroppedBases) {
  // A budget of 1 MiB, plenty for the short bases in the first half of this test.
  agent::BaseCache c(1 << 20, 16);
  // A 200-byte prefix shared by every body, so all bases overlap at least that much with the
  // probe.
  std::string common(200, 'c');
  c.Put("/chat", bytes(common + "turn one"));
  c.Put("/chat", bytes(common + "turn one, turn two"));
  c.Put("/other", bytes(common + "turn one, turn two, turn three"));
  auto body = bytes(common + "turn one, turn two, turn three, four");
  // Both /chat bases are prefixes of the probe, and the longer "turn one, turn two" wins. /other's
  // base would be an even longer prefix, so a base from the same path is preferred.
  auto p = c.Find("/chat", body);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->body, bytes(common + "turn one, turn two"));
  // No base is stored under /elsewhere, so the longest prefix from any path is chosen: /other's.
  p = c.Find("/elsewhere", body);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->body, bytes(common + "turn one, turn two, turn three"));
  // A body that shares no prefix with any stored base finds nothing.
  EXPECT_FALSE(c.Find("/elsewhere", bytes("nothing in common")));
  // Dropping a base by the checksum of its body removes only that one. The /chat lookup then falls
  // back to the older "turn one" base, which shows both /chat bases were kept.
  c.Drop(codec::Sum(bytes(common + "turn one, turn two")));
  EXPECT_EQ(*c.Find("/chat", body)->body, bytes(common + "turn one"));

  // With a 1000-byte budget, two 600-byte bases cannot both fit. Storing the second evicts the
  // first, leaving one item of 600 bytes.
  agent::BaseCache small(1000, 16);
  small.Put("/a", base::ByteVec(600, 'a'));
  small.Put("/b", base::ByteVec(600, 'b'));
  EXPECT_EQ(small.Items(), 1u);
  EXPECT_EQ(small.Bytes(), 600u);
}

TEST(AgentEvents, TrackerNamesTheEventsTheRelayIndexes) {
  using Marks = std::vector<std::pair<std::string, int64_t>>;
  struct Case {
    std::vector<std::string> pieces;
    Marks want;
  };
  // An id line of more than 2000 bytes. It is not reported, but its bytes still count toward the
  // offsets of the events after it.
  std::string longID = "id: " + std::string(2000, 'x') + "\n\n";
  // end is the offset just past the event's blank line. For example, "id: 7\ndata: x\n\n" is 15
  // bytes, so its end is 15. Leading spaces after "id:" are dropped but a tab is kept. The last id
  // in an event wins. An uppercase "ID", an empty id, an event whose last id is empty, and CRLF
  // line ends report nothing.
  for (const Case& c :
       std::vector<Case>{{{"id: 7\ndata: x\n\n"}, {{"7", 15}}},
                         {{"id: 7\ndata: x\n", "\n"}, {{"7", 15}}},  // followed across pieces
                         {{"id:   7\n\n", "id:\t7\n\n"}, {{"7", 9}, {"\t7", 16}}},
                         {{"id: 1\n\nid: 2\n\n"}, {{"1", 7}, {"2", 14}}},
                         {{"id: 1\ndata: a\nid: 2\n\n"}, {{"2", 21}}},
                         {{"ID: 7\n\nid:\n\nid: 5\nid: \n\ndata: x\n\n"}, {}},
                         {{"id: 7\r\n\r\n"}, {}},
                         {{longID, "id: 8\n\n"}, {{"8", int64_t(longID.size()) + 7}}}}) {
    // As the pieces come, and cut after every byte: the same events.
    std::string whole;
    // whole is the case's full stream, and bytewise splits it into one-byte pieces so every
    // possible cut is exercised.
    for (const auto& p : c.pieces) whole += p;
    std::vector<std::string> bytewise;
    for (char ch : whole) bytewise.emplace_back(1, ch);
    // Each case runs twice, once with its own pieces and once byte by byte, and must give the same
    // marks both times.
    for (const std::vector<std::string>* pieces :
         std::initializer_list<const std::vector<std::string>*>{&c.pieces, &bytewise}) {
      client::EventTracker t;
      Marks got;
      for (const auto& p : *pieces)
        t.Feed(base::AsBytes(p),
               [&](const std::string& id, int64_t end) { got.emplace_back(id, end); });
      EXPECT_EQ(got, c.want) << c.pieces[0].substr(0, 40) << " in " << pieces->size() << " pieces";
      // With no event reported, LastID is empty and LastEnd is -1. Otherwise both match the last
      // reported mark.
      EXPECT_EQ(t.LastID(), c.want.empty() ? "" : c.want.back().first);
      EXPECT_EQ(t.LastEnd(), c.want.empty() ? -1 : c.want.back().second);
    }
  }
}

// ---- end to end ----

// The relay-agent process.
class AgentProc {
 public:
  AgentProc(const fs::path& dir, const std::vector<std::string>& extra) {
    // Each agent gets its own free port. The log file is named by that port, so several agents
    // started in one test directory keep separate logs.
    port_ = FreePort();
    errPath_ = dir / ("agent-" + std::to_string(port_) + ".err");
    std::vector<std::string> args = {RELAY_AGENT_BIN, "-listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = SpawnWithLog(args, errPath_);
    // ready_ stays false if "listening on" does not show up within 10 s. Callers assert ready()
    // and print the log.
    ready_ = WaitLog("listening on");
  }
  ~AgentProc() {
    if (pid_ > 0) {
      // SIGKILL, then waitpid to reap the child so it is not left as a zombie.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  int Port() const { return port_; }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Log() const { return ReadAll(errPath_); }
  // Counts occurrences that do not overlap, stepping past each match by the text's length.
  size_t Count(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find(text, p)) != std::string::npos; p += text.size()) n++;
    return n;
  }
  // Waits until the log holds text at least n times.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s, size_t n = 1) {
    // Rereads the whole log every 10 ms until the count reaches n or the limit passes.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A fresh application client with keep-alive, so the requests a test makes through one client
  // may share a connection. Its 20 s read timeout bounds each request.
  std::unique_ptr<httplib::Client> App() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(20s);
    c->set_keep_alive(true);
    return c;
  }

 private:
  fs::path errPath_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Deterministic text that zstd alone can not shrink to nothing.
std::string prose(std::mt19937& rng, size_t n) {
  // A fixed word list. With a seeded std::mt19937 the output is the same on every run.
  static const char* kWords[] = {"relay", "delta",  "stream", "tunnel", "event",  "base",
                                 "spool", "resume", "agent",  "upload", "packet", "latency",
                                 "zstd",  "frame",  "quic",   "token",  "model",  "answer"};
  std::string s;
  while (s.size() < n) {
    // Each word is followed by ". " about one time in seven and by " " otherwise. About one time
    // in five a number below 100000 is added, so the text is not a plain repeat of the list.
    s += kWords[rng() % std::size(kWords)];
    s += rng() % 7 == 0 ? ". " : " ";
    if (rng() % 5 == 0) s += std::to_string(rng() % 100000) + " ";
  }
  return s;
}

// The id comes last, with the empty line, so the relay indexes the event.
std::string eventHead(int i) { return "event: tick\ndata: {\"n\":" + std::to_string(i) + ","; }
// Closes the JSON with 60 copies of the letter 'a' + i % 26, then ends the event with its id line
// and the blank line. The event is complete only once this tail arrives.
std::string eventTail(int i) {
  return "\"text\":\"" + std::string(60, char('a' + i % 26)) + "\"}\nid: " + std::to_string(i) +
         "\n\n";
}
// One whole event. Concatenating event(0) to event(kEvents - 1) gives the exact bytes the
// application should receive.
std::string event(int i) { return eventHead(i) + eventTail(i); }
// The number of events /events sends.
constexpr int kEvents = 80;
// Events the upstream sends in two halves with a pause between, so a break
// there lands inside the event.
bool paused(int i) { return i == 15 || i == 45; }

class Agent : public TransportSuite {
 protected:
  // /echo returns the request body unchanged and reports its length in X-Len. /events streams
  // kEvents events as chunked text/event-stream.
  void SetUp() override {
    TransportSuite::SetUp();
    up_.On("/echo", [](const httplib::Request& r, httplib::Response& w) {
      w.set_header("X-Len", std::to_string(r.body.size()));
      w.set_content(r.body, "application/octet-stream");
    });
    up_.On("/events", [this](const httplib::Request&, httplib::Response& w) {
      w.set_header("Cache-Control", "no-cache");
      w.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        // Counts the paused events already sent, so each pause can wait for its own release.
        int pauses = 0;
        for (int i = 0; i < kEvents; i++) {
          std::string a = eventHead(i), b = eventTail(i);
          // An event that is not paused goes out in one write. A paused one sends only its head
          // here.
          if (!paused(i)) a += b;
          if (!sink.write(a.data(), a.size())) return false;
          if (paused(i)) {
            // A gated pause lasts until the test let it go (10 s at most),
            // so a break there lands inside the event on any machine.
            pauses++;
            // When released_ is below 0, a pause is a plain 300 ms. Otherwise the pause waits
            // until released_ reaches its own number, for at most 10 s. For example, the second
            // pause has pauses == 2 and holds until released_ is 2.
            auto until = std::chrono::steady_clock::now() + (released_ < 0 ? 300ms : 10s);
            while (std::chrono::steady_clock::now() < until && (released_ < 0 || released_ < pauses))
              std::this_thread::sleep_for(5ms);
            if (!sink.write(b.data(), b.size())) return false;
          }
          // 10 ms between events, so the stream reaches the application in many pieces.
          std::this_thread::sleep_for(10ms);
        }
        sink.done();
        return true;
      });
    });
  }

  void Start(std::vector<std::string> relayExtra = {}, std::vector<std::string> agentExtra = {}) {
    // The relay is always pointed at this test's upstream, ahead of any extra arguments.
    relayExtra.insert(relayExtra.begin(), {"-upstream", up_.URL()});
    srv_ = std::make_unique<Server>(dir_.path, relayExtra);
    StartAgent(srv_->Addr(), agentExtra);
  }
  void StartAgent(const std::string& relay, std::vector<std::string> extra = {}) {
    // The agent retries after 50 ms. -ca is added only when no -pin is given, because the agent
    // rejects a pin alongside -ca as a usage error.
    std::vector<std::string> args = {"-relay", relay, "-transport", GetParam(), "-backoff", "50ms"};
    if (std::find(extra.begin(), extra.end(), "-pin") == extra.end())
      args.insert(args.end(), {"-ca", (dir_.path / "cert.pem").string()});
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = std::make_unique<AgentProc>(dir_.path, args);
    ASSERT_TRUE(agent_->ready()) << agent_->Log();
  }

  // The application GETs path; once its body holds needle, the relay is
  // killed and started again on the same port and spool, as after a crash.
  // Returns when the application's request ended.
  void CrashRelayOnceTheAppHolds(const std::string& path, const std::string& needle,
                                 std::string* got, std::string* appErr) {
    // got is appended to by the application thread and read here by the polling loop, so both take
    // mu.
    std::mutex mu;
    std::thread app([&] {
      auto res = agent_->App()->Get(path, [&](const char* d, size_t n) {
        std::lock_guard lk(mu);
        got->append(d, n);
        return true;
      });
      if (!res) *appErr = httplib::to_string(res.error());
    });
    bool reached = false;
    // Polls for up to 10 s (2000 × 5 ms).
    for (int i = 0; i < 2000 && !reached; i++) {
      {
        std::lock_guard lk(mu);
        reached = got->find(needle) != std::string::npos;
      }
      if (!reached) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(reached) << needle;
    // SIGKILL lets the relay send nothing more. The restart reuses its address, certificate,
    // spool, log and upstream, so the agent can reconnect to the same place and the records keep
    // going into one log.
    srv_->Kill(SIGKILL);
    srv_->Start(
        {RELAY_SERVER_BIN, "-listen", srv_->Addr(), "-cert", (dir_.path / "cert.pem").string(),
         "-key", (dir_.path / "key.pem").string(), "-spool-dir", srv_->Spool().string(), "-log",
         srv_->RequestLog().string(), "-upstream", up_.URL()},
        false);
    // Waits until the application's request has ended, whether it finished or broke.
    app.join();
  }

  // The relay logs a record after its conversation ends: wait for n.
  std::vector<nlohmann::json> WaitRecords(size_t n) {
    // Reads the relay's request log until n records are there.
    return WaitForRecords(srv_->RequestLog(), n);
  }

  // Gated pauses of /events let go so far; -1: pauses are a plain 300 ms.
  std::atomic<int> released_{-1};
  // The test upstream, the relay process and the agent process, replaced as each test needs.
  Upstream up_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<AgentProc> agent_;
};

TEST_P(Agent, BodiesArriveByteExactBothWays) {
  // No extra arguments to the relay or the agent.
  Start();
  auto app = agent_->App();
  std::mt19937 rng(7);
  // 300000 bytes from the seeded generator, which zstd is not expected to shrink much, beside
  // 120000 bytes of prose that it can.
  std::string random(300000, '\0');
  for (auto& c : random) c = char(rng());
  std::string text = prose(rng, 120000);

  for (const std::string* body : {&random, &text}) {
    // Connection names X-Hop, so X-Hop should stay with the agent while X-Custom reaches the
    // upstream.
    auto r = app->Post("/echo?kind=x", {{"X-Custom", "v"}, {"Connection", "X-Hop"}, {"X-Hop", "1"}},
                       *body, "application/octet-stream");
    ASSERT_TRUE(r) << httplib::to_string(r.error()) << agent_->Log();
    EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
    EXPECT_EQ(r->get_header_value("X-Len"), std::to_string(body->size()));
    EXPECT_TRUE(r->body == *body);
  }
  // A chunked upload of unknown length.
  auto r = app->Post(
      "/echo",
      [&](size_t off, httplib::DataSink& sink) {
        // The body goes out in 7000-byte pieces with no length given in advance, so the upload is
        // chunked.
        for (size_t i = 0; i < text.size(); i += 7000)
          sink.write(text.data() + i, std::min<size_t>(7000, text.size() - i));
        sink.done();
        return true;
      },
      "text/plain");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_TRUE(r->body == text);
  // A GET with no body. It also checks a path this test gave no handler of its own.
  r = app->Get("/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello GET /plain");

  // The upstream saw four requests in order: the random body, the text, the chunked copy of the
  // text, and the GET.
  auto seen = up_.Seen_();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].body == random);
  EXPECT_EQ(seen[0].path, "/echo?kind=x");
  EXPECT_EQ(seen[0].headers.count("X-Custom"), 1u);
  // The hop-by-hop header named by Connection never reached the upstream.
  EXPECT_EQ(seen[0].headers.count("X-Hop"), 0u);
  EXPECT_TRUE(seen[1].body == text);
  EXPECT_TRUE(seen[2].body == text);
  EXPECT_TRUE(seen[3].body.empty());
  // The text went compressed and the second copy as a delta.
  auto recs = WaitRecords(4);
  // One relay record per request, in the same order as the upstream's list.
  ASSERT_EQ(recs.size(), 4u);
  // The random bytes went uncompressed, and the prose went as zstd at less than half its size on
  // the wire.
  EXPECT_EQ(recs[0]["enc"], "identity");
  EXPECT_EQ(recs[1]["enc"], "zstd");
  EXPECT_LT(recs[1]["up_wire"].get<int64_t>(), int64_t(text.size()) / 2);
  // The GET is logged by the agent as sent uncompressed.
  EXPECT_TRUE(agent_->WaitLog("GET /plain enc=identity"));
}

TEST_P(Agent, MetricsListenerServesItsCounters) {
  // A second free port for the agent's metrics listener, separate from its application port.
  int mport = FreePort();
  Start({}, {"-metrics", "127.0.0.1:" + std::to_string(mport)});
  auto app = agent_->App();
  const std::string body(5000, 'q');
  for (int i = 0; i < 2; i++) {
    auto r = app->Post("/echo", body, "text/plain");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  httplib::Client hc("127.0.0.1", mport);
  auto h = hc.Get("/healthz");
  ASSERT_TRUE(h) << agent_->Log();
  EXPECT_EQ(h->body, "ok");
  // A streamed answer is counted after its last byte has gone out.
  std::map<std::string, double> m;
  // Scrapes until the completed count reaches 2. m keeps that last scrape for the checks that
  // follow.
  EXPECT_TRUE(Eventually([&] {
    m = Scrape(mport);
    return Sample(m, "relay_agent_requests_completed_total") == 2;
  }));
  EXPECT_EQ(Sample(m, "relay_agent_requests_total"), 2);
  // Raw byte counters count the uncompressed bodies, 5000 each way per request. Only the wire
  // count may come out lower than raw.
  EXPECT_EQ(Sample(m, "relay_agent_up_raw_bytes_total"), 2 * 5000);
  EXPECT_GT(Sample(m, "relay_agent_up_wire_bytes_total"), 0);
  EXPECT_EQ(Sample(m, "relay_agent_down_raw_bytes_total"), 2 * 5000);
  // Each upload is counted under exactly one encoding label, so the three labels add up to the two
  // uploads.
  EXPECT_EQ(Sample(m, "relay_agent_uploads_total", {{"encoding", "identity"}}) +
                Sample(m, "relay_agent_uploads_total", {{"encoding", "zstd"}}) +
                Sample(m, "relay_agent_uploads_total", {{"encoding", "dcz"}}),
            2);
  // Neither exchange needed a resume.
  EXPECT_EQ(Sample(m, "relay_agent_resumes_total"), 0);
}

TEST_P(Agent, GrowingConversationTravelsAsDeltas) {
  up_.On("/v1/chat", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content("{\"reply\":\"ok " + std::to_string(r.body.size()) + "\"}", "application/json");
  });
  Start();
  auto app = agent_->App();
  std::mt19937 rng(11);
  std::string messages;
  std::vector<std::string> sent;
  // Twenty turns. Each appends a message of about 600 characters, so every body is the previous
  // body's messages plus one more.
  for (int turn = 0; turn < 20; turn++) {
    if (turn > 0) messages += ",";
    messages += "{\"role\":\"" + std::string(turn % 2 ? "assistant" : "user") +
                "\",\"content\":\"" + prose(rng, 600) + "\"}";
    std::string body = "{\"model\":\"m\",\"messages\":[" + messages + "]}";
    auto r = app->Post("/v1/chat", body, "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"reply\":\"ok " + std::to_string(body.size()) + "\"}");
    sent.push_back(body);
  }
  auto seen = up_.Seen_();
  ASSERT_EQ(seen.size(), sent.size());
  // Whatever encoding was used, the upstream received every body byte for byte.
  for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(seen[i].body == sent[i]) << i;

  // Resends add records of their own: wait for the twenty served ones.
  int64_t raw = 0, wire = 0;
  int hits = 0, served = 0;
  // The predicate is called again as records arrive, so it resets its totals each time and counts
  // from the whole list.
  auto recs = WaitForRecordsWhere(srv_->RequestLog(), [&](const std::vector<nlohmann::json>& all) {
    raw = wire = 0;
    hits = served = 0;
    for (auto& rec : all) {
      if (rec["status"] != 200) continue;  // a base not yet stored answers a resend
      served++;
      raw += rec["up_raw"].get<int64_t>();
      wire += rec["up_wire"].get<int64_t>();
      if (rec["enc"] == "dcz" && rec["base_hit"] == true) hits++;
    }
    return served >= 20;
  });
  EXPECT_EQ(served, 20);
  // The first turn had no base to take a delta from.
  EXPECT_NE(recs[0]["enc"], "dcz");
  // Every later turn should be a delta; allow two that raced the relay's
  // storing of the previous base.
  EXPECT_GE(hits, 17);
  // The total sent on the wire is under a tenth of the raw bytes.
  EXPECT_LT(wire * 10, raw) << "wire " << wire << " raw " << raw;
}

TEST_P(Agent, TunnelBreaksMidStreamAreInvisible) {
  // Turns on gated pauses. Each break can then be made while the upstream is holding the second
  // half of an event.
  released_ = 0;
  Start();
  std::string want;
  for (int i = 0; i < kEvents; i++) want += event(i);

  std::mutex mu;
  std::string got;
  int chunks = 0;
  int status = 0;
  std::string contentType, appErr;
  // The application reads /events in its own thread. got and chunks are shared with the test
  // thread under mu.
  std::thread app([&] {
    auto c = agent_->App();
    auto res = c->Get("/events", {{"Accept", "text/event-stream"}}, [&](const char* d, size_t n) {
      std::lock_guard lk(mu);
      got.append(d, n);
      chunks++;
      return true;
    });
    if (!res) {
      appErr = httplib::to_string(res.error());
      return;
    }
    status = res->status;
    contentType = res->get_header_value("Content-Type");
  });
  // Waits until the application holds the first half of event n.
  auto waitFor = [&](int n) {
    // The head of event n is what the upstream sends just before its pause. Polls for up to 5 s.
    std::string needle = eventHead(n);
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard lk(mu);
        if (got.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // Once the head of event 15 has arrived, SIGUSR2 breaks the tunnel. released_ is raised only
  // after the break is logged, so the break falls inside event 15.
  EXPECT_TRUE(waitFor(15));
  agent_->Signal(SIGUSR2);
  EXPECT_TRUE(agent_->WaitLog("tunnel connections broken"));
  released_ = 1;
  EXPECT_TRUE(waitFor(45));
  agent_->Signal(SIGUSR2);
  // The second break, for event 45, is confirmed by a second occurrence of the same log line.
  EXPECT_TRUE(agent_->WaitLog("tunnel connections broken", 10s, 2));
  released_ = 2;
  app.join();
  ASSERT_EQ(appErr, "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(contentType, "text/event-stream");
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
  EXPECT_GT(chunks, 1);  // arrived live, not in one piece at the end
  // The upstream got /events only once. Both resumes were served from the relay's side, not by
  // asking the upstream again.
  EXPECT_EQ(up_.Count("/events"), 1u);
  ASSERT_TRUE(agent_->WaitLog("GET /events enc=identity"));
  std::string log = agent_->Log();
  // Each break fell inside a paused event: the agent resumed after the
  // event before it, by its id, and skipped the half the application had.
  for (int n : {15, 45}) {
    // For each break, the resume log line must start at event n's first byte in the full stream,
    // and have minus from must equal event n's head length. Event n's head is what the application
    // already held.
    std::string at = "GET /events resume from=";
    size_t p = log.find(" event=" + std::to_string(n - 1) + " have=");
    ASSERT_NE(p, std::string::npos) << "no resume after event " << n - 1 << "\n" << log;
    // Cuts out the whole log line that holds the match, from the previous newline to the next one.
    std::string line = log.substr(log.rfind('\n', p) + 1);
    line = line.substr(0, line.find('\n'));
    ASSERT_NE(line.find(at), std::string::npos) << line;
    int64_t from = std::stoll(line.substr(line.find(at) + at.size()));
    int64_t have = std::stoll(line.substr(line.find(" have=") + 6));
    EXPECT_EQ(from, int64_t(want.find(eventHead(n)))) << line;
    EXPECT_EQ(have - from, int64_t(eventHead(n).size())) << line;
  }
  std::string line = log.substr(log.find("GET /events enc="));
  line = line.substr(0, line.find('\n'));
  // Reads a numeric field from the final request line, or -1 when it is absent. stoll stops at the
  // first character that is not a digit.
  auto field = [&](const std::string& name) {
    size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + name.size() + 2));
  };
  EXPECT_EQ(field("resumes"), 2) << line;
  // SIGUSR1 makes the agent log its counters, which must show both resumes counted as event
  // resumes.
  agent_->Signal(SIGUSR1);
  EXPECT_TRUE(agent_->WaitLog("resumes=2 event_resumes=2 "));
  // down counts the bytes delivered to the application, which equal the whole expected stream.
  EXPECT_EQ(field("down"), int64_t(want.size())) << line;
  // The relay compressed the stream, so resuming restarted its decoder.
  EXPECT_LT(field("down_wire"), field("down")) << line;
  int resumed = 0;
  // The relay logs each resume as its own record with method RESUME.
  for (auto& rec : WaitRecords(3))
    if (rec["method"] == "RESUME") resumed++;
  EXPECT_EQ(resumed, 2);
}

TEST_P(Agent, RelayRestartMidStreamIsInvisible) {
  // A crashed relay sends nothing more: QUIC notices by its idle time-out.
  Start({}, {"-quic-idle", "1s"});
  std::string want;
  for (int i = 0; i < kEvents; i++) want += event(i);
  std::string got, appErr;
  // Waits until event 20's id line has reached the application, well after the start and well
  // before the end.
  CrashRelayOnceTheAppHolds("/events", "id: 20\n", &got, &appErr);
  EXPECT_EQ(appErr, "");
  // Even after the crash, the application received each event exactly once, in order.
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
  // The crash lost the live entry: the agent asked again and skipped what
  // the application already had.
  EXPECT_EQ(up_.Count("/events"), 2u);
  EXPECT_TRUE(agent_->WaitLog("GET /events enc=identity"));
  // The agent logs the lost entry as one resend.
  EXPECT_NE(agent_->Log().find("resends=1"), std::string::npos) << agent_->Log();
}

// A connection per transport is dialled at start and taken by the first
// request, and dialled again without a request after the relay restarted.
TEST_P(Agent, WarmConnectionIsReadyBeforeRequestsAndAfterARestart) {
  // "quic" or "tcp". The log lines and metric labels below are matched by this name.
  const std::string kind = GetParam();
  int mport = FreePort();
  // The relay gets a drain time of 1 s, and the agent a metrics listener to read dial and served
  // counts from.
  Start({"-drain", "1s"}, {"-metrics", "127.0.0.1:" + std::to_string(mport)});
  // dials counts warm connections dialled on this transport. served counts requests by whether
  // they used a warm or a fresh connection.
  auto dials = [&] {
    return Sample(Scrape(mport), "relay_agent_warm_dials_total", {{"transport", kind}});
  };
  auto served = [&](const std::string& conn) {
    return Sample(Scrape(mport), "relay_agent_served_total", {{"connection", conn}});
  };
  auto post = [&](const std::string& body) {
    auto r = agent_->App()->Post("/echo", body, "text/plain");
    ASSERT_TRUE(r) << httplib::to_string(r.error()) << "\n" << agent_->Log();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, body);
  };
  // One warm dial happens at start, before any request is made.
  EXPECT_TRUE(Eventually([&] { return dials() == 1; })) << agent_->Log();
  EXPECT_TRUE(agent_->WaitLog(kind + ": warm connection ready"));
  post("one");
  EXPECT_TRUE(Eventually([&] { return served("warm") == 1; })) << agent_->Log();
  // TCP: the taken connection is replaced at once.
  const double before = kind == "tcp" ? 2 : 1;
  // After the first request, TCP has dialled a replacement, making two dials. QUIC still has one.
  EXPECT_TRUE(Eventually([&] { return dials() == before; })) << agent_->Log();

  // SIGTERM stops the relay, which is then restarted with the same address, certificate, spool,
  // log and upstream.
  srv_->Kill(SIGTERM);
  srv_->Start(
      {RELAY_SERVER_BIN, "-listen", srv_->Addr(), "-cert", (dir_.path / "cert.pem").string(),
       "-key", (dir_.path / "key.pem").string(), "-spool-dir", srv_->Spool().string(), "-log",
       srv_->RequestLog().string(), "-upstream", up_.URL()},
      false);
  ASSERT_TRUE(Eventually([&] {
    std::string log = srv_->Log();
    // The marker's first and last positions differ only when it appears at least twice, which
    // means the restarted relay has written it too.
    return log.find("就绪") != log.rfind("就绪");  // the first run's lines are there too
  }));
  // Lost, and ready again on the new relay, with no request.
  EXPECT_TRUE(Eventually([&] {
    std::string log = agent_->Log();
    size_t lostAt = log.rfind(kind + ": warm connection lost");
    size_t readyAt = log.rfind(kind + ": warm connection ready again");
    return lostAt != std::string::npos && readyAt != std::string::npos && readyAt > lostAt;
  })) << agent_->Log();
  // More dials than before the restart, but still only one request, so the new warm connection was
  // dialled without a request.
  EXPECT_GT(dials(), before);
  EXPECT_EQ(Sample(Scrape(mport), "relay_agent_requests_total"), 1);
  // The dial count once the connection is ready again. The TCP branch waits for one more dial
  // above it.
  const double readyAgain = dials();
  post("two");
  EXPECT_TRUE(Eventually([&] { return served("warm") == 2; })) << agent_->Log();
  // Both requests found a warm connection, and neither needed a fresh one.
  EXPECT_EQ(served("fresh"), 0);
  if (kind == "tcp") {
    // The replacement of the connection "two" took is held before the agent
    // stops: one still in its handshake would end without a TLS close.
    EXPECT_TRUE(Eventually([&] { return dials() == readyAgain + 1; })) << agent_->Log();
    // The held connection ends with a TLS close at exit: the relay reads a
    // clean end, not a reset.
    auto ends = [&] {
      std::string log = srv_->Log();
      size_t n = 0;
      // Counts every place the relay logged a clean EOF on a TCP connection, stepping one byte
      // past each match.
      for (size_t p = 0; (p = log.find("[tcp] recv err: EOF", p)) != std::string::npos; p++) n++;
      return n;
    };
    // A baseline taken before the agent is stopped, so only the end caused by this exit is
    // counted.
    size_t was = ends();
    agent_->Signal(SIGTERM);
    EXPECT_TRUE(Eventually([&] { return ends() == was + 1; })) << srv_->Log();
    // The relay log must show no connection reset.
    EXPECT_EQ(srv_->Log().find("reset by peer"), std::string::npos) << srv_->Log();
  }
}

TEST_P(Agent, LostBaseIsSentAgainInFull) {
  up_.On("/chat", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content("len " + std::to_string(r.body.size()), "text/plain");
  });
  // A 1 MB base store on the relay, small beside the 700 KB bodies below.
  Start({"-cache-mb", "1"});  // the relay keeps about one big base
  auto app = agent_->App();
  std::mt19937 rng(3);
  // The first turn, about 700 KB. The agent keeps it as a base.
  std::string turn1 = "A" + prose(rng, 700000);
  ASSERT_EQ(app->Post("/chat", turn1, "text/plain")->status, 200);
  // Two other big bodies push the first out of the relay's base store; the
  // agent, with room to spare, still holds it.
  for (char c : {'B', 'C'})
    ASSERT_EQ(app->Post(std::string("/fill") + c, c + prose(rng, 700000), "text/plain")->status,
              200);
  // turn2 extends turn1, so the agent can send it as a delta against a base the relay has already
  // evicted.
  std::string turn2 = turn1 + " and a new question";
  auto r = app->Post("/chat", turn2, "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "len " + std::to_string(turn2.size()));
  EXPECT_TRUE(up_.Seen_().back().body == turn2);
  EXPECT_EQ(up_.Count("/chat"), 2u);

  // Five records: turn 1, the two fill bodies, the delta refused with 409, and the full resend
  // served with 200.
  auto recs = WaitRecords(5);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[3]["path"], "/chat");
  EXPECT_EQ(recs[3]["enc"], "delta-miss");
  EXPECT_EQ(recs[3]["status"], 409);
  EXPECT_EQ(recs[4]["path"], "/chat");
  EXPECT_EQ(recs[4]["status"], 200);
  EXPECT_NE(recs[4]["enc"], "dcz");
  EXPECT_TRUE(agent_->WaitLog("POST /chat enc=dcz"));
  // The agent counted the full resend after the 409.
  EXPECT_NE(agent_->Log().find("resends=1"), std::string::npos);
}

TEST_P(Agent, OneIdempotencyKeyValueNamesADifferentRequestPerPathAndCaller) {
  Start();
  // Every call carries Idempotency-Key 1. They differ by path or by Authorization, so each must
  // reach the upstream and get its own answer.
  auto app = agent_->App();
  struct {
    std::string path, auth, body;
  } calls[] = {{"/echo?a", "", "first"},
               {"/echo?b", "", "second"},
               {"/echo?a", "Bearer other", "third"}};
  for (const auto& c : calls) {
    httplib::Headers h{{"Idempotency-Key", "1"}};
    if (!c.auth.empty()) h.emplace("Authorization", c.auth);
    auto r = app->Post(c.path, h, c.body, "text/plain");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body) << c.path << " " << c.auth;
  }
  // The same call again is a retry: replayed, not sent upstream.
  auto r = app->Post("/echo?a", {{"Idempotency-Key", "1"}}, "first", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "first");
  // The repeated call was answered by the agent without a fourth request to the upstream.
  EXPECT_EQ(up_.Seen_().size(), 3u);
}

TEST_P(Agent, ForeignHostOrCrossSiteOriginIsRefused) {
  Start();
  auto app = agent_->App();
  // The agent's real address, used as a same-origin Origin that must be allowed.
  const std::string self = "127.0.0.1:" + std::to_string(agent_->Port());
  struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "rebound.example:" + std::to_string(agent_->Port())}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://" + self}}, 200},
      {{}, 200},
  };
  // A Host header in a case replaces the client's own. The case with no headers sends only what
  // the client adds itself.
  for (const auto& c : cases) {
    auto r = app->Post("/echo", c.headers, "body", "text/plain");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    if (c.status == 403) {
      EXPECT_NE(r->body.find("relay-agent: forbidden"), std::string::npos) << r->body;
    }
  }
  // Only the same-origin case and the plain case should reach the upstream.
  EXPECT_EQ(up_.Count("/echo"), 2u) << "a refused request never reaches the upstream";
}

// The relay lost the entry mid-stream and the upstream answers the request
// sent again differently: the application's response is cut short, never
// made of two answers.
TEST_P(Agent, AnAnswerSentAgainThatDiffersIsNeverSpliced) {
  // Counts upstream calls. The first answer is written in 'a' and the second in 'b'.
  std::atomic<int> calls{0};
  up_.On("/changing", [&](const httplib::Request&, httplib::Response& w) {
    // Each call takes the next letter. The crash makes a second call, so the resent answer differs
    // from the first in every line.
    const char mark = char('a' + calls++ % 26);
    w.set_chunked_content_provider("text/plain", [mark](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 80; i++) {
        std::string line = std::to_string(i) + std::string(60, mark) + "\n";
        if (!sink.write(line.data(), line.size())) return false;
        std::this_thread::sleep_for(10ms);
      }
      sink.done();
      return true;
    });
  });
  Start({}, {"-quic-idle", "1s"});
  std::string got, appErr;
  CrashRelayOnceTheAppHolds("/changing", "\n20" + std::string(60, 'a'), &got, &appErr);
  EXPECT_NE(appErr, "") << "the response must end as broken";
  // Line numbers are digits, so a 'b' anywhere would mean part of the second answer was joined
  // onto the first.
  EXPECT_EQ(got.find('b'), std::string::npos) << "spliced: " << got.size() << " bytes";
  EXPECT_EQ(up_.Count("/changing"), 2u) << "the request went again";
  EXPECT_TRUE(agent_->WaitLog("differs from the one the application has")) << agent_->Log();
}

TEST_P(Agent, UnreachableRelayGives502) {
  // A free port that nothing listens on. With one retry and a 1 s dial timeout, the answer comes
  // soon.
  StartAgent("127.0.0.1:" + std::to_string(FreePort()), {"-retries", "1", "-dial-timeout", "1s"});
  auto r = agent_->App()->Get("/anything");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->body.find("relay unreachable"), std::string::npos) << r->body;
  // The error page is short.
  EXPECT_LT(r->body.size(), 400u);
  agent_->Signal(SIGUSR1);
  // The failed request is counted once as an agent-made 502.
  EXPECT_TRUE(agent_->WaitLog("counters: requests=1 completed=0 failed=1 agent_502=1"));
}

// A certificate that does not verify is said as such, not as an
// unreachable relay, and is not tried again.
TEST_P(Agent, UntrustedCertificateGives502ThatSaysSo) {
  up_.On("/ok",
         [](const httplib::Request&, httplib::Response& w) { w.set_content("ok", "text/plain"); });
  Start();
  // A second, unrelated certificate. An agent that trusts only this one cannot verify the relay's
  // certificate.
  TempDir other;
  GenCert(other.path);
  // Three retries are allowed. The log check below shows none of them led to a resume.
  StartAgent(srv_->Addr(), {"-ca", (other.path / "cert.pem").string(), "-retries", "3"});
  auto r = agent_->App()->Get("/ok");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(r->body.starts_with("relay-agent: relay certificate not trusted (check -ca or -pin): "))
      << r->body;
  EXPECT_EQ(r->body.find("unreachable"), std::string::npos) << r->body;
  // The agent logs the request with its status and its error reason.
  EXPECT_TRUE(agent_->WaitLog("GET /ok")) << agent_->Log();
  EXPECT_NE(agent_->Log().find("status=502"), std::string::npos) << agent_->Log();
  EXPECT_NE(agent_->Log().find(" err=relay certificate not trusted: "), std::string::npos)
      << agent_->Log();
  // No resume was attempted.
  EXPECT_EQ(agent_->Log().find("resume from="), std::string::npos) << agent_->Log();
}

TEST_P(Agent, KilledRelayGives502Soon) {
  Start();
  auto app = agent_->App();  // gives up reading after 20s
  auto r = app->Get("/first");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200);
  // The app can hold the whole body before the agent has the relay's end
  // frame: kill only once the agent has finished the first request.
  ASSERT_TRUE(agent_->WaitLog("GET /first")) << agent_->Log();
  // Gone without a word: over QUIC the agent's connection still looks open.
  srv_->Kill(SIGKILL);
  r = app->Get("/second");
  ASSERT_TRUE(r) << "no answer within the read time-out: " << httplib::to_string(r.error()) << "\n"
                 << agent_->Log();
  EXPECT_EQ(r->status, 502) << r->body;
  // The second request's page says the relay is unreachable.
  EXPECT_NE(r->body.find("relay unreachable"), std::string::npos) << r->body;
  agent_->Signal(SIGUSR1);
  // Of the two requests, one completed and one failed with an agent-made 502.
  EXPECT_TRUE(agent_->WaitLog("counters: requests=2 completed=1 failed=1 agent_502=1"))
      << agent_->Log();
}

// The SHA-256 pin of the certificate's public key, computed by openssl.
std::string pinOf(const fs::path& cert) {
  // Extracts the public key, encodes it as DER, hashes it with SHA-256 and prints base64. If
  // openssl is missing, out stays empty and the size check in the test fails.
  std::string cmd = "openssl x509 -in '" + cert.string() +
                    "' -pubkey -noout | openssl pkey -pubin -outform der | "
                    "openssl dgst -sha256 -binary | base64";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The pin is the "sha256//" prefix followed by the base64 digest.
  return "sha256//" + out;
}

TEST_P(Agent, PinnedKeyStandsInForTheCa) {
  up_.On("/ok",
         [](const httplib::Request&, httplib::Response& w) { w.set_content("ok", "text/plain"); });
  Start();
  // A 32-byte digest in base64 is 44 characters. With the 8-character prefix, a valid pin is 52
  // characters.
  std::string right = pinOf(dir_.path / "cert.pem");
  ASSERT_EQ(right.size(), 8u + 44u) << right;
  std::string wrong = right;
  // Changes one base64 character after the prefix. The result is a pin of the right form that
  // names a different key.
  wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string pin;
    int status;
    std::string body;
  };
  // A new agent is started for each case. Several pins joined by ';' pass when any one of them
  // matches the relay's key.
  for (const Case& c : std::vector<Case>{
           {right, 200, "ok"},
           {"sha256//" + std::string(43, 'A') + "=;" + right, 200, "ok"},  // any of several
           {wrong, 502, "does not match -pin"}}) {
    StartAgent(srv_->Addr(), {"-pin", c.pin, "-retries", "3"});
    auto r = agent_->App()->Get("/ok");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.pin;
    EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
    // Every answer, the 502 included, is a short body.
    EXPECT_LT(r->body.size(), 200u) << r->body;
  }
  // The wrong key never got a request through.
  std::this_thread::sleep_for(100ms);
  // Only the two successful requests left records on the relay. The short sleep gives any stray
  // record time to land first.
  EXPECT_EQ(WaitRecords(2).size(), 2u);
  // A malformed pin, or a pin beside -ca, is a usage error.
  for (const std::string& bad :
       {"-pin sha256//bm9wZQ==" + std::string(), "-pin " + right + " -ca x.pem"}) {
    // Runs the agent with a bad flag set and no extra output. Exit status 2 means it refused its
    // arguments before doing anything.
    std::string cmd = std::string(RELAY_AGENT_BIN) + " -relay 127.0.0.1:1 " + bad + " 2>/dev/null";
    int st = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << bad;
  }
}

// A relay with -client-ca lets the agent in with -cert/-key only.
TEST_P(Agent, ClientCertificateOpensARelayWithClientCA) {
  up_.On("/ok",
         [](const httplib::Request&, httplib::Response& w) { w.set_content("ok", "text/plain"); });
  // Creates the relay's client CA plus a good and a rogue client certificate with keys in the test
  // directory.
  GenClientCerts(dir_.path);
  auto file = [this](const char* name) { return (dir_.path / name).string(); };
  Start({"-client-ca", file("ca.pem")});
  struct Case {
    std::vector<std::string> extra;
    int status;
  };
  // A certificate the relay's CA signed gets through. Having no client certificate, or one it did
  // not sign, gives 502 after one retry.
  for (const Case& c : std::vector<Case>{
           {{"-cert", file("good.pem"), "-key", file("good-key.pem")}, 200},
           {{"-retries", "1"}, 502},
           {{"-cert", file("rogue.pem"), "-key", file("rogue-key.pem"), "-retries", "1"}, 502}}) {
    StartAgent(srv_->Addr(), c.extra);
    auto r = agent_->App()->Get("/ok");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.extra[0] << "\n" << agent_->Log();
    if (c.status == 200) {
      EXPECT_EQ(r->body, "ok");
    }
  }
  // Only the good certificate's request reached the upstream.
  EXPECT_EQ(up_.Count("/ok"), 1u);
}

// Takes TCP on a loopback port and pipes each connection to another port;
// UDP on the same port is either held and never read (a black hole) or
// left closed (refused).
class TcpForwarder {
 public:
  TcpForwarder(int to, bool holdUdp) : to_(to) {
    // Takes a free port for TCP. UDP is bound to the same port number only when it is held.
    port_ = FreePort();
    sockaddr_in a = loopback(port_);
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets the listener bind even if the port still has connections in TIME_WAIT.
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 16) != 0)
      throw std::runtime_error("forwarder: listen");
    if (holdUdp) {
      // A UDP socket that nothing ever reads, so datagrams to this port vanish without an answer.
      ufd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (bind(ufd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("forwarder: udp");
    }
    // Accepts client connections until the listener is shut down. Each one is paired with a new
    // connection to the target port. If that connect fails, both sockets are closed and the next
    // client is accepted.
    accept_ = std::thread([this] {
      for (;;) {
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in b = loopback(to_);
        if (connect(u, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
          close(c);
          close(u);
          continue;
        }
        // fds_ and pumps_ are shared with the destructor. id numbers the client connections in the
        // order they were accepted.
        std::lock_guard lk(mu_);
        fds_.insert(fds_.end(), {c, u});
        int id = accepted_++;
        // One pump per direction. Only the client-to-relay pump carries the connection's number,
        // so only it can act on Forget.
        pumps_.emplace_back([this, c, u, id] { pump(c, u, id); });
        pumps_.emplace_back([this, c, u] { pump(u, c, -1); });
      }
    });
  }
  ~TcpForwarder() {
    // Shutting the listener makes accept4 fail, which ends the accept thread before the lists it
    // writes are read here.
    shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    std::lock_guard lk(mu_);
    // Shutting every socket wakes pumps blocked in read. They are joined before any descriptor is
    // closed, so no pump can touch a number the kernel has reused.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) close(fd);
    close(lfd_);
    // ufd_ is -1 when UDP was not held.
    if (ufd_ >= 0) close(ufd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The connections taken so far end at the client's next bytes, which
  // never reach the relay: a box on the way that forgot them.
  void Forget() { forgetBelow_ = accepted_.load(); }

 private:
  static sockaddr_in loopback(int port) {
    // An IPv4 loopback address with the given port in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
  }
  // id: the connection's number for the client's direction, -1 otherwise.
  void pump(int from, int to, int id) {
    // Copies one direction in blocks of up to 16 KiB.
    char buf[16384];
    for (;;) {
      ssize_t n = read(from, buf, sizeof buf);
      // On a forgotten connection, the client's first bytes are discarded and both directions are
      // shut, so nothing reaches the relay and the client sees the connection end.
      if (n > 0 && id >= 0 && id < forgetBelow_) {
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
        return;
      }
      // Stops at end of stream, on an error, or on a short write.
      if (n <= 0 || write(to, buf, size_t(n)) != n) break;
    }
    // Passes end of stream on as a half-close, so the other direction can still finish.
    shutdown(to, SHUT_WR);
  }
  int to_, port_ = 0, lfd_ = -1, ufd_ = -1;
  // Atomic because the accept thread, the test thread and the pump threads read and write them
  // without mu_.
  std::atomic<int> accepted_{0}, forgetBelow_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

using AgentTcp = Agent;

// A held connection that a box on the way forgot fails at use: the request
// goes again at once on a fresh connection, without a resume.
TEST_P(AgentTcp, ForgottenWarmConnectionIsReplacedWithinTheRequest) {
  Start();
  // The forwarder passes TCP to the relay's port. UDP is left refused, though this suite runs only
  // the tcp transport.
  TcpForwarder fwd(srv_->Port(), false);
  int mport = FreePort();
  StartAgent(fwd.Addr(), {"-metrics", "127.0.0.1:" + std::to_string(mport)});
  ASSERT_TRUE(agent_->WaitLog("tcp: warm connection ready")) << agent_->Log();
  // The warm connection made through the forwarder is now forgotten, and fails at the first
  // request bytes.
  fwd.Forget();
  auto r = agent_->App()->Post("/echo", "body", "text/plain");
  ASSERT_TRUE(r) << httplib::to_string(r.error()) << "\n" << agent_->Log();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "body");
  EXPECT_TRUE(agent_->WaitLog("POST /echo enc=identity")) << agent_->Log();
  EXPECT_EQ(agent_->Count("tcp: warm connection failed at use"), 1u) << agent_->Log();
  // The request went again before any reply, so it counts as neither a resume nor a resend.
  EXPECT_EQ(agent_->Count(" resumes=0 resends=0 "), 1u) << agent_->Log();
  // The request was served on a fresh connection.
  EXPECT_EQ(Sample(Scrape(mport), "relay_agent_served_total", {{"connection", "fresh"}}), 1);
  EXPECT_EQ(up_.Count("/echo"), 1u);
}

// A suite that runs these tests over TCP only.
INSTANTIATE_TEST_SUITE_P(Tcp, AgentTcp, ::testing::Values("tcp"),
                         [](const auto& info) { return info.param; });

// -transport auto: QUIC when UDP gets through, else TLS over TCP.
using AgentAuto = Agent;

TEST_P(AgentAuto, FallsBackToTcpWhenUdpFails) {
  Start();
  struct Case {
    std::string name;
    // A null forwarder means the agent dials the relay directly, so UDP gets through.
    std::unique_ptr<TcpForwarder> fwd;  // none: the relay itself
    std::string via;
    int fallbacks;
    int tcpWarmed;  // TCP is held ready only once QUIC failed
  };
  // UDP reaches the relay, is dropped without an answer, or is refused. Only the last two should
  // fall back to TCP.
  Case cases[] = {
      {"udp through", nullptr, "quic", 0, 0},
      {"udp dropped", std::make_unique<TcpForwarder>(srv_->Port(), true), "tcp", 1, 1},
      {"udp refused", std::make_unique<TcpForwarder>(srv_->Port(), false), "tcp", 1, 1}};
  for (auto& c : cases) {
    int mport = FreePort();
    // A 500 ms dial timeout bounds how long a QUIC attempt into a black hole lasts before the
    // fallback.
    StartAgent(c.fwd ? c.fwd->Addr() : srv_->Addr(),
               {"-dial-timeout", "500ms", "-metrics", "127.0.0.1:" + std::to_string(mport)});
    auto app = agent_->App();
    // The second request goes straight to TCP: the fallback holds.
    for (int i = 0; i < 2; i++) {
      // The TCP connection is dialled ahead once the first request fell
      // back: the second one waits for it to be ready.
      if (i == 1 && c.tcpWarmed > 0) {
        // Waits until a warm TCP connection has been dialled, so the second request can find it
        // ready.
        EXPECT_TRUE(Eventually([&] {
          return Sample(Scrape(mport), "relay_agent_warm_dials_total", {{"transport", "tcp"}}) > 0;
        })) << c.name;
      }
      auto r = app->Post("/echo", "turn " + std::to_string(i), "text/plain");
      ASSERT_TRUE(r) << c.name << ": " << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 200) << c.name << ": " << r->body;
      EXPECT_EQ(r->body, "turn " + std::to_string(i)) << c.name;
    }
    EXPECT_TRUE(agent_->WaitLog("status=200", 10s, 2)) << c.name;
    // "turn 0" and "turn 1" are each 6 bytes, sent uncompressed, with no resumes or resends.
    EXPECT_EQ(agent_->Count("status=200 down=6 down_wire=6 resumes=0 resends=0"), 2u);
    // Both requests went over the transport the case expects.
    EXPECT_EQ(agent_->Count(" via=" + c.via + " "), 2u) << c.name << "\n" << agent_->Log();
    agent_->Signal(SIGUSR1);
    EXPECT_TRUE(agent_->WaitLog("quic_fallbacks=" + std::to_string(c.fallbacks) + " "))
        << c.name << "\n"
        << agent_->Log();
    // "quic unavailable" is logged once for each fallback.
    EXPECT_EQ(agent_->Count("quic unavailable"), size_t(c.fallbacks)) << c.name;
    auto m = Scrape(mport);
    // TCP is dialled ahead only in the cases that fell back.
    EXPECT_EQ(Sample(m, "relay_agent_warm_dials_total", {{"transport", "tcp"}}) > 0,
              c.tcpWarmed > 0)
        << c.name << "\n"
        << agent_->Log();
    // The second request at least found its connection ready.
    EXPECT_GE(Sample(m, "relay_agent_served_total", {{"connection", "warm"}}), 1) << c.name;
  }
}

// -transport auto gets its own suite, because these cases pick the transport themselves.
INSTANTIATE_TEST_SUITE_P(Auto, AgentAuto, ::testing::Values("auto"),
                         [](const auto& info) { return info.param; });

// The main suite runs every test above over both QUIC and TCP.
INSTANTIATE_TEST_SUITE_P(Transports, Agent, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace e2e
