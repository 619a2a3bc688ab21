// The real relay-server against a test upstream, driven by the project's
// client over both transports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include <algorithm>
#include <future>

#include "internal/codec/dcz.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Each test starts one relay-server against the fixture's upstream and dials it over the transport
// the test parameter names; launcher_ and withMetrics_ only take effect when set before Start.
class Relay : public TransportSuite {
 protected:
  // Start uses the fixture's upstream; StartWith takes any upstream URL, which lets a test point
  // the relay at a port where nothing listens yet.
  Server& Start(std::vector<std::string> extra = {}) { return StartWith(up_.URL(), extra); }
  Server& StartWith(const std::string& upstream, std::vector<std::string> extra = {}) {
    // -upstream and -uphost go first, so every test's upstream sees Host up.example, as
    // IdentityRequestEndToEnd checks.
    extra.insert(extra.begin(), {"-upstream", upstream, "-uphost", "up.example"});
    if (withMetrics_) {
      mport_ = FreePort();
      // The metrics port is chosen anew on each start, and UpWire reads it from mport_.
      extra.insert(extra.end(), {"-metrics", "127.0.0.1:" + std::to_string(mport_)});
    }
    // A new server replaces any earlier one; true waits for readiness, as the start-up tests show
    // by passing false.
    srv_ = std::make_unique<Server>(dir_.path, extra, true, launcher_);
    // The dialer is rebuilt against this server, so every Send after a Start reaches the current
    // process.
    dialer_ = std::make_unique<client::Dialer>(GetParam(), Dial(*srv_, dir_.path));
    return *srv_;
  }

  client::Exchange Send(const client::Call& call) {
    auto payload = client::BuildRequest(call);
    EXPECT_TRUE(payload.has_value());
    return SendRaw(meta::FrameType::kRequest, *payload);
  }
  // Each call opens a new conversation; a failed open records a failure and returns a
  // default-built Exchange instead of ending the test.
  client::Exchange SendRaw(meta::FrameType t, std::span<const uint8_t> payload) {
    auto c = dialer_->Open();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    if (!c) return {};
    return client::Run(**c, t, payload);
  }
  client::Exchange Resume(const codec::Hash& key, int64_t from, std::string id = "",
                          bool zstd = false) {
    return SendRaw(meta::FrameType::kResume, client::ResumePayload(key, from, id, zstd));
  }

  std::vector<nlohmann::json> LogLines() { return ReadRecords(srv_->RequestLog()); }
  // The request log is written after the conversation ends: wait for it.
  nlohmann::json WaitRecord(size_t n) {
    auto lines = WaitForRecords(srv_->RequestLog(), n);
    return lines.size() >= n ? lines[n - 1] : nlohmann::json{};
  }

  // Body bytes of requests the server has taken in: a request counts once
  // its frame is read, before its body is rebuilt. Needs withMetrics_.
  double UpWire() {
    // The counter is labelled with the transport under test, so a test sees only its own
    // transport's bytes.
    return Sample(Scrape(mport_), "relay_up_wire_bytes_total", {{"transport", GetParam()}});
  }

  std::vector<std::string> launcher_;  // set before Start
  bool withMetrics_ = false;           // set before Start
  int mport_ = 0;
  Upstream up_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<client::Dialer> dialer_;
};

std::string str(const base::ByteVec& v) { return std::string(v.begin(), v.end()); }

// n zero bytes as one zstd frame with no declared size: a few KiB that take
// the decoder a while.
std::string ZeroBomb(size_t n) {
  std::string bomb;
  ZSTD_CCtx* z = ZSTD_createCCtx();
  std::vector<char> zeros(1 << 20), out(ZSTD_CStreamOutSize());
  size_t left = n;
  while (true) {
    // For n = 512 MiB + 1 the loop feeds 512 full chunks with ZSTD_e_continue, then a final chunk
    // of 1 byte with ZSTD_e_end, when left reaches 0.
    size_t k = std::min(left, zeros.size());
    left -= k;
    ZSTD_inBuffer in{zeros.data(), k, 0};
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    size_t rem;
    do {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      rem = ZSTD_compressStream2(z, &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(rem));
      if (ZSTD_isError(rem)) break;
      bomb.append(out.data(), o.pos);
    } while (mode == ZSTD_e_end ? rem != 0 : in.pos < in.size);
    if (left == 0) break;
  }
  ZSTD_freeCCtx(z);
  return bomb;
}
base::ByteVec bytes(std::string_view s) { return base::ByteVec(s.begin(), s.end()); }

TEST_P(Relay, IdentityRequestEndToEnd) {
  up_.On("/echo", [](const httplib::Request& r, httplib::Response& w) {
    w.status = 201;
    // The upstream echoes the Host it received, so the client can see the -uphost rewrite in the
    // answer's headers.
    w.set_header("X-Seen-Host", r.get_header_value("Host"));
    w.set_content("got:" + r.body, "text/plain");
  });
  Start();
  client::Call call;
  call.method = "POST";
  call.path = "/echo?q=1";
  call.body = bytes("ping");
  call.idemKey = client::RandomKey();
  call.headers = {{"Content-Type", "text/plain"}, {"X-Custom", "a"}};
  auto x = Send(call);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  EXPECT_EQ(x.status, 201);
  EXPECT_EQ(str(x.body), "got:ping");
  // The answer's headers arrive as text, one Name:value line per header, each ending in a newline.
  EXPECT_NE(x.headers.find("X-Seen-Host:up.example\n"), std::string::npos) << x.headers;
  EXPECT_EQ(x.encoding, 0);
  auto seen = up_.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/echo?q=1");
  EXPECT_EQ(seen[0].body, "ping");

  auto rec = WaitRecord(1);
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["path"], "/echo?q=1");
  // The record's status is 200 while the upstream answered 201; StatusesAndEmptyBodies shows the
  // same for a 404.
  EXPECT_EQ(rec["status"], 200);
  EXPECT_EQ(rec["enc"], "identity");
  // up_raw is the 4 bytes of "ping" and down_raw the 8 bytes of "got:ping".
  EXPECT_EQ(rec["up_raw"], 4);
  EXPECT_EQ(rec["down_raw"], 8);
  EXPECT_EQ(rec["transport"], GetParam());
  EXPECT_FALSE(rec.contains("err"));
  // The stats file is written apart from the request log, so it is waited for on its own.
  auto st = WaitForStats(srv_->StatsFile(), 1);
  EXPECT_EQ(st["requests"], 1);
  EXPECT_EQ(st["statuses"]["200"], 1);
}

TEST_P(Relay, UpstreamSeesExactlyTheFilteredHeaders) {
  up_.On("/h", [](const httplib::Request&, httplib::Response& w) {
    w.set_header("Set-Cookie", "a=1");
    w.set_header("Set-Cookie", "b=2");
    w.set_content("ok", "text/plain");
  });
  Start();
  client::Call call;
  call.path = "/h";
  call.idemKey = client::RandomKey();
  // The call carries connection-level and framing headers, a Host of its own, a mixed-case
  // duplicate and a proxy credential; the checks below show which of them reach the upstream.
  call.headers = {{"Connection", "close"}, {"keep-alive", "1"},  {"HOST", "evil"},
                  {"TE", "trailers"},      {"Upgrade", "x"},     {"Content-Length", "99"},
                  {"Transfer-Encoding", "chunked"}, {"Accept-Encoding", "gzip"},
                  {"x-multi", "1"},        {"X-Multi", "2"},     {"proxy-authorization", "s"}};
  auto x = Send(call);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  EXPECT_NE(x.headers.find("Set-Cookie:a=1\n"), std::string::npos) << x.headers;
  // The upstream set two Set-Cookie values; the client's headers hold the first and not the
  // second.
  EXPECT_EQ(x.headers.find("b=2"), std::string::npos);
  auto seen = up_.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].headers;
  // Host is replaced by the -uphost value, and appears exactly once.
  EXPECT_EQ(h.find("Host")->second, "up.example");
  EXPECT_EQ(h.count("Host"), 1u);
  // The list also names headers the call never set (Accept, Expect, User-Agent, Content-Type), so
  // the request the relay builds adds none of them either.
  for (const char* gone : {"Connection", "Keep-Alive", "Te", "TE", "Upgrade", "Transfer-Encoding",
                           "Accept-Encoding", "Accept", "Expect", "User-Agent",
                           "Proxy-Authorization", "Content-Type"})
    EXPECT_EQ(h.count(gone), 0u) << gone;
  // httplib looks header names up without regard to case, so x-multi and X-Multi both arrive as
  // two values under one name.
  auto range = h.equal_range("X-Multi");
  std::vector<std::string> vals;
  for (auto it = range.first; it != range.second; ++it) vals.push_back(it->second);
  EXPECT_EQ(vals.size(), 2u);
}

TEST_P(Relay, BodyEncodingsAndDeltaMissThenHit) {
  up_.On("/chat", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content("len=" + std::to_string(r.body.size()), "text/plain");
  });
  Start();
  std::string turn1(4000, 'a');
  // Every seventh byte varies, so the 4000-byte body is not a single repeated byte.
  for (size_t i = 0; i < turn1.size(); i += 7) turn1[i] = char('a' + i % 26);
  std::string turn2 = turn1 + " and then some new text";

  client::Call z;
  z.method = "POST";
  z.path = "/chat";
  z.body = bytes(turn1);
  z.encoding = 2;
  z.resultHash = true;
  z.idemKey = client::RandomKey();
  auto x = Send(z);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.error;
  EXPECT_EQ(str(x.body), "len=4000");

  // A delta against a base the relay does not hold: resend, no upstream call.
  client::Call d = z;
  // Encoding 3 sends a delta, and the base it names is one the relay has never seen.
  d.encoding = 3;
  d.body = bytes(turn2);
  d.base = bytes("some other base");
  d.idemKey = client::RandomKey();
  x = Send(d);
  EXPECT_EQ(x.outcome, client::Exchange::kResend);
  // The count is still 1: the miss was answered without an upstream call.
  EXPECT_EQ(up_.Count("/chat"), 1u);

  // Against the first body, which became a base after its clean exchange.
  d.base = bytes(turn1);
  d.idemKey = client::RandomKey();
  // The base is stored only after the first exchange's end frame, so the delta is retried up to
  // 100 times, 10 ms apart, each with a fresh key so every try is a new request.
  for (int i = 0; i < 100 && x.outcome != client::Exchange::kEnd; i++) {
    x = Send(d);  // the base is stored just after the first FrameEnd
    if (x.outcome == client::Exchange::kResend) std::this_thread::sleep_for(10ms);
    d.idemKey = client::RandomKey();
  }
  ASSERT_EQ(x.outcome, client::Exchange::kEnd);
  EXPECT_EQ(str(x.body), "len=" + std::to_string(turn2.size()));
  EXPECT_EQ(up_.Seen_().back().body, turn2);

  bool sawMiss = false, sawHit = false;
  // The miss and hit records can land in either order, so each is looked for across all lines
  // until both are seen.
  WaitForRecordsWhere(srv_->RequestLog(), [&](const auto& lines) {
    for (auto& l : lines) {
      if (l["enc"] == "delta-miss" && l["status"] == 409) sawMiss = true;
      if (l["enc"] == "dcz" && l["base_hit"] == true) sawHit = true;
    }
    return sawMiss && sawHit;
  });
  EXPECT_TRUE(sawMiss);
  EXPECT_TRUE(sawHit);
}

TEST_P(Relay, RequestFailuresAnswerAsTheTablesSay) {
  Start();
  struct Case {
    const char* name;
    uint8_t enc;
    std::string body;
    const char* wantErr;  // nullptr: resend
    int status;
  } cases[] = {
      {"gzip", 1, "x", "decode: gzip decoding not enabled on server", 400},
      {"unknown", 9, "x", "decode: unknown encoding 9", 400},
      {"short dcz", 3, std::string(39, 'x'), "decode: codec: short payload", 400},
      {"bad magic", 3, std::string(40, 'x'), "decode: codec: bad dcz magic", 400},
      {"bad zstd", 2, "not zstd at all", nullptr, 400},
  };
  // n counts request-log records, since each failing request below still writes one.
  size_t n = 0;
  for (auto& c : cases) {
    meta::RequestHead h;
    h.Method = "POST";
    h.Path = "/x";
    h.Encoding = c.enc;
    h.IdemKey = client::RandomKey();
    auto x = SendRaw(meta::FrameType::kRequest, meta::EncodeRequest(h, {}, base::AsBytes(c.body)));
    // Every case ends with an error frame; a case whose wantErr is null only needs its error to
    // start with "decode: ".
    ASSERT_EQ(x.outcome, client::Exchange::kError) << c.name;
    if (c.wantErr) EXPECT_EQ(x.error, c.wantErr) << c.name;
    else EXPECT_TRUE(x.error.starts_with("decode: ")) << x.error;
    auto rec = WaitRecord(++n);
    EXPECT_EQ(rec["status"], c.status) << c.name;
    // These bodies failed to decode, so the record names no encoding.
    EXPECT_EQ(rec["enc"], "") << c.name;
  }

  // Result hash mismatch.
  meta::RequestHead h;
  h.Method = "POST";
  h.Path = "/x";
  h.IdemKey = client::RandomKey();
  // A nonzero byte in the result hash cannot match the identity body "body", so the exchange fails
  // with 422 and an err field in its record.
  h.ResultHash.b[0] = 1;
  auto x = SendRaw(meta::FrameType::kRequest, meta::EncodeRequest(h, {}, base::AsBytes("body")));
  EXPECT_EQ(x.error, "result hash mismatch (silent corruption guard)");
  auto rec = WaitRecord(++n);
  EXPECT_EQ(rec["status"], 422);
  EXPECT_EQ(rec["enc"], "identity");
  EXPECT_EQ(rec["err"], "result hash mismatch");

  // Undecodable request frame: error, no record.
  x = SendRaw(meta::FrameType::kRequest, base::AsBytes("\x03GE"));
  // Three bytes cannot hold a request head; this failure writes no record, which the count check
  // below relies on.
  EXPECT_EQ(x.error, "decode request: meta: truncated request frame");
  // Frame types other than request and resume: closed without reply.
  x = SendRaw(meta::FrameType::kEnd, {});
  // A conversation that opens with an end frame is closed with no frame at all.
  EXPECT_EQ(x.outcome, client::Exchange::kBroken);
  EXPECT_TRUE(x.frames.empty());
  EXPECT_TRUE(srv_->WaitLog("unexpected frame type 9"));
  EXPECT_EQ(up_.Seen_().size(), 0u);
  // The pause gives a late record time to appear before the record count is compared with n.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LogLines().size(), n);
}

// A conversation whose first frame stops coming is closed once no byte has
// come for -first-frame-timeout; one that keeps sending, however slowly, is
// answered.
TEST_P(Relay, FirstFrameThatStopsComingIsClosed) {
  // A short first-frame timeout keeps the test to a few seconds.
  Start({"-first-frame-timeout", "500ms"});
  client::Call call;
  call.path = "/slow-client";
  call.idemKey = client::RandomKey();
  auto payload = client::BuildRequest(call);
  ASSERT_TRUE(payload);
  base::ByteVec frame = meta::WrapFrame(meta::FrameType::kRequest, *payload);
  uint8_t prefix[4];
  base::PutU32(prefix, uint32_t(frame.size()));
  // The 4-byte length prefix is put in front of the wrapped frame by hand, so the test can send
  // any number of its bytes.
  frame.insert(frame.begin(), prefix, prefix + 4);

  auto stalled = dialer_->Open();
  ASSERT_TRUE(stalled) << stalled.error().Text();
  // Only two bytes of the length prefix are sent, then nothing more.
  ASSERT_TRUE((*stalled)->Send(std::span(frame.data(), 2)));

  // A byte every 150 ms, 1.5 s in all, then the rest.
  auto slow = dialer_->Open();
  ASSERT_TRUE(slow) << slow.error().Text();
  size_t off = 0;
  // Ten bytes, 150 ms apart: 1.5 s in all, three times the timeout, yet no gap reaches 500 ms, so
  // the conversation stays open.
  for (; off < 10; off++) {
    ASSERT_TRUE((*slow)->Send(std::span(frame.data() + off, 1)));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE((*slow)->Send(std::span(frame.data() + off, frame.size() - off)));
  auto x = client::Receive(**slow);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  EXPECT_EQ(str(x.body), "hello GET /slow-client");

  // The stalled conversation's close is logged under its transport's tag, naming the timeout.
  ASSERT_TRUE(srv_->WaitLog("[" + GetParam() + "] recv err: no byte of the first frame for 500ms"));
  // Recv fails on the stalled conversation: the server closed it without sending a frame.
  auto f = (*stalled)->Recv();  // closed, no reply
  EXPECT_FALSE(f);
}

// -max-conns-per-ip: a third connection from one address is refused while
// two are open, and admitted once one of them has closed.
TEST_P(Relay, ConnectionsPerAddressAreCapped) {
  // Two connections per address are allowed; every dial here comes from 127.0.0.1.
  Start({"-max-conns-per-ip", "2"});
  transport::DialConfig cfg = Dial(*srv_, dir_.path);
  cfg.Ready = true;  // a refusal shows in the dial, not in early data
  struct Held {
    std::unique_ptr<transport::QuicClient> q;
    std::unique_ptr<transport::Conn> t;
  };
  // Each dial holds a whole connection, a QUIC client or a ready TCP conn, so closing one frees
  // its place.
  auto dial = [&]() -> base::Result<Held> {
    Held h;
    if (GetParam() == "quic") {
      auto q = transport::DialQUIC(cfg);
      if (!q) return base::Fail(q.error());
      h.q = std::move(*q);
    } else {
      auto d = transport::TcpDialer::New(cfg);
      if (!d) return base::Fail(d.error());
      auto t = (*d)->DialReady();
      if (!t) return base::Fail(t.error());
      h.t = std::move(*t);
    }
    return h;
  };
  auto a = dial();
  ASSERT_TRUE(a) << a.error().Text();
  auto b = dial();
  ASSERT_TRUE(b) << b.error().Text();
  auto c = dial();
  EXPECT_FALSE(c) << "a third connection was admitted";
  // The QUIC client is closed before both pointers are reset, so the server sees the connection
  // end.
  if (a->q) a->q->Close();
  a->t.reset();
  a->q.reset();
  // d starts as a failure, so the message below has text if no dial ever succeeds.
  base::Result<Held> d = base::Fail("not dialled");
  // The server learns of the close only after a while, so dialling is retried for up to 30 s.
  EXPECT_TRUE(Eventually([&] { return bool(d = dial()); }, 30s)) << (d ? "" : d.error().Text());
  // Two open again: the next one is refused.
  auto e = dial();
  EXPECT_FALSE(e) << "a third connection was admitted";
}

// A zstd body that expands past the output cap (a bomb: 512 MiB + 1 of
// zeros in about 16 KiB, with no declared size) takes its decoder seconds;
// a request that comes after it on the same loop is answered meanwhile.
TEST_P(Relay, DecompressionBombDoesNotStallTheLoop) {
  up_.On("/quick", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("quick", "text/plain");
  });
  // Metrics are needed by UpWire, which tells when the bomb's frame has been read.
  withMetrics_ = true;
  // One worker puts the bomb and the quick request on the same loop.
  Start({"-workers", "1"});
  // 512 MiB + 1 zeros is one byte more than the 536870912-byte limit named in the expected error.
  std::string bomb = ZeroBomb((size_t(512) << 20) + 1);
  meta::RequestHead h;
  h.Method = "POST";
  h.Path = "/bomb";
  h.Encoding = meta::EncZstd;
  h.IdemKey = client::RandomKey();
  std::atomic<bool> bombDone{false}, quickFirst{false};
  client::Exchange bx;
  std::thread t([&] {
    // SendRaw blocks until the bomb's answer, so it runs on its own thread while the test goes on.
    bx = SendRaw(meta::FrameType::kRequest, meta::EncodeRequest(h, {}, base::AsBytes(bomb)));
    bombDone = true;
  });
  // Its frame is in and its rebuild under way; then the quick one goes
  // through.
  EXPECT_TRUE(Eventually([&] { return UpWire() >= double(bomb.size()); })) << srv_->Log();
  EXPECT_FALSE(bombDone.load()) << "the bomb was decoded before the quick request could be sent";
  client::Call call;
  call.path = "/quick";
  call.idemKey = client::RandomKey();
  auto x = Send(call);
  // Read right after the quick answer and before the join, so it shows whether the bomb was still
  // decoding.
  quickFirst = !bombDone.load();
  t.join();
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  EXPECT_EQ(str(x.body), "quick");
  EXPECT_TRUE(quickFirst) << "the quick request waited for the bomb";
  ASSERT_EQ(bx.outcome, client::Exchange::kError) << bx.brokenBy;
  EXPECT_EQ(bx.error, "decode: codec: decoded body exceeds the 536870912-byte limit");
  // The one upstream call is /quick; the bomb failed before it was sent on.
  EXPECT_EQ(up_.Seen_().size(), 1u) << "the bomb never reaches the upstream";
}

TEST_P(Relay, ReplayAndJoinDoNotCallUpstreamAgain) {
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  up_.On("/slow", [&, released](const httplib::Request&, httplib::Response& w) {
    calls++;
    // The upstream sends piece 0, then waits for the promise, so the second request arrives while
    // the entry is still live.
    w.set_chunked_content_provider("text/plain", [released](size_t, httplib::DataSink& sink) {
      sink.write("piece 0\n", 8);
      released.wait();  // held until the second request has joined
      sink.write("piece 1\n", 8);
      sink.done();
      return true;
    });
  });
  Start();
  client::Call call;
  call.path = "/slow";
  call.idemKey = client::RandomKey();
  // The log line carries the first four bytes of the key in hex, and marks a request that found
  // the existing entry.
  const std::string reuse =
      "同 key 请求复用已有条目（existing）key=" + base::Hex(std::span(call.idemKey.data(), 4));
  client::Exchange a, b;
  std::thread ta([&] { a = Send(call); });
  // The second request starts only once the upstream has been called once, so it can join the live
  // entry.
  bool called = Eventually([&] { return calls.load() == 1; });
  std::thread tb([&] { b = Send(call); });
  // The upstream is still held: the second request found the live entry.
  bool joined = called && srv_->WaitLog(reuse);
  // The upstream is released whether or not the join was seen, so both threads can end before the
  // assertions run.
  release.set_value();
  ta.join();
  tb.join();
  ASSERT_TRUE(called);
  ASSERT_TRUE(joined) << srv_->Log();
  ASSERT_EQ(a.outcome, client::Exchange::kEnd);
  ASSERT_EQ(b.outcome, client::Exchange::kEnd);
  EXPECT_EQ(str(a.body), "piece 0\npiece 1\n");
  EXPECT_EQ(a.body, b.body);
  // The third send comes after both have finished, so it replays the stored entry, and the
  // upstream call count stays at 1.
  auto c = Send(call);  // replays the finished entry
  EXPECT_EQ(c.body, a.body);
  EXPECT_EQ(calls.load(), 1);
  // The reuse line must appear a second time, after the first one's position: the replay is logged
  // the same way as the join.
  EXPECT_TRUE(Eventually([&] {
    std::string log = srv_->Log();
    return log.find(reuse, log.find(reuse) + 1) != std::string::npos;
  }));
}

// A client that leaves while its compressed body waits to be rebuilt does
// not cancel its request: the upstream is called, the answer is spooled and
// a resume gets it.
TEST_P(Relay, ClientLeavingDuringTheRebuildDoesNotCancelTheRequest) {
  up_.On("/after", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content("answer to " + r.body, "text/plain");
  });
  // One rebuild thread, held by a bomb: the request behind it waits there.
  launcher_ = {"/usr/bin/env", "UV_THREADPOOL_SIZE=1"};
  withMetrics_ = true;
  Start({"-workers", "1"});
  std::string bomb = ZeroBomb((size_t(512) << 20) + 1);
  meta::RequestHead bh;
  bh.Method = "POST";
  bh.Path = "/bomb";
  bh.Encoding = meta::EncZstd;
  bh.IdemKey = client::RandomKey();
  std::atomic<bool> bombDone{false};
  client::Exchange bx;
  std::thread t([&] {
    bx = SendRaw(meta::FrameType::kRequest, meta::EncodeRequest(bh, {}, base::AsBytes(bomb)));
    bombDone = true;
  });
  // The bomb's frame counts as read once UpWire reaches its size; the second request is only sent
  // if this happened.
  bool bombIn = Eventually([&] { return UpWire() >= double(bomb.size()); });

  std::string plain = "the question";
  std::string body(ZSTD_compressBound(plain.size()), '\0');
  // "the question" compressed at level 1, sized down to what ZSTD_compress wrote.
  body.resize(ZSTD_compress(body.data(), body.size(), plain.data(), plain.size(), 1));
  meta::RequestHead h;
  h.Method = "POST";
  h.Path = "/after";
  h.Encoding = meta::EncZstd;
  h.IdemKey = client::RandomKey();
  bool queued = false;
  // When the bomb never arrived, the second request is skipped, but the join and the assertions
  // below still run.
  if (bombIn) {
    auto c = dialer_->Open();
    EXPECT_TRUE(c) << c.error().Text();
    if (c) {
      auto req = meta::EncodeRequest(h, {}, base::AsBytes(body));
      EXPECT_TRUE(transport::WriteFrame(**c, meta::WrapFrame(meta::FrameType::kRequest, req)));
      // Once UpWire also counts this body, its frame has been read and the request waits behind
      // the bomb's rebuild.
      queued = Eventually([&] { return UpWire() >= double(bomb.size() + body.size()); });
      // Resetting the conn closes the client side while the request still waits to be rebuilt.
      c->reset();  // the client leaves
    }
  }
  // The client must have left before the bomb finished, or the request would not have been waiting
  // when it left.
  bool early = !bombDone.load();
  t.join();
  ASSERT_TRUE(bombIn) << srv_->Log();
  ASSERT_TRUE(queued) << srv_->Log();
  ASSERT_TRUE(early) << "the bomb was decoded before the client left";
  ASSERT_EQ(bx.outcome, client::Exchange::kError) << bx.brokenBy;

  // After the bomb fails, the waiting request is rebuilt and sent upstream exactly once.
  ASSERT_TRUE(Eventually([&] { return up_.Count("/after") == 1; })) << srv_->Log();
  auto recs = WaitForRecordsWhere(srv_->RequestLog(), [](const auto& rs) {
    return std::any_of(rs.begin(), rs.end(), [](auto& r) { return r["path"] == "/after"; });
  });
  auto rec = std::find_if(recs.begin(), recs.end(), [](auto& r) { return r["path"] == "/after"; });
  ASSERT_NE(rec, recs.end());
  EXPECT_EQ((*rec)["enc"], "zstd");
  // Resuming from offset 0 with the key replays the spooled answer without a second upstream call.
  auto x = Resume(h.IdemKey, 0);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  EXPECT_EQ(str(x.body), "answer to the question");
  EXPECT_EQ(up_.Count("/after"), 1u);
  EXPECT_EQ(srv_->Log().find("recv err"), std::string::npos) << srv_->Log();
}

TEST_P(Relay, StatusesAndEmptyBodies) {
  up_.On("/missing", [](const httplib::Request&, httplib::Response& w) {
    w.status = 404;
    w.set_content("nope", "text/plain");
  });
  up_.On("/empty", [](const httplib::Request&, httplib::Response& w) { w.status = 204; });
  Start();
  client::Call call;
  call.path = "/missing";
  call.idemKey = client::RandomKey();
  auto x = Send(call);
  EXPECT_EQ(x.outcome, client::Exchange::kEnd);
  EXPECT_EQ(x.status, 404);
  EXPECT_EQ(str(x.body), "nope");
  // The record's status is 200 although the client saw the upstream's 404.
  EXPECT_EQ(WaitRecord(1)["status"], 200);

  call.path = "/empty";
  call.idemKey = client::RandomKey();
  call.acceptZstd = true;  // empty body: decision forced after 200 ms, plain
  x = Send(call);
  EXPECT_EQ(x.outcome, client::Exchange::kEnd);
  EXPECT_EQ(x.status, 204);
  EXPECT_EQ(x.encoding, 0);
  EXPECT_TRUE(x.body.empty());
  // No data frame is sent for an empty body.
  EXPECT_EQ(x.dataFrames, 0u);
}

TEST_P(Relay, CompressedDownlinkDecodesAcrossFrames) {
  std::string big;
  // Twenty thousand short, alike lines make an answer large enough to span several data frames and
  // to compress well.
  for (int i = 0; i < 20000; i++) big += "data: line " + std::to_string(i) + "\n\n";
  up_.On("/big", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(big, "text/event-stream");
  });
  up_.On("/small", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(std::string(300, 's'), "text/plain");
  });
  Start();
  client::Call call;
  call.path = "/big";
  call.acceptZstd = true;
  call.idemKey = client::RandomKey();
  auto x = Send(call);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy;
  EXPECT_EQ(x.encoding, 2);
  EXPECT_EQ(str(x.body), big);
  EXPECT_GT(x.dataFrames, 1u);
  // The zstd downlink must come to less than a quarter of the raw size.
  EXPECT_LT(x.wireBytes, int64_t(big.size()) / 4);
  auto rec = WaitRecord(1);
  EXPECT_EQ(rec["down_raw"], big.size());
  EXPECT_EQ(rec["down_wire"], x.wireBytes);

  call.path = "/small";
  call.idemKey = client::RandomKey();
  x = Send(call);
  // The 300-byte answer stays identity although acceptZstd is still set.
  EXPECT_EQ(x.encoding, 0);
  EXPECT_EQ(str(x.body), std::string(300, 's'));
}

TEST_P(Relay, ClientLeavingMidStreamLeavesACompleteEntry) {
  // A client's departure shows when a send fails, so the upstream keeps
  // trickling until the test has seen the detach.
  std::atomic<bool> release{false};
  up_.On("/long", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::string first(100000, 'x');
      sink.write(first.data(), first.size());
      // Ten dots every 20 ms for up to 10 s, unless released sooner, so the upstream is still
      // sending when the client leaves.
      for (int i = 0; i < 500 && !release; i++) {
        sink.write("..........", 10);
        std::this_thread::sleep_for(20ms);
      }
      sink.write("tail", 4);
      sink.done();
      return true;
    });
  });
  Start();
  client::Call call;
  call.path = "/long";
  call.idemKey = client::RandomKey();
  {
    auto c = dialer_->Open();
    ASSERT_TRUE(c.has_value());
    auto payload = client::BuildRequest(call);
    ASSERT_TRUE(transport::WriteFrame(**c, meta::WrapFrame(meta::FrameType::kRequest, *payload)));
    // The head frame shows the upstream has answered before the client leaves.
    ASSERT_TRUE((*c)->Recv().has_value());  // the head frame
    (*c)->Close();
    c->reset();
    dialer_->Reset();  // a QUIC stream goes with its connection
  }
  std::string keyHex = base::Hex(std::span(call.idemKey.data(), 4));
  // The log line with the first four key bytes in hex shows the relay noticed the departure; only
  // then is the upstream released.
  EXPECT_TRUE(srv_->WaitLog("客户端断开，条目转入幂等区 key=" + keyHex));
  release = true;
  auto x = Send(call);  // joins or replays: the whole body, one upstream call
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy;
  std::string body = str(x.body);
  EXPECT_TRUE(body.starts_with(std::string(100000, 'x')));
  EXPECT_TRUE(body.ends_with("tail"));
  // The data file is named by the key's first 16 bytes in hex, under the spool's idem region; its
  // size equals the body's length.
  std::string name = base::Hex(std::span(call.idemKey.data(), 16)) + ".dat";
  fs::path dat = srv_->Spool() / "idem" / name;
  EXPECT_TRUE(fs::exists(dat));
  EXPECT_EQ(fs::file_size(dat), body.size());
  EXPECT_EQ(up_.Count("/long"), 1u);
  // The departed client's record keeps the upstream status, no byte counts.
  bool found = false;
  WaitForRecordsWhere(srv_->RequestLog(), [&](const auto& lines) {
    for (auto& l : lines)
      if (l["status"] == 200 && l["down_raw"] == 0 && l["ms_upstream"] >= 0) found = true;
    return found;
  });
  EXPECT_TRUE(found);
}

TEST_P(Relay, UpstreamStallEndsWithTheDeadline) {
  // Stalls far past the deadline, however late a loaded machine fires it;
  // the flag outlives the test body, which the stalled handler may not.
  auto release = std::make_shared<std::atomic<bool>>(false);
  up_.On("/stall", [release](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [release](size_t, httplib::DataSink& sink) {
      sink.write("early", 5);
      // The upstream waits up to 10 s, twenty times the 500 ms deadline, unless released sooner.
      for (int i = 0; i < 500 && !*release; i++) std::this_thread::sleep_for(20ms);
      sink.done();
      return true;
    });
  });
  Start({"-upstream-timeout", "500ms"});
  client::Call call;
  call.path = "/stall";
  call.idemKey = client::RandomKey();
  auto x = Send(call);
  *release = true;
  ASSERT_EQ(x.outcome, client::Exchange::kError);
  // The bytes sent before the deadline still reach the client, followed by an error frame.
  EXPECT_EQ(str(x.body), "early");
  EXPECT_TRUE(x.error.starts_with("upstream: ")) << x.error;
  EXPECT_NE(x.error.find("deadline"), std::string::npos) << x.error;
  // A failed upstream exchange is recorded as 502.
  EXPECT_EQ(WaitRecord(1)["status"], 502);
}

// The conversation's own idle timer: a compressed entry whose upstream
// pauses with bytes still in the entry's compressor gets them pushed into
// its data file by the waiting stream (nothing else flushes them: no more
// input comes), so a resume after a stop would find them.
TEST_P(Relay, IdleStreamFlushesTheEntrysCompressor) {
  std::string first;
  // About a thousand bytes of numbered lines, cut at exactly 1000, possibly mid-line.
  for (int i = 0; first.size() < 1000; i++) first += "line " + std::to_string(i) + "\n";
  first.resize(1000);
  auto release = std::make_shared<std::atomic<bool>>(false);
  up_.On("/pause", [release, first](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [release, first](size_t, httplib::DataSink& sink) {
      sink.write(first.data(), first.size());
      // Up to 30 s of pause, long enough for the idle timer to flush the compressor.
      for (int i = 0; i < 1500 && !*release; i++) std::this_thread::sleep_for(20ms);
      sink.write("end", 3);
      sink.done();
      return true;
    });
  });
  Start();
  client::Call call;
  call.path = "/pause";
  call.idemKey = client::RandomKey();
  call.acceptZstd = true;
  client::Exchange x;
  std::thread c([&] { x = Send(call); });
  // A live entry's data file is in the spool's tmp region, named by the first 32 characters of the
  // key's text form.
  fs::path data = srv_->Spool() / "tmp" / (call.idemKey.String().substr(0, 32) + ".dat");
  // What the data file decodes to so far (whole blocks only).
  auto decoded = [&] {
    std::ifstream f(data, std::ios::binary);
    std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(),
                                                                ZSTD_freeDStream);
    std::string out(64 << 10, '\0');
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // Decoding stops on an error or when no input is consumed, such as an unfinished block at the
    // file's end.
    while (ib.pos < ib.size) {
      size_t before = ib.pos;
      if (ZSTD_isError(ZSTD_decompressStream(ds.get(), &ob, &ib)) || ib.pos == before) break;
    }
    out.resize(ob.pos);
    return out;
  };
  // Passes only once the file decodes to exactly the first 1000 bytes while the upstream is still
  // paused.
  bool flushed = Eventually([&] { return decoded() == first; }, 20s);
  *release = true;
  c.join();
  EXPECT_TRUE(flushed) << "the paused upstream's bytes stayed in the entry's compressor";
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  EXPECT_EQ(x.encoding, meta::EncZstd);
  EXPECT_EQ(str(x.body), first + "end");
}

// Only half a key names its data file: a second key sharing that half with
// a live entry is refused with a clear error, and the first key's answer
// stays its own.
TEST_P(Relay, KeySharingALiveKeysFileNameIsRefused) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  up_.On("/first", [release](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [release](size_t, httplib::DataSink& sink) {
      sink.write("first ", 6);
      for (int i = 0; i < 1500 && !*release; i++) std::this_thread::sleep_for(20ms);
      sink.write("answer", 6);
      sink.done();
      return true;
    });
  });
  Start();
  client::Call first;
  first.path = "/first";
  first.idemKey = client::RandomKey();
  client::Call second = first;
  second.path = "/second";
  // Flipping the last key byte leaves the first 32 characters of its text unchanged, so both keys
  // name the same data file.
  second.idemKey.b[31] ^= 0xff;
  client::Exchange a;
  std::thread c([&] { a = Send(first); });
  fs::path data = srv_->Spool() / "tmp" / (first.idemKey.String().substr(0, 32) + ".dat");
  // Six bytes are "first ", so the entry is live with its first write in the file.
  bool live = Eventually([&] { return fs::exists(data) && fs::file_size(data) == 6; }, 20s);
  auto b = live ? Send(second) : client::Exchange{};
  *release = true;
  c.join();
  ASSERT_TRUE(live);
  ASSERT_EQ(b.outcome, client::Exchange::kError) << b.brokenBy;
  // The spool's refusal reaches the client as an error naming the shared file, and /second is
  // never called.
  EXPECT_EQ(b.error, "spool: spool: key shares data file " + first.idemKey.String().substr(0, 32) +
                         ".dat with a live entry of another key");
  EXPECT_EQ(up_.Count("/second"), 0u);
  ASSERT_EQ(a.outcome, client::Exchange::kEnd) << a.brokenBy << a.error;
  EXPECT_EQ(str(a.body), "first answer");
  // Stored now, the first key still holds its name.
  auto again = Send(second);
  // The finished first entry still holds the name, so the second key is still refused.
  EXPECT_EQ(again.outcome, client::Exchange::kError);
  auto replay = Resume(first.idemKey, 0);
  ASSERT_EQ(replay.outcome, client::Exchange::kEnd) << replay.brokenBy << replay.error;
  EXPECT_EQ(str(replay.body), "first answer");
}

TEST_P(Relay, RedirectsFollowOnlyTheFiveStatusesWithALocation) {
  up_.On("/target", [](const httplib::Request& r, httplib::Response& w) {
    w.set_header("X-From", "target");
    w.set_content("target got " + r.method + " " + r.body, "text/plain");
  });
  std::string abs = up_.URL() + "/target";
  // Another host name for the same listener: the caller's Host and
  // credentials must not follow there.
  std::string otherHost = "localhost:" + up_.URL().substr(up_.URL().rfind(':') + 1);
  std::string other = "http://" + otherHost + "/target";
  struct {
    int status;
    std::string location;
    bool followed;
  } cases[] = {
      {301, "/target", true},  {302, "/target", true},  {303, "/target", true},
      {307, "/target", true},  {308, "/target", true},  {302, "../target", true},
      {307, abs, true},        {308, other, true},      {301, "", false},
      {302, "", false},
      {303, "", false},        {307, "", false},        {308, "", false},
      {300, "/target", false}, {304, "/target", false}, {305, "/target", false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    auto& c = cases[i];
    up_.On("/r/" + std::to_string(i), [&c](const httplib::Request&, httplib::Response& w) {
      w.status = c.status;
      w.set_header("Location", c.location);
      w.set_header("X-From", "own");
      // A 304 carries no body, so only the other statuses set one.
      if (c.status != 304) w.set_content("own body " + std::to_string(c.status), "text/plain");
    });
  }
  up_.On("/loop", [](const httplib::Request&, httplib::Response& w) {
    w.status = 302;
    w.set_header("Location", "/loop");
    w.set_content("again", "text/plain");
  });
  Start();

  for (size_t i = 0; i < std::size(cases); i++) {
    auto& c = cases[i];
    std::string name = std::to_string(c.status) + " Location \"" + c.location + "\"";
    // The /target count is read before each case, so each case's check sees only its own calls.
    size_t targetCalls = up_.Count("/target");
    client::Call call;
    call.method = "POST";
    call.path = "/r/" + std::to_string(i);
    call.body = bytes("payload");
    call.headers = {{"Authorization", "secret"}};
    call.idemKey = client::RandomKey();
    auto x = Send(call);
    if (x.outcome != client::Exchange::kEnd) {
      ADD_FAILURE() << name << ": " << x.error << x.brokenBy;
      continue;
    }
    if (c.followed) {
      // 301, 302 and 303 turn the POST into a GET without body; 307 and 308 keep both.
      bool keeps = c.status == 307 || c.status == 308;
      EXPECT_EQ(x.status, 200) << name;
      EXPECT_NE(x.headers.find("X-From:target\n"), std::string::npos) << name << x.headers;
      EXPECT_EQ(str(x.body), keeps ? "target got POST payload" : "target got GET ") << name;
      ASSERT_EQ(up_.Count("/target"), targetCalls + 1) << name;
      httplib::Headers seen = up_.Seen_().back().headers;
      // Only the case whose Location names the other host loses the caller's Host and
      // Authorization; the relative and same-host absolute cases keep both.
      bool same = c.location != other;
      EXPECT_EQ(seen.find("Host")->second, same ? "up.example" : otherHost) << name;
      EXPECT_EQ(seen.count("Authorization"), same ? 1u : 0u) << name;
    } else {
      EXPECT_EQ(x.status, c.status) << name;
      EXPECT_NE(x.headers.find("X-From:own\n"), std::string::npos) << name << x.headers;
      EXPECT_NE(x.headers.find("Location:" + c.location + "\n"), std::string::npos)
          << name << x.headers;
      EXPECT_EQ(str(x.body), c.status == 304 ? "" : "own body " + std::to_string(c.status))
          << name;
      EXPECT_EQ(up_.Count("/target"), targetCalls) << name;
    }
  }

  // Ten redirects are followed; the eleventh fails the exchange.
  client::Call call;
  call.path = "/loop";
  call.idemKey = client::RandomKey();
  auto x = Send(call);
  ASSERT_EQ(x.outcome, client::Exchange::kError);
  EXPECT_NE(x.error.find("Maximum (10) redirects followed"), std::string::npos) << x.error;
  // Eleven calls: the first request and ten followed redirects; the next redirect fails the
  // exchange.
  EXPECT_EQ(up_.Count("/loop"), 11u);
}

TEST_P(Relay, CompressedDownlinkCutByTheUpstreamStaysOpen) {
  std::string sent;
  for (int i = 0; sent.size() < 64000; i++) sent += "data: event " + std::to_string(i) + "\n\n";
  up_.On("/cut", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write(sent.data(), sent.size());
      return false;  // the connection breaks before the body's end
    });
  });
  Start();
  client::Call call;
  call.path = "/cut";
  call.acceptZstd = true;
  call.idemKey = client::RandomKey();
  auto c = dialer_->Open();
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(transport::WriteFrame(
      **c, meta::WrapFrame(meta::FrameType::kRequest, *client::BuildRequest(call))));

  // Decoded by hand: the client library hides whether the zstd frame ended.
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> zd(ZSTD_createDStream(),
                                                               ZSTD_freeDStream);
  std::vector<meta::FrameType> types;
  std::string body, error;
  // Starts at 1 so an answer with no data frame would still fail the check that the frame was not
  // closed.
  size_t left = 1;  // ZSTD_decompressStream's last hint; 0 once a frame has ended
  for (int i = 0; i < 10000 && error.empty(); i++) {
    auto msg = (*c)->Recv();
    ASSERT_TRUE(msg.has_value()) << msg.error().Text();
    auto fr = meta::ReadFrame(*msg);
    ASSERT_TRUE(fr.has_value());
    types.push_back(fr->type);
    if (fr->type == meta::FrameType::kError) {
      error = fr->payload.str();
      break;
    }
    ASSERT_EQ(fr->type, meta::FrameType::kResponse);
    auto r = meta::DecodeResponse(fr->payload);
    ASSERT_TRUE(r.has_value());
    // The first response frame is the head, which names zstd; data frames follow.
    if (types.size() == 1) {
      ASSERT_EQ(r->head.Encoding, meta::EncZstd);
      continue;
    }
    ZSTD_inBuffer in{r->data.data(), r->data.size(), 0};
    char out[1 << 16];
    do {
      ZSTD_outBuffer o{out, sizeof out, 0};
      left = ZSTD_decompressStream(zd.get(), &o, &in);
      ASSERT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
      body.append(out, o.pos);
      // A chunk is done when its input is consumed and the output buffer was not filled, so no
      // decoded bytes are left waiting.
      if (in.pos == in.size && o.pos < o.size) break;
    } while (true);
  }
  EXPECT_FALSE((*c)->Recv().has_value());  // nothing after the error
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(std::count(types.begin(), types.end(), meta::FrameType::kError), 1);
  EXPECT_TRUE(error.starts_with("upstream: ")) << error;
  // A nonzero last hint means the zstd frame never ended, so the error came mid-frame.
  EXPECT_NE(left, 0u) << "the zstd frame was closed";
  EXPECT_FALSE(body.empty());
  // What decoded is a prefix of what the upstream sent.
  EXPECT_TRUE(sent.starts_with(body));
  EXPECT_EQ(WaitRecord(1)["status"], 502);
}

// An upstream that a request never reached: the next request with the key
// calls it again. One that got the request and failed replays its failure.
TEST_P(Relay, OnlyRequestsTheUpstreamSawReplayTheirFailure) {
  // Nothing listens on this port yet, so the first request fails to connect.
  int port = FreePort();
  StartWith("http://127.0.0.1:" + std::to_string(port), {"-upstream-timeout", "500ms"});
  client::Call call;
  call.path = "/once";
  call.idemKey = client::RandomKey();
  auto x = Send(call);
  ASSERT_EQ(x.outcome, client::Exchange::kError);
  EXPECT_NE(x.error.find("connect"), std::string::npos) << x.error;
  EXPECT_EQ(WaitRecord(1)["status"], 502);

  std::atomic<int> once{0}, stall{0};  // outlive the handlers, which late joins
  struct LateUpstream {
    httplib::Server srv;
    std::thread th;
    std::atomic<bool> release{false};
    // Releases the stalling handler, stops the server and joins its thread, so the handlers'
    // captures are still alive while they run.
    ~LateUpstream() {
      release = true;
      srv.stop();
      if (th.joinable()) th.join();
    }
  } late;
  late.srv.Get("/once", [&](const httplib::Request&, httplib::Response& w) {
    once++;
    w.set_content("now served", "text/plain");
  });
  late.srv.Get("/stall", [&](const httplib::Request&, httplib::Response& w) {
    stall++;  // stalls far past the deadline, however late a loaded machine fires it
    for (int i = 0; i < 500 && !late.release; i++) std::this_thread::sleep_for(20ms);
    w.set_content("too late", "text/plain");
  });
  // The late upstream binds the same port the relay was started with.
  ASSERT_TRUE(late.srv.bind_to_port("127.0.0.1", port));
  late.th = std::thread([&] { late.srv.listen_after_bind(); });
  // Waits up to 1 s for the late server to be running.
  for (int i = 0; i < 500 && !late.srv.is_running(); i++) std::this_thread::sleep_for(2ms);

  // The same key is sent again: it never reached an upstream, so the now-listening server is
  // called once.
  x = Send(call);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.error << x.brokenBy;
  EXPECT_EQ(str(x.body), "now served");
  EXPECT_EQ(once.load(), 1);

  call.path = "/stall";
  call.idemKey = client::RandomKey();
  x = Send(call);
  ASSERT_EQ(x.outcome, client::Exchange::kError);
  EXPECT_NE(x.error.find("deadline"), std::string::npos) << x.error;
  // The same key replays the deadline failure, same error text, and the stall handler's count
  // stays 1.
  auto again = Send(call);
  EXPECT_EQ(again.outcome, client::Exchange::kError);
  EXPECT_EQ(again.error, x.error);
  EXPECT_EQ(stall.load(), 1);
}

TEST_P(Relay, KeylessRequestsShareOnlyIdenticalRequests) {
  std::atomic<int> calls{0};
  up_.On("/k", [&](const httplib::Request& r, httplib::Response& w) {
    calls++;
    w.set_content("for " + r.body + " " + r.get_header_value("Authorization"), "text/plain");
  });
  Start();
  client::Call call;
  call.method = "POST";
  call.path = "/k";
  call.body = bytes("alice");
  call.headers = {{"Authorization", "a"}};
  auto a1 = Send(call);
  auto a2 = Send(call);  // identical: shares the entry
  call.body = bytes("bob");
  auto b = Send(call);
  call.body = bytes("alice");
  call.headers = {{"Authorization", "b"}};
  auto c = Send(call);
  EXPECT_EQ(str(a1.body), "for alice a");
  EXPECT_EQ(str(a2.body), "for alice a");
  EXPECT_EQ(str(b.body), "for bob a");
  EXPECT_EQ(str(c.body), "for alice b");
  // Three calls: the identical second request shared the first's entry, while a different body or
  // a different Authorization makes a new one.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(srv_->WaitLog("warn: request without IdemKey, falling back to path-only key"));
}

// The scheme of -upstream is matched in any case, as URLs define it.
TEST_P(Relay, UpstreamSchemeInCapitals) {
  std::string url = up_.URL();
  ASSERT_TRUE(url.starts_with("http://"));
  // The scheme in capitals still reaches the test upstream.
  StartWith("HTTP://" + url.substr(7));
  client::Call call;
  call.path = "/caps";
  call.idemKey = client::RandomKey();
  auto x = Send(call);
  ASSERT_EQ(x.outcome, client::Exchange::kEnd) << x.brokenBy << x.error;
  EXPECT_EQ(str(x.body), "hello GET /caps");
}

TEST_P(Relay, InjectionNeverReachesTheUpstream) {
  Start();
  struct {
    std::string method, path;
    std::pair<std::string, std::string> header;
  } cases[] = {
      {"GET", "@evil.example/", {"X", "1"}},
      {"GET", "/a b", {"X", "1"}},
      {"GET", "/a\r\nX-Injected: 1", {"X", "1"}},
      {"GET /x HTTP/1.1\r\n", "/", {"X", "1"}},
      {"GET", "/", {"X Bad", "1"}},
      {"GET", "/", {"X", "v\r\nInjected: 1"}},
  };
  // Each case has a method, path or header with a space, line break or other character that no
  // HTTP request line or header can hold.
  for (auto& c : cases) {
    client::Call call;
    call.method = c.method;
    call.path = c.path;
    call.headers = {c.header};
    call.idemKey = client::RandomKey();
    auto x = Send(call);
    EXPECT_EQ(x.outcome, client::Exchange::kError) << c.path;
    // Every case ends with an error starting "request cannot be built", and the upstream records
    // no request.
    EXPECT_TRUE(x.error.starts_with("request cannot be built")) << x.error;
  }
  EXPECT_EQ(up_.Seen_().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Relay, ::testing::Values("quic", "tcp"),
                         [](const auto& info) { return info.param; });

// Start-up behaviour of the binary itself.
TEST(Startup, FatalMessagesAndBanner) {
  TempDir dir;
  GenCert(dir.path);
  {
    // Missing -key: fatal before anything is created.
    pid_t pid = fork();
    // The child's stderr is sent to this file, so the fatal message can be read after it exits.
    fs::path err = dir.path / "err1";
    if (pid == 0) {
      int fd = open(err.c_str(), O_WRONLY | O_CREAT, 0644);
      dup2(fd, 2);
      std::string spool = (dir.path / "nospool").string();
      execl(RELAY_SERVER_BIN, RELAY_SERVER_BIN, "-cert", "x.pem", "-spool-dir", spool.c_str(),
            nullptr);
      // Reached only if exec fails, which gives status 127 instead of the expected 1.
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Without -key the binary exits with status 1.
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string log = ReadAll(err);
    // The message must end the line; the banner check and the missing spool folder show the start
    // stopped before anything was created.
    EXPECT_NE(log.find(" 必须提供 -cert 与 -key\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("启动"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "nospool"));
  }
  {
    // A bad key file: the banner, then "listen: load cert: ...", status 1.
    std::ofstream(dir.path / "bad.pem") << "not a key";
    Server s(dir.path,
             {"-key", (dir.path / "bad.pem").string(), "-cache-mb", "0", "-tmp-mb", "0"}, false);
    EXPECT_EQ(s.Wait(), 1);
    std::string log = s.Log();
    for (const char* line : {"relay-server 启动\n", "  基版本缓存  0 MB（内存，内容寻址）\n",
                             "（tmp 0MB / idem 2048MB）\n",
                             "  上游超时    10m0s（不随客户端断开取消）\n", "listen: load cert: "})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("就绪"), std::string::npos);
  }
  {
    // Bad option: usage and status 2.
    Server s(dir.path, {"-no-such-option"}, false);
    // An unknown option ends the start with status 2.
    EXPECT_EQ(s.Wait(), 2);
  }
}

}  // namespace
}  // namespace e2e
