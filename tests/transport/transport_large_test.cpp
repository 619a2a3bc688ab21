// 64 MiB frames each way over both transports: slow under sanitizers, so
// kept out of the ThreadSanitizer set.
#include <gtest/gtest.h>

#include <thread>

#include "tests/transport/test_util.h"

using namespace std::chrono_literals;
using namespace transport_test;

namespace {

void BigEcho(transport::Conn& c, size_t size = 64 << 20) {
  auto big = Pattern(size, 9);
  ASSERT_TRUE(transport::WriteFrame(c, big));
  auto f = c.Recv();
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->size(), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), f->data()));
}

TEST(Large, SixtyFourMiBFramesBothWaysOnBothTransports) {
  auto l = LoopServer::Listen(LoopbackServer());
  ASSERT_TRUE(l) << l.error().Text();
  auto& lis = *l;
  std::thread srv([&] {
    for (int i = 0; i < 2; i++) {
      auto a = lis->NextFor(20s);
      if (!a) return;
      EchoOne(std::move(*a));
    }
  });
  {
    auto qc = transport::DialQUIC(Dial(lis->Port()));
    ASSERT_TRUE(qc) << qc.error().Text();
    auto s = (*qc)->OpenStream();
    ASSERT_TRUE(s);
    BigEcho(**s);
    (void)(*s)->Close();
  }
  {
    auto c = transport::DialTCP(Dial(lis->Port()));
    ASSERT_TRUE(c) << c.error().Text();
    BigEcho(**c);
    (void)(*c)->Close();
  }
  srv.join();
}

// Both sockets of each connection are opened under the mode, so each way
// of batching carries the frames both up and down. With offload on, the
// receivers must actually get coalesced buffers (loopback hands GSO sends
// to a GRO socket whole); with a refused GSO send, the packets go again
// one by one.
TEST(Large, QuicFramesByteExactWithAndWithoutUdpOffload) {
  struct Case {
    const char* name;
    transport::QuicOffload mode;
  };
  const Case cases[] = {
      {"off", transport::QuicOffload::kOff},
      {"on", transport::QuicOffload::kOn},
      {"refused", transport::QuicOffload::kRefuseGso},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::SetQuicOffload(c.mode);
    auto before = transport::QuicOffloadCounts();
    {
      auto l = LoopServer::Listen(LoopbackServer());
      ASSERT_TRUE(l) << l.error().Text();
      auto& lis = *l;
      std::thread srv([&] {
        auto a = lis->NextFor(20s);
        if (a) EchoOne(std::move(*a));
      });
      auto qc = transport::DialQUIC(Dial(lis->Port()));
      ASSERT_TRUE(qc) << qc.error().Text();
      auto s = (*qc)->OpenStream();
      ASSERT_TRUE(s);
      BigEcho(**s, 24 << 20);
      (void)(*s)->Close();
      srv.join();
    }
    auto after = transport::QuicOffloadCounts();
    uint64_t gso = after.gso_sends - before.gso_sends;
    uint64_t gro = after.gro_receives - before.gro_receives;
    uint64_t fell = after.gso_fallbacks - before.gso_fallbacks;
    switch (c.mode) {
      case transport::QuicOffload::kOff:
        EXPECT_EQ(gso, 0u);
        EXPECT_EQ(gro, 0u);
        EXPECT_EQ(fell, 0u);
        break;
      case transport::QuicOffload::kOn:
        EXPECT_GT(gso, 0u);
        EXPECT_GT(gro, 0u);
        EXPECT_EQ(fell, 0u);
        break;
      case transport::QuicOffload::kRefuseGso:
        EXPECT_EQ(gso, 0u);
        EXPECT_GE(fell, 2u);  // the server's socket and the client's
        break;
    }
  }
  transport::SetQuicOffload(transport::QuicOffload::kOn);
}

}  // namespace
