/*
 * Tests the transport layer at two levels: frame reading and writing against in-memory readers,
 * writers and a recording Conn, and live QUIC and TLS-over-TCP conversations with a LoopServer on
 * loopback, where both transports share one port number. The Live fixture starts a fresh listener
 * for each test; clients dial with the shared self-signed certificate, and the server side takes
 * each conversation with take(), often on its own thread running EchoOne so the client can send
 * and receive at once. Tests that need other server settings reset the listener and call start
 * again. Conditions that settle over time, such as Pending, QuicStreams, PendingSendBytes or
 * Alive, are polled against a deadline instead of being waited for with one fixed sleep.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/flags.h"
#include "tests/transport/test_util.h"

using namespace std::chrono_literals;
using namespace transport_test;
using transport::Conn;

namespace {

// Runs readFrame once over the whole vector; a frame is a 4-byte big-endian length followed by
// that many payload bytes.
base::Result<base::Bytes> ReadBytes(std::vector<uint8_t> v) {
  base::SpanReader r(v);
  return transport::readFrame(r);
}

// -cc as the programs declare it: a known name is taken, another is a usage error.
TEST(CongestionControl, OptionTakesKnownNamesOnly) {
  // Each case gives the value passed to -cc, whether parsing must accept it, and the setting
  // expected afterwards. The setting is global and carries over between cases, so each rejected
  // value must leave the previous one in place: "vegas" and "BBR" both come after "reno" and leave
  // it. "BBR" failing while "bbr" passes shows the names are case-sensitive.
  struct Case {
    std::string value;
    bool ok;
    std::string now;
  } cases[] = {{"cubic", true, "cubic"}, {"bbr2", true, "bbr2"}, {"reno", true, "reno"},
               {"vegas", false, "reno"}, {"BBR", false, "reno"}, {"bbr", true, "bbr"}};
  for (const auto& c : cases) {
    base::FlagSet fs("t");
    // The flag's default is the current global setting, and the setter is
    // SetQuicCongestionControl; a refused value must come back as non-empty text from TryParse.
    fs.Func("cc", transport::QuicCongestionControl(), "", transport::SetQuicCongestionControl);
    std::vector<std::string> rest;
    bool help = false;
    std::string err = fs.TryParse({"-cc", c.value}, &rest, &help);
    EXPECT_EQ(err.empty(), c.ok) << c.value << ": " << err;
    EXPECT_EQ(transport::QuicCongestionControl(), c.now) << c.value;
  }
}

TEST(ReadFrame, EmptyPayload) {
  // A zero length prefix is a complete frame with an empty payload, not an end of input.
  auto f = ReadBytes({0, 0, 0, 0});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 0u);
}

TEST(ReadFrame, TooLargeStopsAfterPrefix) {
  // The prefix 0x10000001 is 268435456 + 1 = 268435457, over the limit; the error comes right
  // after the 4 prefix bytes, so the 2 payload bytes stay unread.
  std::vector<uint8_t> v = {0x10, 0, 0, 1, 9, 9};
  base::SpanReader r(v);
  auto f = transport::readFrame(r);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "transport: frame too large: 268435457");
  EXPECT_EQ(r.Remaining(), 2u);
}

TEST(ReadFrame, EndInsidePrefixIsUnexpected) {
  // Input ending two bytes into the four-byte prefix is an unexpected EOF, a different kind from a
  // clean end.
  auto f = ReadBytes({0, 0});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "unexpected EOF");
  EXPECT_TRUE(f.error().Is(base::ErrKind::kUnexpectedEof));
}

TEST(ReadFrame, EndBeforePrefixIsEof) {
  // No bytes at all is a clean end between frames, reported as plain "EOF"; the live tests rely on
  // this text as the end of a conversation.
  auto f = ReadBytes({});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "EOF");
}

TEST(ReadFrame, EndInsidePayloadIsUnexpected) {
  // The prefix announces 5 bytes but only 2 follow.
  auto f = ReadBytes({0, 0, 0, 5, 1, 2});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "unexpected EOF");
}

TEST(ReadFrame, TenBytePayloadAndNothingMore) {
  // The prefix announces 0x0A = 10 bytes, indices 4 to 13; one byte follows, and it must still be
  // unread, so readFrame takes no more than its frame.
  std::vector<uint8_t> v = {0, 0, 0, 0x0A, 0x4B, 0x53, 0x32, 0x36, 1, 9, 0, 0, 0, 0, 0xEE};
  base::SpanReader r(v);
  auto f = transport::readFrame(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::vector<uint8_t>(f->span().begin(), f->span().end()),
            std::vector<uint8_t>(v.begin() + 4, v.begin() + 14));
  EXPECT_EQ(r.Remaining(), 1u);
}

// A bare length prefix must not cost the announced size in memory; a
// frame that does arrive whole still comes back exactly, across growth steps.
TEST(ReadFrame, BufferGrowsWithTheBytesThatArrive) {
  // Wraps a SpanReader and keeps the largest buffer readFrame asks to fill, showing how much it
  // reserves at once.
  struct Recording : base::Reader {
    base::SpanReader inner;
    size_t largest = 0;
    explicit Recording(std::span<const uint8_t> s) : inner(s) {}
    base::IoResult Read(std::span<uint8_t> p) override {
      largest = std::max(largest, p.size());
      return inner.Read(p);
    }
  };
  // 0x10000000 is 268435456 bytes, yet only 3 payload bytes follow.
  std::vector<uint8_t> bare = {0x10, 0, 0, 0, 1, 2, 3};  // announces 256 MiB
  Recording r(bare);
  auto f = transport::readFrame(r);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "unexpected EOF");
  // No single read may ask for more than 1 MiB, so a false prefix cannot force the announced 256
  // MiB allocation.
  EXPECT_LE(r.largest, size_t(1) << 20);

  // The payload is 3 MiB + 5 bytes, several times the 1 MiB step, ending partway into one; i * 7
  // cut to a byte differs by position, so a chunk placed wrong fails the comparison.
  std::vector<uint8_t> whole(4 + (3 << 20) + 5);
  base::PutU32(whole.data(), uint32_t(whole.size() - 4));
  for (size_t i = 4; i < whole.size(); i++) whole[i] = uint8_t(i * 7);
  base::SpanReader wr(whole);
  auto g = transport::readFrame(wr);
  ASSERT_TRUE(g);
  EXPECT_TRUE(std::equal(g->span().begin(), g->span().end(), whole.begin() + 4, whole.end()));
}

// Accepts nothing and reports no error, counting each call.
struct NullSink : base::Writer {
  int calls = 0;
  base::IoResult Write(std::span<const uint8_t>) override {
    calls++;
    return {0, {}};
  }
};

TEST(WriteAll, SinkTakingNothingIsShortWrite) {
  NullSink s;
  uint8_t b[3] = {1, 2, 3};
  auto st = transport::writeAll(s, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "short write");
  // A single call: writeAll treats zero progress as a short write instead of retrying without end.
  EXPECT_EQ(s.calls, 1);
}

// Takes at most 2 bytes per call, so 5 bytes need three calls taking 2, 2 and 1.
struct PartialSink : base::Writer {
  std::vector<uint8_t> got;
  base::IoResult Write(std::span<const uint8_t> p) override {
    size_t n = std::min<size_t>(2, p.size());
    got.insert(got.end(), p.begin(), p.begin() + n);
    return {n, {}};
  }
};

TEST(WriteAll, AdvancesOverPartialWrites) {
  PartialSink s;
  uint8_t b[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(transport::writeAll(s, b));
  EXPECT_EQ(s.got, std::vector<uint8_t>(b, b + 5));
}

// A Conn whose send stores every buffer it is handed and whose recv always fails, so tests can see
// exactly what the public methods pass to send.
class RecordingConn : public Conn {
 public:
  RecordingConn() : Conn("test") {}
  std::vector<std::vector<uint8_t>> sends;

 protected:
  base::Status send(std::span<const uint8_t> p) override {
    sends.emplace_back(p.begin(), p.end());
    return {};
  }
  base::Result<base::Bytes> recv() override { return base::Fail("no"); }
  base::Status closeFn() override { return {}; }
};

TEST(WriteFrame, OneSendWithPrefix) {
  RecordingConn c;
  uint8_t p[3] = {7, 8, 9};
  ASSERT_TRUE(transport::WriteFrame(c, p));
  ASSERT_EQ(c.sends.size(), 1u);
  // Prefix and payload go in one send, not two; the length 3 is written big-endian as 0, 0, 0, 3.
  EXPECT_EQ(c.sends[0], (std::vector<uint8_t>{0, 0, 0, 3, 7, 8, 9}));
  uint8_t a[2] = {1, 2}, b[1] = {3};
  // WriteFrameParts joins its parts into one frame whose length is the sum, 2 + 1 = 3, again in a
  // single send.
  ASSERT_TRUE(transport::WriteFrameParts(c, {a, b}));
  ASSERT_EQ(c.sends.size(), 2u);
  EXPECT_EQ(c.sends[1], (std::vector<uint8_t>{0, 0, 0, 3, 1, 2, 3}));
}

TEST(ConnWrite, SendsBytesWithoutPrefix) {
  RecordingConn c;
  uint8_t p[5] = {1, 2, 3, 4, 5};
  // Write passes raw bytes with no length prefix and reports all 5 as written.
  auto r = c.Write(p);
  EXPECT_EQ(r.n, 5u);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(c.sends.size(), 1u);
  EXPECT_EQ(c.sends[0], std::vector<uint8_t>(p, p + 5));
}

TEST(Listen, BadCertificate) {
  auto s = LoopbackServer();
  // A missing certificate file fails with text that begins "load cert: "; rfind from position 0
  // returning 0 is a prefix test.
  s.CertFile = Certs().dir + "/missing.pem";
  auto l = LoopServer::Listen(s);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text().rfind("load cert: ", 0), 0u) << l.error().Text();
  s = LoopbackServer();
  s.KeyFile = s.CertFile;  // a certificate is no key
  l = LoopServer::Listen(s);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text().rfind("load cert: ", 0), 0u) << l.error().Text();
}

TEST(Listen, StreamsNeedLoopsAndACallback) {
  // Server::Listen called directly refuses to start without loops and also with loops but no
  // callback, so both must be set together.
  loop::Group g(1);
  auto s = LoopbackServer();
  auto l = s.Listen();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "quic listen: no loops for the streams");
  s = LoopbackServer();
  s.Loops = &g;
  l = s.Listen();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "quic listen: loops without a callback for the streams");
}

TEST(Listen, TcpPortTakenLeavesNoQuicListener) {
  // Holds a loopback TCP port picked by the system; getsockname reads back which one.
  int t = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(t, 1), 0);
  socklen_t al = sizeof a;
  getsockname(t, reinterpret_cast<sockaddr*>(&a), &al);
  uint16_t port = ntohs(a.sin_port);
  auto s = LoopbackServer();
  s.Addr = "127.0.0.1:" + std::to_string(port);
  auto l = LoopServer::Listen(s);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text().rfind("tcp listen: ", 0), 0u) << l.error().Text();
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  // This bind succeeds only if the failed Listen holds no UDP socket on the port, so a TCP failure
  // must not leave a QUIC listener behind.
  EXPECT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "UDP port still held";
  close(u);
  close(t);
}

TEST(Listen, UdpPortTakenFailsQuicListen) {
  // The reverse case: the UDP port is held, so the QUIC side fails first with "quic listen: ".
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(u, reinterpret_cast<sockaddr*>(&a), &al);
  auto s = LoopbackServer();
  s.Addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto l = LoopServer::Listen(s);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text().rfind("quic listen: ", 0), 0u) << l.error().Text();
  close(u);
}

// Each test gets a listener on its own system-picked port; a test can reset lis and call start
// again to restart with other settings.
class Live : public ::testing::Test {
 protected:
  void SetUp() override { start(LoopbackServer()); }
  void start(transport::Server s) {
    auto l = LoopServer::Listen(s);
    ASSERT_TRUE(l) << l.error().Text();
    lis = std::move(*l);
  }
  // Waits up to 10s; on a timeout it records a failure and returns an empty Accept with a null
  // conn, so callers check a.conn.
  Accept take() {
    auto a = lis->NextFor(10s);
    EXPECT_TRUE(a) << "no conversation within 10s";
    return a ? std::move(*a) : Accept{};
  }
  std::unique_ptr<LoopServer> lis;
};

TEST_F(Live, QuicAndTcpShareOnePort) {
  auto qc = transport::DialQUIC(Dial(lis->Port()));
  ASSERT_TRUE(qc) << qc.error().Text();
  auto qs = (*qc)->OpenStream();
  ASSERT_TRUE(qs);
  ASSERT_TRUE(transport::WriteFrame(**qs, base::AsBytes("hello quic")));
  // The TLS handshake completes only once the server reads.
  std::thread tcp([&] {
    // Dialed from another thread because this thread is the one taking conversations below, and
    // the TLS handshake needs the server to read.
    auto tc = transport::DialTCP(Dial(lis->Port()));
    ASSERT_TRUE(tc) << tc.error().Text();
    ASSERT_TRUE(transport::WriteFrame(**tc, base::AsBytes("hello tcp")));
  });
  std::set<std::string> seen;
  for (int i = 0; i < 2; i++) {
    Accept a = take();
    ASSERT_TRUE(a.conn);
    // The kind must match the connection, and each seen entry joins kind and payload, so the set
    // proves each frame came over the transport it was sent on.
    EXPECT_EQ(a.kind, a.conn->kind());
    auto f = a.conn->Recv();
    ASSERT_TRUE(f) << f.error().Text();
    seen.insert(a.kind + ":" + f->str());
  }
  tcp.join();
  EXPECT_EQ(seen, (std::set<std::string>{"quic:hello quic", "tcp:hello tcp"}));
}

// A writer thread sends n frames while this thread reads the echoes, so neither side blocks
// filling a window the other is not draining. Frame i holds i % 300 bytes (0 to 299, empty frames
// included) seeded by i, and the reader rebuilds each one to compare. An ASSERT in the writer only
// ends that thread.
void ManySmall(Conn& c, int n) {
  std::thread w([&] {
    for (int i = 0; i < n; i++) {
      auto p = Pattern(size_t(i % 300), uint8_t(i));
      ASSERT_TRUE(transport::WriteFrame(c, p));
    }
  });
  for (int i = 0; i < n; i++) {
    auto f = c.Recv();
    ASSERT_TRUE(f) << i << ": " << f.error().Text();
    ASSERT_EQ(f->size(), size_t(i % 300));
    auto p = Pattern(size_t(i % 300), uint8_t(i));
    ASSERT_TRUE(std::equal(p.begin(), p.end(), f->data()));
  }
  w.join();
}

TEST_F(Live, QuicManySmallFramesEchoed) {
  std::thread srv([&] { EchoOne(take()); });
  auto qc = transport::DialQUIC(Dial(lis->Port()));
  ASSERT_TRUE(qc) << qc.error().Text();
  auto s = (*qc)->OpenStream();
  ASSERT_TRUE(s);
  ManySmall(**s, 2000);
  // The echo server sees the client's end, closes in turn, and the next client Recv must then
  // report plain "EOF".
  ASSERT_TRUE((*s)->Close());
  auto end = (*s)->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  srv.join();
}

TEST_F(Live, TcpManySmallFramesEchoed) {
  std::thread srv([&] { EchoOne(take()); });
  auto c = transport::DialTCP(Dial(lis->Port()));
  ASSERT_TRUE(c) << c.error().Text();
  ManySmall(**c, 2000);
  ASSERT_TRUE((*c)->Close());
  srv.join();
}

TEST_F(Live, TcpWriteToAVanishedPeerFailsWithoutSigpipe) {
  // No SIGPIPE handler here: a raised signal would end the test binary.
  std::thread srv([&] {
    Accept a = take();
    ASSERT_TRUE(a.conn);
    // The client closes without sending, so this Recv fails once the handshake is done.
    EXPECT_FALSE(a.conn->Recv());  // the handshake, then the client's close
    std::this_thread::sleep_for(50ms);
    // The first write draws the closed socket's reset, the next meets it.
    base::OptError err;
    // Up to three writes, 50ms apart; the first may still land in the socket buffer, and a later
    // one must fail. The test process survives only if none of these writes raises SIGPIPE.
    for (int i = 0; i < 3 && !err; i++) {
      if (auto st = transport::WriteFrame(*a.conn, base::AsBytes("late")); !st) err = st.error();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(err) << "writes into a closed connection kept succeeding";
  });
  {
    auto c = transport::DialTCP(Dial(lis->Port()));
    ASSERT_TRUE(c) << c.error().Text();
  }
  srv.join();
}

TEST_F(Live, TcpDialerResumesWithEachTicketOnceAndFallsBackAfterRestart) {
  // One dialer is kept for every dial so that a session ticket from one connection can serve the
  // next; Resumed counts the resumed handshakes.
  auto d = transport::TcpDialer::New(Dial(lis->Port()));
  ASSERT_TRUE(d) << d.error().Text();
  transport::TcpDialer& dialer = **d;
  // One full round trip with its own server thread; the dial is closed before returning.
  auto echoOnce = [&](std::string_view text) {
    std::thread srv([&] { EchoOne(take()); });
    auto c = dialer.Dial();
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(transport::WriteFrame(**c, base::AsBytes(text)));
    auto f = (*c)->Recv();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->str(), text);
    ASSERT_TRUE((*c)->Close());
    srv.join();
  };
  echoOnce("first");
  // The first dial has no ticket and shakes hands in full; the second resumes with the ticket from
  // the first.
  EXPECT_EQ(dialer.Resumed(), 0);
  echoOnce("second");
  EXPECT_EQ(dialer.Resumed(), 1);

  // Two at once: one spends the only ticket, the other shakes hands in full.
  {
    std::thread srv([&] { EchoOne(take()); });
    std::thread srv2([&] { EchoOne(take()); });
    auto a = dialer.Dial();
    auto b = dialer.Dial();
    ASSERT_TRUE(a && b);
    for (auto* c : {&*a, &*b}) {
      ASSERT_TRUE(transport::WriteFrame(**c, base::AsBytes("x")));
      ASSERT_TRUE((*c)->Recv());
      ASSERT_TRUE((*c)->Close());
    }
    srv.join();
    srv2.join();
    // Only one of the two dials could resume, so the count rises by exactly one, from 1 to 2.
    EXPECT_EQ(dialer.Resumed(), 2);
  }

  // A restarted server cannot open the old tickets: a full handshake, no error.
  uint16_t port = lis->Port();
  // Destroying the listener frees the port so the new one can bind the same number; the dialer
  // still holds tickets from the old one.
  lis.reset();
  auto s = LoopbackServer();
  s.Addr = "127.0.0.1:" + std::to_string(port);
  start(s);
  int64_t before = dialer.Resumed();
  echoOnce("after restart");
  // The old ticket fails, the handshake runs in full and the count stays; the ticket from that
  // handshake then resumes the next dial, giving before + 1.
  EXPECT_EQ(dialer.Resumed(), before);
  echoOnce("again");
  EXPECT_EQ(dialer.Resumed(), before + 1);
}

// Nothing bounds the streams handed over: all seventeen wait, in the order
// they came, until the server takes them.
TEST_F(Live, SeventeenConversationsWithNobodyTaking) {
  auto qc = transport::DialQUIC(Dial(lis->Port()));
  ASSERT_TRUE(qc) << qc.error().Text();
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 17; i++) {
    auto s = (*qc)->OpenStream();
    ASSERT_TRUE(s);
    uint8_t b = uint8_t(i);
    ASSERT_TRUE(transport::WriteFrame(**s, std::span<const uint8_t>(&b, 1)));
    streams.push_back(std::move(*s));
  }
  // Waits for all 17 to be queued, or 10s, instead of one fixed sleep.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lis->Pending() < 17 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lis->Pending(), 17u);
  std::set<int> got;
  for (int i = 0; i < 17; i++) {
    Accept a = take();
    ASSERT_TRUE(a.conn);
    if (i == 0) {
      // Taking one leaves 16 waiting.
      EXPECT_EQ(lis->Pending(), 16u);
    }
    auto f = a.conn->Recv();
    ASSERT_TRUE(f);
    // The first payload byte is the stream's index, 0 to 16; 17 distinct values show that each
    // stream was delivered once.
    got.insert((*f)[0]);
    (void)a.conn->Close();
  }
  EXPECT_EQ(got.size(), 17u);
}

TEST_F(Live, UnidirectionalStreamIsNoConversation) {
  auto qc = transport::DialQUIC(Dial(lis->Port()));
  ASSERT_TRUE(qc) << qc.error().Text();
  auto big = Pattern(3 << 20, 1);  // beyond the stream window: credit must flow
  ASSERT_TRUE((*qc)->SendUniStream(big));
  ASSERT_TRUE((*qc)->SendUniStream(base::AsBytes("\x00\x00\x00\x01x")));
  // Neither unidirectional stream may appear as a conversation within 1.5s, even the one laid out
  // as a complete one-byte frame.
  EXPECT_FALSE(lis->NextFor(1500ms));
  auto s = (*qc)->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(transport::WriteFrame(**s, base::AsBytes("bidi")));
  Accept a = take();
  ASSERT_TRUE(a.conn);
  auto f = a.conn->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->str(), "bidi");
  // Unidirectional streams must not close the connection.
  EXPECT_TRUE((*qc)->Alive());
}

TEST_F(Live, ClosingQuicConnEndsOnlyItsStream) {
  auto qc = transport::DialQUIC(Dial(lis->Port()));
  ASSERT_TRUE(qc) << qc.error().Text();
  auto s1 = (*qc)->OpenStream();
  ASSERT_TRUE(s1);
  ASSERT_TRUE(transport::WriteFrame(**s1, base::AsBytes("one")));
  Accept a = take();
  ASSERT_TRUE(a.conn);
  ASSERT_TRUE(a.conn->Recv());
  ASSERT_TRUE(transport::WriteFrame(*a.conn, base::AsBytes("last")));
  // The server writes then closes; the client still gets "last" and only after it the clean "EOF".
  EXPECT_TRUE(a.conn->Close());
  auto f = (*s1)->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->str(), "last");
  auto end = (*s1)->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  // The connection still serves another stream.
  std::thread srv([&] { EchoOne(take()); });
  auto s2 = (*qc)->OpenStream();
  ASSERT_TRUE(s2);
  ASSERT_TRUE(transport::WriteFrame(**s2, base::AsBytes("two")));
  auto g = (*s2)->Recv();
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->str(), "two");
  (void)(*s2)->Close();
  srv.join();
  // One stream ending leaves the connection up.
  EXPECT_TRUE((*qc)->Alive());
}

TEST_F(Live, QuicCloseLeavesTheClientsSendingSideOpen) {
  auto qc = transport::DialQUIC(Dial(lis->Port()));
  ASSERT_TRUE(qc) << qc.error().Text();
  auto s = (*qc)->OpenStream();
  ASSERT_TRUE(s);
  // The request goes without the end of the client's side.
  ASSERT_TRUE(transport::WriteFrame(**s, base::AsBytes("request")));
  {
    Accept a = take();
    ASSERT_TRUE(a.conn);
    auto f = a.conn->Recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->str(), "request");
    ASSERT_TRUE(transport::WriteFrame(*a.conn, base::AsBytes("response")));
    EXPECT_TRUE(a.conn->Close());
  }  // the server's conversation is gone
  auto f = (*s)->Recv();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->str(), "response");
  auto end = (*s)->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  // A STOP_SENDING would travel with the end; let it land if it comes.
  std::this_thread::sleep_for(200ms);
  // QuicStreams counts the server's open streams; one remains, because the client has not ended
  // its side.
  EXPECT_EQ(lis->QuicStreams(), 1u) << "the stream must last until the client finishes";
  // The client's side still works, past the stream's window (1 MiB): the
  // server keeps crediting what it no longer reads.
  auto more = Pattern(3 << 20, 5);
  // 3 MiB is three times the 1 MiB window, so this succeeds only if the server keeps granting
  // credit for bytes it discards.
  auto st = transport::WriteFrame(**s, more);
  ASSERT_TRUE(st) << st.error().Text();
  st = (*s)->Close();
  ASSERT_TRUE(st) << st.error().Text();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls until every byte sent has been acknowledged, or 10s pass.
  while ((*s)->PendingSendBytes() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*s)->PendingSendBytes(), 0u) << "the client's bytes were not all acknowledged";
  // Both directions ended: the server frees the stream.
  deadline = std::chrono::steady_clock::now() + 10s;
  // The server frees the stream only after both directions have ended; polled, as the release
  // follows the last acknowledgement.
  while (lis->QuicStreams() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lis->QuicStreams(), 0u);
  EXPECT_TRUE((*qc)->Alive());
}

TEST_F(Live, ClosingTcpConnEndsConnection) {
  // The server thread reads the request and hands the Accept back through the promise; the thread
  // is joined before the main thread writes the response on it.
  std::promise<Accept> ap;
  std::thread srv([&] {
    Accept a = take();
    if (a.conn) (void)a.conn->Recv();
    ap.set_value(std::move(a));
  });
  auto c = transport::DialTCP(Dial(lis->Port()));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(transport::WriteFrame(**c, base::AsBytes("req")));
  Accept a = ap.get_future().get();
  srv.join();
  ASSERT_TRUE(a.conn);
  ASSERT_TRUE(transport::WriteFrame(*a.conn, base::AsBytes("resp")));
  EXPECT_TRUE(a.conn->Close());
  auto f = (*c)->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->str(), "resp");
  auto end = (*c)->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  // After Close, the server's own Send also fails.
  EXPECT_FALSE(a.conn->Send(base::AsBytes("x")));
}

TEST_F(Live, StalledClientKeepsServerUnderHighWater) {
  lis.reset();
  auto cfg = LoopbackServer();
  // A 256 KiB high water, against an 8 MiB body that the client does not read at first.
  cfg.StreamHighWater = 256 << 10;
  start(cfg);
  auto qc = transport::DialQUIC(Dial(lis->Port()));
  ASSERT_TRUE(qc) << qc.error().Text();
  auto s = (*qc)->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(transport::WriteFrame(**s, base::AsBytes("go")));
  Accept a = take();
  ASSERT_TRUE(a.conn);
  ASSERT_TRUE(a.conn->Recv());
  auto body = Pattern(8 << 20, 3);
  std::atomic<bool> sent{false};
  // WriteFrame runs on its own thread because it blocks while the client reads nothing.
  std::thread w([&] {
    EXPECT_TRUE(transport::WriteFrame(*a.conn, body));
    sent = true;
  });
  size_t peak = 0;
  // Samples the server's unsent bytes 100 times over about a second: the peak must stay within the
  // high water, be non-zero, and Send must not have returned.
  for (int i = 0; i < 100; i++) {
    peak = std::max(peak, a.conn->PendingSendBytes());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(sent.load()) << "Send returned although the client reads nothing";
  EXPECT_LE(peak, size_t(256 << 10));
  EXPECT_GT(peak, 0u);
  // Once the client reads, the whole 8 MiB arrives intact and the blocked writer returns.
  auto f = (*s)->Recv();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->size(), body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), f->data()));
  w.join();
  EXPECT_TRUE(sent.load());
}

TEST_F(Live, IdleQuicConnectionIsClosed) {
  lis.reset();
  auto cfg = LoopbackServer();
  // The server drops a connection after 1s without traffic.
  cfg.IdleTimeout = 1s;
  cfg.KeepAlive = 30s;  // longer than the idle time: nothing keeps it up
  start(cfg);
  // A client waiting for an answer probes the connection: this one stays
  // quiet.
  auto d = Dial(lis->Port());
  d.ProbeTimeout = 0s;
  auto qc = transport::DialQUIC(d);
  ASSERT_TRUE(qc) << qc.error().Text();
  auto s = (*qc)->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(transport::WriteFrame(**s, base::AsBytes("hi")));
  Accept a = take();
  ASSERT_TRUE(a.conn);
  ASSERT_TRUE(a.conn->Recv());
  // Polls until the client sees the connection gone, or 10s pass.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((*qc)->Alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*qc)->Alive());
  // The server side is gone too: its stream fails.
  base::Status st;
  deadline = std::chrono::steady_clock::now() + 10s;
  // Sends may still succeed for a while after the connection is gone, so they are retried until
  // one fails or 10s pass.
  while ((st = a.conn->Send(base::AsBytes("late"))) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(st);
}

TEST_F(Live, CancelClosesQuicConnections) {
  auto qc = transport::DialQUIC(Dial(lis->Port()));
  ASSERT_TRUE(qc) << qc.error().Text();
  auto s = (*qc)->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(transport::WriteFrame(**s, base::AsBytes("hi")));
  Accept a = take();
  ASSERT_TRUE(a.conn);
  // Cancel on the listener must end the open stream, bring down the client's connection within 5s
  // and make the server's own Send fail.
  lis->Cancel();
  auto f = (*s)->Recv();
  ASSERT_FALSE(f);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((*qc)->Alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE((*qc)->Alive());
  EXPECT_FALSE(a.conn->Send(base::AsBytes("x")));
}

TEST_F(Live, UnknownVersionGetsVersionNegotiation) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(lis->Port());
  // Padded to 1200 bytes, the least QUIC accepts for a client's first datagram, with a version the
  // server does not know.
  std::vector<uint8_t> pkt(1200, 0);
  // 0xC0 sets the long-header and fixed bits.
  pkt[0] = 0xC0;
  base::PutU32(&pkt[1], 0x1a2a3a4a);
  // Layout: byte 0 flags, bytes 1 to 4 version, byte 5 DCID length, 6 to 13 the zero DCID, byte 14
  // SCID length, 15 to 22 the SCID.
  pkt[5] = 8;  // DCID length
  pkt[14] = 8;  // SCID length
  ASSERT_EQ(sendto(u, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(pkt.size()));
  timeval tv{5, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t buf[1500];
  ssize_t n = recv(u, buf, sizeof buf, 0);
  ASSERT_GT(n, 7);
  // A version negotiation packet carries version 0 in the version field.
  EXPECT_EQ(base::GetU32(buf + 1), 0u) << "not a version negotiation packet";
  bool v1 = false;
  // The reply's header is 1 + 4 + 1 + 8 + 1 + 8 = 23 bytes, with the two 8-byte IDs the request
  // sent; the rest is a list of 4-byte versions, one of which must be 1.
  for (ssize_t off = 7 + 8 + 8; off + 4 <= n; off += 4) v1 |= base::GetU32(buf + off) == 1;
  EXPECT_TRUE(v1);
  close(u);
}

TEST_F(Live, WrongCertificateAuthorityFailsDial) {
  auto d = Dial(lis->Port());
  // A CA bundle that does not hold the test's self-signed certificate: both dials fail
  // verification until Insecure turns it off.
  d.CAFile = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_FALSE(transport::DialTCP(d));
  EXPECT_FALSE(transport::DialQUIC(d));
  d.Insecure = true;
  EXPECT_TRUE(transport::DialTCP(d));
  EXPECT_TRUE(transport::DialQUIC(d));
}

TEST_F(Live, ManyStreamsOnOneConnection) {
  std::vector<std::thread> srv;
  // The acceptor starts an echo thread for each of the 64 conversations; only it writes srv, which
  // is joined after the acceptor.
  std::thread acceptor([&] {
    for (int i = 0; i < 64; i++) {
      auto a = lis->NextFor(10s);
      if (!a) return;
      srv.emplace_back(EchoOne, std::move(*a));
    }
  });
  auto qc = transport::DialQUIC(Dial(lis->Port()));
  ASSERT_TRUE(qc) << qc.error().Text();
  std::vector<std::thread> cl;
  std::atomic<int> ok{0};
  // 64 threads each open a stream on the one connection and run 5 round trips of 1000 * (i + 1)
  // bytes, from 1000 to 64000.
  for (int i = 0; i < 64; i++)
    cl.emplace_back([&, i] {
      auto s = (*qc)->OpenStream();
      ASSERT_TRUE(s) << s.error().Text();
      auto p = Pattern(size_t(1000 + i * 1000), uint8_t(i));
      for (int k = 0; k < 5; k++) {
        auto st = transport::WriteFrame(**s, p);
        ASSERT_TRUE(st) << st.error().Text();
        auto f = (*s)->Recv();
        ASSERT_TRUE(f) << f.error().Text();
        ASSERT_EQ(f->size(), p.size());
        ASSERT_TRUE(std::equal(p.begin(), p.end(), f->data()));
      }
      (void)(*s)->Close();
      // Counted only when all 5 round trips passed, since a failed ASSERT returns from the thread
      // first.
      ok++;
    });
  for (auto& t : cl) t.join();
  acceptor.join();
  for (auto& t : srv) t.join();
  EXPECT_EQ(ok.load(), 64);
}

// Passes datagrams between one client and the server on loopback until
// told to drop them all, as a crashed or unplugged server would.
class UdpForwarder {
 public:
  // front_ faces the client on a system-picked loopback port; back_ is connected to the server, so
  // it needs no address per datagram.
  explicit UdpForwarder(uint16_t server) {
    front_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t al = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &al);
    port_ = ntohs(a.sin_port);
    back_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in b = loopback(server);
    connect(back_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    th_ = std::thread([this] { run(); });
  }
  // run sees stop_ within one 50ms poll, so the join is short; the sockets are closed only after
  // the thread ends.
  ~UdpForwarder() {
    stop_ = true;
    th_.join();
    close(front_);
    close(back_);
  }
  uint16_t Port() const { return port_; }
  void Drop() { drop_ = true; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  // Polls both sockets with a 50ms timeout so stop_ is checked often. The last client address seen
  // is where server replies go, and none are sent before one is seen (clen is 0). With drop_ set,
  // datagrams are still read, then discarded both ways.
  void run() {
    sockaddr_in client{};
    socklen_t clen = 0;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(front_, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          client = from;
          clen = fl;
          if (!drop_) send(back_, buf.data(), size_t(n), 0);
        }
      }
      if (p[1].revents) {
        ssize_t n = recv(back_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0 && clen && !drop_)
          sendto(front_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&client), clen);
      }
    }
  }
  int front_ = -1, back_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, drop_{false};
  std::thread th_;
};

TEST_F(Live, QuicServerFallenSilentFailsTheWaitingStream) {
  UdpForwarder fwd(lis->Port());
  auto d = Dial(fwd.Port());
  // Probes after 1s of waiting, far shorter than the idle time, so probing alone must end the
  // connection.
  d.ProbeTimeout = 1s;
  d.IdleTimeout = 60s;  // far beyond: only the probes can end it soon
  auto qc = transport::DialQUIC(d);
  ASSERT_TRUE(qc) << qc.error().Text();
  auto s1 = (*qc)->OpenStream();
  ASSERT_TRUE(s1);
  ASSERT_TRUE(transport::WriteFrame(**s1, base::AsBytes("one")));
  Accept a = take();
  ASSERT_TRUE(a.conn);
  ASSERT_TRUE(a.conn->Recv());
  ASSERT_TRUE(transport::WriteFrame(*a.conn, base::AsBytes("one back")));
  auto f = (*s1)->Recv();
  ASSERT_TRUE(f) << f.error().Text();

  // From here nothing crosses, so the server never answers the second request nor the client's
  // probes.
  fwd.Drop();
  auto s2 = (*qc)->OpenStream();
  ASSERT_TRUE(s2);
  ASSERT_TRUE(transport::WriteFrame(**s2, base::AsBytes("two")));
  auto g = (*s2)->Recv();
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().Text().find("no answer from the server"), std::string::npos)
      << g.error().Text();
  // The probe failure takes down the whole connection, not just the waiting stream.
  EXPECT_FALSE((*qc)->Alive());
  // The stream that had its answer fails too, with the connection.
  EXPECT_FALSE((*s1)->Recv());
}

TEST_F(Live, QuicProbesKeepAQuietServerWaitedOn) {
  lis.reset();
  auto cfg = LoopbackServer();
  // Idle limit 2s, while the client probes after 1.5s.
  cfg.IdleTimeout = 2s;  // without the probes the connection would end
  cfg.KeepAlive = 30s;
  start(cfg);
  auto d = Dial(lis->Port());
  d.ProbeTimeout = 1500ms;
  auto qc = transport::DialQUIC(d);
  ASSERT_TRUE(qc) << qc.error().Text();
  auto s = (*qc)->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(transport::WriteFrame(**s, base::AsBytes("slow")));
  Accept a = take();
  ASSERT_TRUE(a.conn);
  ASSERT_TRUE(a.conn->Recv());
  // The conversation stays silent well past the probe time-out; the
  // server's transport answers the probes meanwhile.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(transport::WriteFrame(*a.conn, base::AsBytes("at last")));
  auto f = (*s)->Recv();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->str(), "at last");
  EXPECT_TRUE((*qc)->Alive());
}

TEST(Dial, QuicToAClosedPortIsRefused) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(u, reinterpret_cast<sockaddr*>(&a), &al);
  // The port was free a moment ago, so nothing answers a datagram sent there.
  close(u);  // nobody listens there now
  auto qc = transport::DialQUIC(Dial(ntohs(a.sin_port)));
  ASSERT_FALSE(qc);
  // The dial must fail with "connection refused" in its text.
  EXPECT_NE(qc.error().Text().find("connection refused"), std::string::npos) << qc.error().Text();
}

// Hosts without IPv6 cannot bind ::1; the dual-stack tests use this to skip or reduce the IPv6
// clients.
bool HaveIpv6Loopback() {
  int u = socket(AF_INET6, SOCK_DGRAM, 0);
  if (u < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(u);
  return ok;
}

// Echoes n conversations, one after the other.
std::thread EchoSerially(LoopServer& l, int n) {
  // Captures the listener by reference, so it must outlive the join.
  return std::thread([&l, n] {
    for (int i = 0; i < n; i++) {
      auto a = l.NextFor(10s);
      if (!a) return;
      EchoOne(std::move(*a));
    }
  });
}

// One frame there and back over QUIC, then over TLS-TCP, to host:port.
void ExchangeOverBoth(const std::string& host, uint16_t port) {
  auto d = Dial(port);
  d.Addr = host + ":" + std::to_string(port);
  auto qc = transport::DialQUIC(d);
  ASSERT_TRUE(qc) << d.Addr << ": " << qc.error().Text();
  auto s = (*qc)->OpenStream();
  ASSERT_TRUE(s);
  std::string text = "quic via " + host;
  ASSERT_TRUE(transport::WriteFrame(**s, base::AsBytes(text)));
  auto f = (*s)->Recv();
  ASSERT_TRUE(f) << d.Addr << ": " << f.error().Text();
  EXPECT_EQ(f->str(), text);
  ASSERT_TRUE((*s)->Close());
  auto tc = transport::DialTCP(d);
  ASSERT_TRUE(tc) << d.Addr << ": " << tc.error().Text();
  text = "tcp via " + host;
  ASSERT_TRUE(transport::WriteFrame(**tc, base::AsBytes(text)));
  f = (*tc)->Recv();
  ASSERT_TRUE(f) << d.Addr << ": " << f.error().Text();
  EXPECT_EQ(f->str(), text);
  ASSERT_TRUE((*tc)->Close());
}

TEST(DualStack, EmptyHostAndDoubleColonServeIpv4AndIpv6) {
  const bool v6 = HaveIpv6Loopback();
  // An empty host, "[::]" and "::" must each accept both families; with IPv6 that is 4
  // conversations (two transports times two families), otherwise 2.
  for (std::string host : {"", "[::]", "::"}) {
    auto cfg = LoopbackServer();
    cfg.Addr = host + ":0";
    auto l = LoopServer::Listen(cfg);
    ASSERT_TRUE(l) << cfg.Addr << ": " << l.error().Text();
    std::thread echo = EchoSerially(**l, v6 ? 4 : 2);
    ExchangeOverBoth("127.0.0.1", (*l)->Port());
    if (v6) ExchangeOverBoth("[::1]", (*l)->Port());
    echo.join();
  }
  // The skip is reported only after the IPv4 clients have run.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: only the IPv4 clients ran";
}

TEST(DualStack, AnyOtherAddressBindsExactlyAsGiven) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here to tell the families apart";
  struct Case {
    std::string listen, reaches, refused;
  };
  for (const Case& c :
       {Case{"127.0.0.1", "127.0.0.1", "[::1]"}, Case{"0.0.0.0", "127.0.0.1", "[::1]"},
        Case{"[::1]", "[::1]", "127.0.0.1"}}) {
    auto cfg = LoopbackServer();
    cfg.Addr = c.listen + ":0";
    auto l = LoopServer::Listen(cfg);
    ASSERT_TRUE(l) << cfg.Addr << ": " << l.error().Text();
    std::thread echo = EchoSerially(**l, 2);
    ExchangeOverBoth(c.reaches, (*l)->Port());
    echo.join();
    auto d = Dial((*l)->Port());
    d.Addr = c.refused + ":" + std::to_string((*l)->Port());
    // The other family must be refused over both transports.
    EXPECT_FALSE(transport::DialTCP(d)) << c.listen << " took " << d.Addr;
    EXPECT_FALSE(transport::DialQUIC(d)) << c.listen << " took " << d.Addr;
  }
}

}  // namespace
