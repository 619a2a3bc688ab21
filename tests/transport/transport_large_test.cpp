// 64 MiB frames each way over both transports: slow under sanitizers, so
// kept out of the ThreadSanitizer set.
#include <gtest/gtest.h>

#include <thread>

#include "tests/transport/test_util.h"

using namespace std::chrono_literals;
using namespace transport_test;

namespace {

void BigEcho(transport::Conn& c) {
  auto big = Pattern(64 << 20, 9);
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

}  // namespace
