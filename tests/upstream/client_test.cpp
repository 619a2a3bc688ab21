/*
 * Tests for an upstream HTTP client that runs its exchanges on an event loop. Each test stands up
 * a local upstream: a routed server, a raw server that replays scripted bytes, or bare sockets. It
 * then sends requests through the client and checks what the upstream saw and what the recorder
 * got. The tests cover exact request bytes, redirects and their method and header rules,
 * deadlines, the nothing-sent flag, receiver stops, connection reuse, an idle pool shared by two
 * loops, client destruction and kept connections dying while idle. Handlers that must stall wait
 * on a Gate, which each test opens at its end so the server threads are released.
 */
#include "internal/upstream/client.h"

#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tests/upstream/fixture.h"

namespace uptest {
namespace {

using Headers = std::multimap<std::string, std::string>;

// Holds handlers until opened (10 s at most), so a test controls when an
// upstream answers.
class Gate {
 public:
  // Returns when Open has been called or after 10 s, whichever comes first. A timeout is silent,
  // so a handler that is never released only stalls for that long. The predicate also covers an
  // Open that happened before Wait.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return open_; });
  }
  // The flag is set under the lock before notifying, so no waiter can miss it. Once open, every
  // later Wait returns at once.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset, so one Gate releases one round of handlers for good.
  bool open_ = false;
};

// Each row gets its own path so SeenAt returns only that row's request. Rows marked sendsBody
// expect a Content-Length even when the body is empty; for example, POST with "" expects
// Content-Length: 0.
TEST_F(ClientTest, MethodsBodiesAndHeadersReachTheUpstreamExactly) {
  struct Row {
    std::string method, body;
    bool sendsBody;  // with a Content-Length, even when empty
  };
  const Row rows[] = {
      {"GET", "", false},   {"POST", "data", true}, {"POST", "", true},     {"PUT", "", true},
      {"PATCH", "p", true}, {"DELETE", "", false},  {"OPTIONS", "", false}, {"HEAD", "", false},
  };
  Upstream& up = Up();
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.method + " with body \"" + r.body + "\"");
    const std::string path = "/m/" + std::to_string(i);
    Outcome o = Run(Req(r.method, up.URL() + path,
                        {{"Host", "relay.test"}, {"X-Multi", "a"}, {"X-Multi", "b"}}, r.body));
    ASSERT_EQ(o.Err(), "");
    EXPECT_EQ(o.rec->status, 200);
    // The routed upstream's answer echoes method and path; for example, row 0 expects "hello GET
    // /m/0". HEAD carries no body.
    EXPECT_EQ(o.rec->body, r.method == "HEAD" ? "" : "hello " + r.method + " " + path);

    auto seen = up.SeenAt(path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, r.method);
    EXPECT_EQ(seen[0].body, r.body);
    Headers want{{"Host", "relay.test"}, {"X-Multi", "a"}, {"X-Multi", "b"}};
    // For example, PATCH "p" adds Content-Length: 1, while the GET, DELETE, OPTIONS and HEAD rows
    // add none.
    if (r.sendsBody) want.emplace("Content-Length", std::to_string(r.body.size()));
    EXPECT_EQ(seen[0].headers,
              want);  // no Accept, Expect, Content-Type, User-Agent, Accept-Encoding
  }
}

// Checks the bytes on the wire. Headers keep the caller's order and duplicates, an empty value is
// written as "X-Empty:" with no space, and Content-Length appears only when there is a body. GET
// with "q" gets 1, HEAD with "" gets none.
TEST_F(ClientTest, RequestBytesAreExactAndOnlyTheFinalHeadIsGiven) {
  struct Row {
    std::string method, target, body, wantRequest;
  };
  const Row rows[] = {
      {"POST", "/p?q=1", "body",
       "POST /p?q=1 HTTP/1.1\r\nHost: relay.test\r\nX-B: 2\r\nX-A: 1\r\nX-B: 3\r\n"
       "X-Empty:\r\nContent-Length: 4\r\n\r\nbody"},
      {"GET", "/g", "q",
       "GET /g HTTP/1.1\r\nHost: relay.test\r\nX-B: 2\r\nX-A: 1\r\nX-B: 3\r\n"
       "X-Empty:\r\nContent-Length: 1\r\n\r\nq"},
      {"HEAD", "/h", "",
       "HEAD /h HTTP/1.1\r\nHost: relay.test\r\nX-B: 2\r\nX-A: 1\r\nX-B: 3\r\n"
       "X-Empty:\r\n\r\n"},
  };
  // Every request gets the same reply: a 103 interim head, then a chunked 200 with Connection:
  // close. Because of the close, each row opens a new connection, so Requests() grows by one per
  // row.
  RawUpstream raw(
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nx-b: 1\r\nset-cookie: a\r\nSet-Cookie: b\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "2\r\nok\r\n0\r\n\r\n");
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.method);
    Outcome o =
        Run(Req(r.method, raw.URL() + r.target,
                {{"Host", "relay.test"}, {"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}, {"X-Empty", ""}},
                r.body));
    ASSERT_EQ(o.Err(), "");
    auto reqs = raw.Requests();
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i], r.wantRequest);
    // The 103 head is not delivered: only one head arrives, and it is the 200.
    EXPECT_EQ(o.rec->heads, 1);
    EXPECT_EQ(o.rec->status, 200);
    // Names are canonicalized ("x-b" becomes "X-B"). The two Set-Cookie lines are merged into one
    // entry in order. Transfer-Encoding is not handed on.
    EXPECT_EQ(
        o.rec->headers,
        (http::Headers{{"Connection", {"close"}}, {"Set-Cookie", {"a", "b"}}, {"X-B", {"1"}}}));
    EXPECT_EQ(o.rec->body, r.method == "HEAD" ? "" : "ok");
  }
}

// Runs 200 exchanges at once on one client. Each handler waits until all 200 are inside, so if the
// client queued any exchange behind another, most would stay below kN. Each handler would then
// answer only after its 10 s wait.
TEST_F(ClientTest, ManyConcurrentExchangesOnOneLoopAllComplete) {
  constexpr int kN = 200;
  // Builds a distinct body of at least 20000 bytes per path; for example, "/c/7;" (5 bytes)
  // repeated 4000 times. Bodies swapped between exchanges would then fail the comparison.
  auto bodyFor = [](const std::string& path) {
    std::string b;
    while (b.size() < 20000) b += path + ";";
    return b;
  };
  Upstream& up = Up(kN + 16);
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  up.OnAny([&](const httplib::Request& r, httplib::Response& w) {
    {
      // Every exchange is held until all are in: none may wait behind another.
      std::unique_lock lk(mu);
      // Records the peak number of handlers inside at once. The notify wakes earlier handlers to
      // recheck the predicate.
      most = std::max(most, ++inFlight);
      cv.notify_all();
      cv.wait_for(lk, 10s, [&] { return most >= kN; });
      inFlight--;
    }
    w.set_content(bodyFor(r.path), "text/plain");
  });
  std::vector<std::future<Outcome>> all;
  for (int i = 0; i < kN; i++)
    all.push_back(Begin(Req("GET", up.URL() + "/c/" + std::to_string(i))));
  for (int i = 0; i < kN; i++) {
    ASSERT_EQ(all[i].wait_for(60s), std::future_status::ready) << i;
    Outcome o = all[i].get();
    ASSERT_EQ(o.Err(), "") << i;
    EXPECT_EQ(o.rec->status, 200);
    EXPECT_EQ(o.rec->body, bodyFor("/c/" + std::to_string(i))) << i;
  }
  {
    std::lock_guard lk(mu);  // the handlers' threads wrote it
    EXPECT_EQ(most, kN);
  }
  // Once every exchange has ended, the client holds no running exchange. Running is read on the
  // loop's thread.
  OnLoop([&] { EXPECT_EQ(client_->Running(), 0u); });
}

// The upstream writes one event, then waits until the receiver has counted it. If the client held
// pieces back instead of delivering them, the handler would wait out 10 s and set waitedOut.
TEST_F(ClientTest, StreamIsDeliveredWhileTheUpstreamProducesIt) {
  constexpr int kEvents = 5;
  Upstream& up = Up();
  std::atomic<int> received{0};
  std::atomic<bool> waitedOut{false};
  up.On("/events", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < kEvents; i++) {
        std::string ev = "id: " + std::to_string(i) + "\ndata: " + std::to_string(i) + "\n\n";
        if (!sink.write(ev.data(), ev.size())) return false;
        // The next event is produced only once this one has arrived.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (received.load() <= i) {
          if (std::chrono::steady_clock::now() > until) {
            waitedOut = true;
            break;
          }
          std::this_thread::sleep_for(2ms);
        }
      }
      sink.done();
      return true;
    });
  });
  auto rec = std::make_shared<Recorder>();
  Recorder* r = rec.get();
  rec->onPiece = [r, &received](const std::string&) {
    int events = 0;
    // Counts the blank-line terminators in the body received so far. After "id: 0\ndata: 0\n\n",
    // events is 1, which is more than i = 0, so the handler goes on to event 1.
    for (size_t at = 0; (at = r->body.find("\n\n", at)) != std::string::npos; at += 2) events++;
    received = events;
    return true;
  };
  Outcome o = Run(Req("GET", up.URL() + "/events"), rec);
  ASSERT_EQ(o.Err(), "");
  EXPECT_FALSE(waitedOut);
  EXPECT_EQ(received, kEvents);
  // Each event was delivered before the next was written, so there are at least kEvents pieces.
  EXPECT_GE(r->pieces.size(), size_t(kEvents));
  EXPECT_EQ(r->headers["Content-Type"], std::vector<std::string>{"text/event-stream"});
  // Chunked framing is removed before headers reach the receiver.
  EXPECT_FALSE(r->headers.contains("Transfer-Encoding"));
}

// The codes the client follows. 300, 304 and 305 are not followed.
bool isFollowed(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Tries 8 codes with 3 Location states each. A redirect is followed only when Location is
// non-empty and the code is in isFollowed. For example, 302 with an empty Location ends as status
// 302 with body "from 302". Either way the receiver gets exactly one head.
TEST_F(ClientTest, RedirectTable) {
  Upstream& up = Up();
  up.On("/final", [](const httplib::Request&, httplib::Response& w) {
    w.set_header("X-From", "final");
    w.set_content("final", "text/plain");
  });
  for (int code : {300, 301, 302, 303, 304, 305, 307, 308}) {
    for (std::string loc : {"present", "empty", "absent"}) {
      SCOPED_TRACE(std::to_string(code) + " with Location " + loc);
      const std::string path = "/r/" + std::to_string(code) + "/" + loc;
      // Captured by value, since the handler runs on the upstream's thread after this iteration's
      // locals are gone.
      up.On(path, [code, loc](const httplib::Request&, httplib::Response& w) {
        w.status = code;
        if (loc == "present") w.set_header("Location", "/final");
        if (loc == "empty") w.set_header("Location", "");
        w.set_header("X-From", "redirect");
        // A 304 carries no body, so 304 rows expect "".
        if (code != 304) w.set_content("from " + std::to_string(code), "text/plain");
      });
      Outcome o = Run(Req("GET", up.URL() + path));
      ASSERT_EQ(o.Err(), "");
      const bool follow = loc == "present" && isFollowed(code);
      EXPECT_EQ(o.rec->heads, 1);
      EXPECT_EQ(o.rec->status, follow ? 200 : code);
      EXPECT_EQ(o.rec->headers["X-From"], std::vector<std::string>{follow ? "final" : "redirect"});
      EXPECT_EQ(o.rec->body, follow ? "final" : code == 304 ? "" : "from " + std::to_string(code));
    }
  }
}

// 301 and 302 turn POST into GET and drop the body. 303 turns anything but HEAD into GET. 307 and
// 308 keep both method and body. 301 on PUT keeps PUT and its body.
TEST_F(ClientTest, FollowedRequestsChangeMethodAndBodyAsBrowsersDo) {
  struct Row {
    std::string method;
    int code;
    std::string wantMethod, wantBody;
  };
  const Row rows[] = {
      {"POST", 301, "GET", ""},      {"POST", 302, "GET", ""},          {"POST", 303, "GET", ""},
      {"POST", 307, "POST", "data"}, {"POST", 308, "POST", "data"},     {"PUT", 301, "PUT", "data"},
      {"PUT", 303, "GET", ""},       {"DELETE", 307, "DELETE", "data"}, {"HEAD", 303, "HEAD", ""},
  };
  Upstream& up = Up();
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.method + " " + std::to_string(r.code));
    const std::string from = "/from/" + std::to_string(i), to = "/to/" + std::to_string(i);
    // By value: the upstream's thread must not read this stack frame.
    up.On(from, [code = r.code, to](const httplib::Request&, httplib::Response& w) {
      w.status = code;
      w.set_header("Location", to);
    });
    // HEAD is sent without a body, so its row expects none after the redirect.
    Outcome o = Run(Req(r.method, up.URL() + from, {}, r.method == "HEAD" ? "" : "data"));
    ASSERT_EQ(o.Err(), "");
    EXPECT_EQ(o.rec->status, 200);
    auto seen = up.SeenAt(to);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, r.wantMethod);
    EXPECT_EQ(seen[0].body, r.wantBody);
    // A Content-Length appears on the followed request only when a body is carried.
    EXPECT_EQ(seen[0].headers.count("Content-Length"), r.wantBody.empty() ? 0u : 1u);
  }
}

// /chain/n redirects to /chain/n-1, and /chain/0 answers. /chain/10 needs exactly 10 redirects.
// /chain/11 needs 11, one more than allowed.
TEST_F(ClientTest, AtMostTenRedirectsAreFollowed) {
  Upstream& up = Up();
  for (int n = 0; n <= 11; n++)
    up.On("/chain/" + std::to_string(n), [n](const httplib::Request&, httplib::Response& w) {
      // set_content returns void, so returning it just ends the handler.
      if (n == 0) return w.set_content("end", "text/plain");
      w.status = 302;
      w.set_header("Location", "/chain/" + std::to_string(n - 1));
    });
  Outcome ten = Run(Req("GET", up.URL() + "/chain/10"));
  ASSERT_EQ(ten.Err(), "");
  EXPECT_EQ(ten.rec->body, "end");

  Outcome eleven = Run(Req("GET", up.URL() + "/chain/11"));
  EXPECT_EQ(eleven.Err(), "Get \"" + up.URL() + "/chain/11\": Maximum (10) redirects followed");
  // The requests did go out. The failure delivers no head and no body to the receiver.
  EXPECT_FALSE(eleven.res.nothingSent);
  EXPECT_EQ(eleven.rec->heads, 0);
  EXPECT_EQ(eleven.rec->body, "");
}

// /same redirects to a relative path, which keeps every caller header including Host. /cross
// points at the same port under the name localhost, which the client treats as another origin. It
// drops Authorization and Cookie and sets Host to the new authority.
TEST_F(ClientTest, CallersHostAndCredentialsStayWithTheFirstOrigin) {
  Upstream& up = Up();
  const std::string other = "localhost:" + std::to_string(up.Port());
  up.On("/same", [](const httplib::Request&, httplib::Response& w) {
    w.status = 307;
    w.set_header("Location", "/landed-same");
  });
  up.On("/cross", [&](const httplib::Request&, httplib::Response& w) {
    w.status = 307;
    w.set_header("Location", "http://" + other + "/landed-cross");
  });
  const std::vector<std::pair<std::string, std::string>> hdrs = {
      {"Host", "relay.test"}, {"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Keep", "1"}};
  ASSERT_EQ(Run(Req("GET", up.URL() + "/same", hdrs)).Err(), "");
  ASSERT_EQ(Run(Req("GET", up.URL() + "/cross", hdrs)).Err(), "");
  auto same = up.SeenAt("/landed-same"), cross = up.SeenAt("/landed-cross");
  ASSERT_EQ(same.size(), 1u);
  ASSERT_EQ(cross.size(), 1u);
  EXPECT_EQ(same[0].headers, (Headers{hdrs.begin(), hdrs.end()}));
  EXPECT_EQ(cross[0].headers, (Headers{{"Host", other}, {"X-Keep", "1"}}));
}

// /stall-head holds before answering, so the 300 ms deadline hits with no head. /stall-body sends
// its head and one byte, then holds, so one head arrives first. One Gate serves both, and opening
// it at the end frees both handler threads.
TEST_F(ClientTest, DeadlineEndsTheExchangeAfterTheRequestWentOut) {
  struct Row {
    std::string path;
    int heads;  // whether the head arrived before the deadline
    std::chrono::milliseconds deadline;  // room for the head on a slow (sanitized) run
  };
  const Row rows[] = {{"/stall-head", 0, 300ms}, {"/stall-body", 1, 3000ms}};
  Upstream& up = Up();
  auto gate = std::make_shared<Gate>();
  up.On("/stall-head", [gate](const httplib::Request&, httplib::Response& w) {
    gate->Wait();
    w.set_content("late", "text/plain");
  });
  up.On("/stall-body", [gate](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [gate](size_t, httplib::DataSink& sink) {
      sink.write("a", 1);
      gate->Wait();
      sink.done();
      return true;
    });
  });
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    Outcome o = Run(Req("GET", up.URL() + r.path, {}, "", r.deadline));
    EXPECT_EQ(o.Err(), "Get \"" + up.URL() + r.path + "\": context deadline exceeded");
    ASSERT_TRUE(o.res.err);
    EXPECT_TRUE(o.res.err->Is(base::ErrKind::kDeadline));
    // In both rows the request was written before the deadline.
    EXPECT_FALSE(o.res.nothingSent);
    EXPECT_EQ(o.rec->heads, r.heads);
  }
  gate->Open();
}

// A loopback port nothing listens on.
int ClosedPort() {
  // Binding port 0 lets the kernel pick a free loopback port; reading it back and closing the
  // socket leaves that port with no listener, so a connect there is refused.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A loopback listener whose accept queue is full: connects to it hang.
class FullListener {
 public:
  // With a backlog of 0, the filler connection fills the accept queue. Later connection attempts
  // get no answer, so they wait until a deadline ends them.
  FullListener() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(lfd_, 0);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler_, reinterpret_cast<sockaddr*>(&a), len);
  }
  // The filler is closed as well, so nothing stays queued on the port.
  ~FullListener() {
    close(filler_);
    close(lfd_);
  }
  int Port() const { return port_; }

 private:
  int lfd_ = -1, filler_ = -1, port_ = 0;
};

// The three ways a request can fail before any byte is written: refused, a deadline already past,
// and a deadline reached during connect. Only the last two are deadline errors. Every row must
// report nothingSent.
TEST_F(ClientTest, NothingSentWhenTheRequestNeverLeft) {
  FullListener full;
  struct Row {
    std::string name, url;
    std::chrono::milliseconds timeout;
    bool deadline;
  };
  const Row rows[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", 20s, false},
      {"deadline already passed", "http://127.0.0.1:1/", -1ms, true},
      {"deadline while connecting", "http://127.0.0.1:" + std::to_string(full.Port()) + "/", 300ms,
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A timeout of -1ms gives a deadline that has already passed when the exchange starts.
    Outcome o = Run(Req("GET", r.url, {}, "", r.timeout));
    ASSERT_TRUE(o.res.err);
    EXPECT_TRUE(o.res.nothingSent);
    EXPECT_TRUE(o.Err().starts_with("Get \"" + r.url + "\": ")) << o.Err();
    EXPECT_EQ(o.res.err->Is(base::ErrKind::kDeadline), r.deadline) << o.Err();
    if (r.deadline) {
      EXPECT_TRUE(o.Err().ends_with(": context deadline exceeded")) << o.Err();
    }
  }
}

// The upstream would write 500 pieces 5 ms apart. The receiver refuses the first, so the exchange
// ends with that one piece and one head. The handler's write then fails and it stops.
TEST_F(ClientTest, ReceiverStopsTheExchange) {
  Upstream& up = Up();
  up.On("/endless", [](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 500; i++) {
        if (!sink.write("piece\n", 6)) return false;
        std::this_thread::sleep_for(5ms);
      }
      sink.done();
      return true;
    });
  });
  auto rec = std::make_shared<Recorder>();
  rec->onPiece = [](const std::string&) { return false; };
  Outcome o = Run(Req("GET", up.URL() + "/endless"), rec);
  EXPECT_EQ(o.Err(), "upstream: stopped by the receiver");
  EXPECT_FALSE(o.res.nothingSent);
  EXPECT_EQ(o.rec->heads, 1);
  EXPECT_EQ(o.rec->pieces.size(), 1u);
}

// Each exchange starts the next from its done callback on the loop. All four arriving from one
// remote port shows the connection was free for reuse by the time done ran. finished gets kN on
// success, or the index of the exchange that failed.
TEST_F(ClientTest, ExchangesStartedFromDoneReuseOneConnection) {
  constexpr int kN = 4;
  Upstream& up = Up();
  auto rec = std::make_shared<Recorder>();
  std::promise<int> finished;
  std::function<void(int)> next = [&](int i) {
    client_->Start(Req("GET", up.URL() + "/k/" + std::to_string(i)), rec.get(),
                   [&, i](upstream::Result r) {
                     // set_value returns void, so returning it just ends the callback.
                     if (r.err || i + 1 == kN) return finished.set_value(r.err ? i : kN);
                     next(i + 1);
                   });
  };
  loop_.Post([&] { next(0); });
  auto f = finished.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(f.get(), kN);
  std::set<int> ports;
  for (int i = 0; i < kN; i++)
    for (auto& s : up.SeenAt("/k/" + std::to_string(i))) ports.insert(s.remotePort);
  EXPECT_EQ(ports.size(), 1u);
}

// Established TCP connections of this process (and others) to a port of
// 127.0.0.1, from their client side.
size_t ConnectionsTo(int port) {
  // /proc/net/tcp lists IPv4 sockets with hex addresses. Loopback appears as 0100007F and the port
  // as four uppercase hex digits; for example, port 8080 is "0100007F:1F90". State "01" is
  // established, and matching the remote column counts client-side sockets only.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  size_t n = 0;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st;
    f >> sl >> local >> remote >> st;
    if (remote == want && st == "01") n++;
  }
  return n;
}

// Idle connections are counted across the clients of every loop: at most
// the pool's total and per-host figures stay open once the exchanges end,
// and those close at their age without another exchange.
TEST(UpstreamPool, IdleConnectionsAreCappedAcrossLoopsAndClosedWhenOld) {
  // Six exchanges go to host a and four to host b, three and two per loop for a, two and two for
  // b. All ten connections are open at once before any ends.
  constexpr int kA = 6, kB = 4;  // concurrent exchanges, spread over two loops
  struct Host {
    std::atomic<int> arrived{0};
    Gate all;
    // Members are destroyed in reverse order, so the server stops before the Gate and counter its
    // handlers use.
    Upstream up{16, 120};  // keeps every connection for longer than the test; goes first
  };
  Host a, b;
  auto hold = [](Host& h, int n) {
    h.up.OnAny([&h, n](const httplib::Request&, httplib::Response& w) {
      // The last arrival opens the gate, so every connection is open at the same moment.
      if (++h.arrived == n) h.all.Open();
      h.all.Wait();  // every connection is open at once
      w.set_content("ok", "text/plain");
    });
  };
  hold(a, kA);
  hold(b, kB);

  // Judging by the checks below, at most 3 idle connections stay in total and at most 2 per host.
  // This one pool is shared by the clients of both loops.
  auto pool = std::make_shared<upstream::IdlePool>(3, 2);
  upstream::Options o;
  o.pool = pool;
  o.maxIdleAge = 4s;
  loop::Loop loops[2];
  std::unique_ptr<upstream::Client> clients[2];
  // Runs fn on loop i's thread and blocks until it has run. Clients are created and destroyed on
  // their own loop this way.
  auto onLoop = [&](int i, std::function<void()> fn) {
    std::promise<void> ran;
    loops[i].Post([&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  };
  for (int i = 0; i < 2; i++)
    onLoop(i, [&, i] { clients[i] = std::make_unique<upstream::Client>(loops[i], o); });

  std::vector<std::future<upstream::Result>> done;
  std::vector<std::shared_ptr<Recorder>> recs;
  auto start = [&](int i, const std::string& url) {
    auto rec = std::make_shared<Recorder>();
    auto p = std::make_shared<std::promise<upstream::Result>>();
    done.push_back(p->get_future());
    recs.push_back(rec);
    // url, rec and p are copied into the task; clients is reached by reference and outlives it.
    loops[i].Post([&, i, url, rec, p] {
      clients[i]->Start(Req("GET", url), rec.get(),
                        [p](upstream::Result r) { p->set_value(std::move(r)); });
    });
  };
  for (int k = 0; k < kA; k++) start(k % 2, a.up.URL() + "/a");
  for (int k = 0; k < kB; k++) start(k % 2, b.up.URL() + "/b");
  for (auto& f : done) {
    bool ended = f.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) continue;
    auto r = f.get();
    EXPECT_FALSE(r.err) << r.err->Text();
  }
  size_t ia = ConnectionsTo(a.up.Port()), ib = ConnectionsTo(b.up.Port());
  EXPECT_LE(ia, 2u);
  EXPECT_LE(ib, 2u);
  // Ten connections ended, and only the pool's total of 3 stayed open.
  EXPECT_EQ(ia + ib, 3u);
  EXPECT_EQ(pool->Idle(), 3u);

  // No exchange comes: age alone closes them.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (ConnectionsTo(a.up.Port()) + ConnectionsTo(b.up.Port()) > 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ConnectionsTo(a.up.Port()) + ConnectionsTo(b.up.Port()), 0u);
  EXPECT_EQ(pool->Idle(), 0u);
  for (int i = 0; i < 2; i++) onLoop(i, [&, i] { clients[i].reset(); });
}

TEST_F(ClientTest, DestroyingTheClientEndsRunningExchanges) {
  Upstream& up = Up();
  auto gate = std::make_shared<Gate>();
  up.On("/held", [gate](const httplib::Request&, httplib::Response&) { gate->Wait(); });
  auto f = Begin(Req("GET", up.URL() + "/held"));
  for (int i = 0; i < 1000 && up.SeenAt("/held").empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(up.SeenAt("/held").size(), 1u);
  OnLoop([&] { client_.reset(); });
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  Outcome o = f.get();
  EXPECT_EQ(o.Err(), "Get \"" + up.URL() + "/held\": upstream client closed");
  EXPECT_TRUE(o.res.err->Is(base::ErrKind::kClosed));
  EXPECT_FALSE(o.res.nothingSent);
  gate->Open();
}

// The upstream closes a kept connection while it sits idle (its keep-alive
// ran out): the loop hears the close, and the next exchange still succeeds
// on a new connection instead of failing on the dead one.
TEST_F(ClientTest, KeptConnectionClosedByTheUpstreamWhileIdleIsReplaced) {
  // The upstream closes connections left idle past its keep-alive. The second POST reuses the
  // first connection, which the equal remote ports show below.
  Upstream up(2, /*keepAlive=*/1);
  for (int i = 0; i < 2; i++) {  // the second goes out on a kept connection
    Outcome a = Run(Req("POST", up.URL() + "/a", {}, "one"));
    ASSERT_EQ(a.Err(), "");
  }
  ASSERT_EQ(ConnectionsTo(up.Port()), 1u);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (ConnectionsTo(up.Port()) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(ConnectionsTo(up.Port()), 0u);
  // An empty task forces a loop turn after the close, so the loop has a chance to see it.
  OnLoop([] {});  // a turn that sees the close on the idle socket
  // The closed socket's event is heard once, not on every turn: a loop
  // woken by it again and again would burn a core meanwhile.
  auto cpu = [] {
    // Process CPU time counts all threads, the loop's and the upstream's. A loop spinning on the
    // closed socket would use about the whole 500 ms window.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  auto c0 = cpu();
  std::this_thread::sleep_for(500ms);  // the window measured, not a wait for an event
  EXPECT_LT(cpu() - c0, 250ms);
  for (int i = 0; i < 3; i++) {
    Outcome b = Run(Req("POST", up.URL() + "/b", {}, "two"));
    EXPECT_EQ(b.Err(), "");
    EXPECT_EQ(b.rec->body, "hello POST /b");
  }
  auto first = up.SeenAt("/a"), next = up.SeenAt("/b");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(first[1].remotePort, first[0].remotePort);
  // The dead kept connection was not used: /b went out on a new one.
  EXPECT_NE(next[0].remotePort, first[0].remotePort);
  EXPECT_EQ(next[1].remotePort, next[0].remotePort);  // the new one is kept in turn
}

// The client resolves names through curl, so curl must be built with asynchronous DNS.
TEST(Curl, ResolvesNamesOffTheLoop) {
  // A blocking resolver would stall every exchange on the loop.
  EXPECT_TRUE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS);
}

}  // namespace
}  // namespace uptest
