// The relay core's own pieces, without a listener.
#include <gtest/gtest.h>

#include "cmd/server/relay.h"

namespace {

TEST(UpstreamURL, SchemeMatchesInAnyCase) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://up.example", true},   {"https://up.example/x", true},
      {"HTTP://up.example", true},   {"HtTpS://127.0.0.1:8080/", true},
      {"ftp://up.example", false},   {"http:/up.example", false},
      {"httpx://up.example", false}, {"http", false},
      {"", false},                   {" http://up.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(relay::httpURL(c.url), c.ok) << c.url;
}

}  // namespace
