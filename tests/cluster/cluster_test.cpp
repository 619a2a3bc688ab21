// The -cluster address: what is accepted and what is refused, and the Redis
// key names other tools rely on. The coordinator itself runs against a real
// redis-server in tests/e2e/cluster_test.cpp.
#include "internal/cluster/cluster.h"

#include <gtest/gtest.h>

namespace cluster {
namespace {

TEST(ParseURL, AcceptsHostPortAndDatabase) {
  struct {
    const char* url;
    const char* host;
    int port, db;
  } ok[] = {
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, 2},
      {"redis://redis.internal", "redis.internal", 6379, 0},
      {"redis://[::1]:7000", "::1", 7000, 0},
      {"redis://h:1/", "h", 1, 0},
  };
  for (const auto& c : ok) {
    auto t = ParseURL(c.url);
    ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error().Text();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->db, c.db) << c.url;
  }
}

TEST(ParseURL, RefusesWhatItCannotServe) {
  for (const char* url : {"rediss://h:6379", "http://h:6379", "redis://", "redis://:6379",
                          "redis://h:0", "redis://h:70000", "redis://h:x", "redis://h/-1",
                          "redis://user:pw@h:6379", "redis://[::1"}) {
    EXPECT_FALSE(ParseURL(url).has_value()) << url;
  }
  EXPECT_NE(ParseURL("rediss://h").error().Text().find("TLS"), std::string::npos);
}

TEST(Keys, AreNamedByPrefixAndHex) {
  codec::Hash k{};
  k.b[0] = 0xab;
  EXPECT_EQ(Coordinator::NodeKey("a"), "relay:node:a");
  EXPECT_TRUE(Coordinator::ClaimKey(k).starts_with("relay:key:ab00"));
  EXPECT_EQ(Coordinator::ClaimKey(k).size(), 10u + 64u);
  EXPECT_TRUE(Coordinator::BaseKey(k).starts_with("relay:base:ab00"));
}

}  // namespace
}  // namespace cluster
