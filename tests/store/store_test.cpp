/*
 * Exercises a store that keeps bodies under their digest within a byte budget: Put returns the
 * digest, Get returns a held copy or nothing, and Stats reports sizes and counters. The tests
 * trace least-recently-used eviction, the refresh a repeated Put or a Get gives, the default
 * budget, the empty body, copy semantics and use from several threads.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/codec/dcz.h"

namespace {

// Byte i is seed + 7*i cut to 8 bits, so seed 1 gives 1, 8, 15, ...; bodies of one length with
// different seeds differ in every byte.
base::ByteVec Body(size_t n, uint8_t seed) {
  base::ByteVec b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
  return b;
}

// Goes through Get, so each check also counts a hit or a miss and, on a hit, refreshes the item's
// recency.
bool Has(store::Store& s, const codec::Hash& h) { return s.Get(h).has_value(); }

// 60 + 50 = 110 exceeds 100, so the second Put evicts a; adding c then makes 50 + 30 = 80, which
// fits.
TEST(Store, EvictsLeastRecentlyUsedToStayWithinBudget) {
  store::Store s(100);
  auto a = s.Put(Body(60, 1));
  auto b = s.Put(Body(50, 2));
  EXPECT_FALSE(Has(s, a));
  EXPECT_TRUE(Has(s, b));
  auto c = s.Put(Body(30, 3));
  EXPECT_TRUE(Has(s, b));
  EXPECT_TRUE(Has(s, c));
  auto st = s.Stats();
  EXPECT_EQ(st.curByte, 80);
  EXPECT_EQ(st.items, 2);
  EXPECT_EQ(st.evictions, 1);
  EXPECT_EQ(st.evictedBytes, 60);
}

// The 150-byte item is kept alone over the budget of 100; the next Put makes 160 and evicts it,
// leaving 10.
TEST(Store, ItemLargerThanBudgetStaysAloneUntilTheNextPut) {
  store::Store s(100);
  auto big = s.Put(Body(150, 1));
  EXPECT_EQ(s.Stats().curByte, 150);
  EXPECT_TRUE(Has(s, big));
  auto small = s.Put(Body(10, 2));
  EXPECT_FALSE(Has(s, big));
  EXPECT_TRUE(Has(s, small));
  EXPECT_EQ(s.Stats().curByte, 10);
  EXPECT_EQ(s.Stats().evictedBytes, 150);
}

// Three distinct 40-byte items make 120 > 100, so the third one evicts whichever is oldest;
// re-putting a left b as the oldest.
TEST(Store, PuttingTheSameBodyTwiceKeepsOneItemAndRefreshesIt) {
  store::Store s(100);
  auto a = s.Put(Body(40, 1));
  auto b = s.Put(Body(40, 2));
  EXPECT_EQ(s.Put(Body(40, 1)), a);  // a is now the most recent
  auto st = s.Stats();
  EXPECT_EQ(st.items, 2);
  EXPECT_EQ(st.curByte, 80);
  s.Put(Body(40, 3));  // evicts b, not a
  EXPECT_TRUE(Has(s, a));
  EXPECT_FALSE(Has(s, b));
}

TEST(Store, GetProtectsTheItemItFinds) {
  store::Store s(100);
  auto a = s.Put(Body(40, 1));
  auto b = s.Put(Body(40, 2));
  ASSERT_TRUE(s.Get(a));
  s.Put(Body(40, 3));
  EXPECT_TRUE(Has(s, a));
  EXPECT_FALSE(Has(s, b));
}

// Has is not used here, so the counts are exactly the one hit and the two misses below.
TEST(Store, CountsHitsAndMisses) {
  store::Store s(100);
  auto a = s.Put(Body(10, 1));
  EXPECT_FALSE(s.Get(codec::Sum(Body(10, 9))).has_value());
  EXPECT_FALSE(s.Get(codec::Hash{}).has_value());
  auto got = s.Get(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector(got->span().begin(), got->span().end()), Body(10, 1));
  auto st = s.Stats();
  EXPECT_EQ(st.hits, 1);
  EXPECT_EQ(st.misses, 2);
}

TEST(Store, NonPositiveBudgetMeans512MiB) {
  for (int64_t budget : {int64_t(0), int64_t(-1), INT64_MIN})
    EXPECT_EQ(store::Store::New(budget)->Stats().maxByte, int64_t(536870912)) << budget;
  // A positive budget is kept as given, even a single byte.
  EXPECT_EQ(store::Store::New(1)->Stats().maxByte, 1);
}

TEST(Store, EmptyBodyIsHeldUnderTheEmptyDigestAtNoCost) {
  store::Store s(100);
  auto h = s.Put({});
  EXPECT_EQ(h, codec::Sum({}));
  EXPECT_EQ(s.Stats().curByte, 0);
  EXPECT_EQ(s.Stats().items, 1);
  auto got = s.Get(h);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// With a budget of 10, two 8-byte bodies make 16, so the second Put evicts the first.
TEST(Store, KeysAreTheDigestAndBodiesAreCopiesThatOutliveEviction) {
  store::Store s(10);
  base::ByteVec body = Body(8, 5);
  auto h = s.Put(body);
  EXPECT_EQ(h, codec::Sum(body));
  body[0] ^= 1;  // the caller's buffer is not the stored one
  auto held = s.Get(h);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->span()[0], Body(8, 5)[0]);
  s.Put(Body(8, 6));  // evicts h
  EXPECT_FALSE(Has(s, h));
  EXPECT_EQ(std::vector(held->span().begin(), held->span().end()), Body(8, 5));
}

TEST(Store, ConcurrentPutAndGetKeepTheInvariants) {
  store::Store s(1000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&s, t] {
      for (int i = 0; i < 300; i++) {
        auto h = s.Put(Body(size_t(50 + i % 7), uint8_t(t * 31 + i % 13)));
        s.Get(h);
      }
    });
  }
  for (auto& th : ts) th.join();
  auto st = s.Stats();
  EXPECT_LE(st.curByte, st.maxByte);
  // Four threads each run 300 Gets, so hits and misses add up to 1200 whatever eviction does
  // between a Put and its Get.
  EXPECT_EQ(st.hits + st.misses, 1200);
}

}  // namespace
