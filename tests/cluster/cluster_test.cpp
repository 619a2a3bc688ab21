// The -cluster address: what is accepted and what is refused, and the Redis
// key names other tools rely on. The coordinator itself runs against a real
// redis-server in tests/e2e/cluster_test.cpp.
#include "internal/cluster/cluster.h"

#include <gtest/gtest.h>

namespace cluster {
namespace {

// A URL without a port gets 6379, and one without a path gets database 0. A bracketed IPv6 host
// comes back without its brackets, and a lone trailing slash still means database 0.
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

// Refused: the TLS scheme and any non-redis scheme, an empty host, a port of 0, 70000 or
// non-numeric text, a negative database, any user info, and an unclosed IPv6 bracket.
TEST(ParseURL, RefusesWhatItCannotServe) {
  for (const char* url : {"rediss://h:6379", "http://h:6379", "redis://", "redis://:6379",
                          "redis://h:0", "redis://h:70000", "redis://h:x", "redis://h/-1",
                          "redis://user:pw@h:6379", "redis://[::1"}) {
    EXPECT_FALSE(ParseURL(url).has_value()) << url;
  }
  // The TLS refusal names TLS in its text, so a user can see why a rediss URL fails.
  EXPECT_NE(ParseURL("rediss://h").error().Text().find("TLS"), std::string::npos);
}

// Each URL here carries a password in its user info, with or without a user name. Whatever part
// causes the rejection, the error text must not contain the password.
TEST(ParseURL, NeverQuotesAPassword) {
  for (const char* url : {"redis://:secret@h:6379", "redis://u:secret@h:6379/x",
                          "redis://u:secret@h:x", "redis://u:secret@[::1"}) {
    auto t = ParseURL(url);
    ASSERT_FALSE(t.has_value()) << url;
    EXPECT_EQ(t.error().Text().find("secret"), std::string::npos) << t.error().Text();
  }
}

// A node key uses the name as given. Claim and base keys append 64 characters of a digest that is
// not the hash's own hex. The digest differs between the two prefixes, repeats for the same hash,
// and changes when one byte of the hash changes.
TEST(Keys, AreDigestsUnderAPrefixNeverTheHashItself) {
  codec::Hash k{};
  k.b[0] = 0xab;
  const std::string hex = k.String();
  EXPECT_EQ(Coordinator::NodeKey("a"), "relay:node:a");
  const std::string claim = Coordinator::ClaimKey(k), base = Coordinator::BaseKey(k);
  ASSERT_TRUE(claim.starts_with("relay:key:"));
  ASSERT_TRUE(base.starts_with("relay:base:"));
  EXPECT_EQ(claim.size(), 10u + 64u);
  EXPECT_EQ(base.size(), 11u + 64u);
  EXPECT_EQ(claim.find(hex), std::string::npos);
  EXPECT_EQ(base.find(hex), std::string::npos);
  // One hash names a claim and a base by different digests; a name is stable.
  EXPECT_NE(claim.substr(10), base.substr(11));
  EXPECT_EQ(claim, Coordinator::ClaimKey(k));
  codec::Hash other = k;
  other.b[31] = 1;
  EXPECT_NE(Coordinator::ClaimKey(other), claim);
}

// Accepted only: numeric IPv4 or bracketed IPv6, with a port from 1 to 65535. Host names, a
// missing or bad port, unbracketed IPv6, three-part IPv4 and empty text all fail.
TEST(NodeAddr, OnlyNumericAddressesWithAPort) {
  for (const char* ok : {"127.0.0.1:28443", "10.0.0.11:1", "[::1]:7000", "[fe80::1]:65535"})
    EXPECT_TRUE(CheckNodeAddr(ok).has_value()) << ok;
  for (const char* bad : {"localhost:28443", "relay.example:443", "127.0.0.1", "127.0.0.1:0",
                          "127.0.0.1:70000", "127.0.0.1:x", "::1:7000", "[::1]", "[localhost]:1",
                          "1.2.3:80", ":80", ""})
    EXPECT_FALSE(CheckNodeAddr(bad).has_value()) << bad;
}

}  // namespace
}  // namespace cluster
