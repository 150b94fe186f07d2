// The operation list: order, limits, single-item pushes and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "data/SLOperationList.h"

using namespace kv;

namespace {
// Each call makes a new operation with its own reference, so the tests can compare pointers and
// reference counts.
TOWOperationRef Op() { return TOWOperationRef(new TOWNotifyOperation()); }
}  // namespace

TEST(OperationList, PushBackGoesFirstThenFifo) {
  TSLOperationList l;
  auto a = Op(), b = Op(), c = Op(), d = Op();
  EXPECT_EQ(l.Push(a), 1);
  EXPECT_EQ(l.Push(b), 2);
  EXPECT_EQ(l.PushBack(c), 3);
  EXPECT_EQ(l.PushBack(d), 4);  // several put-backs leave in reverse order
  TOWOperationRef out;
  // The put-backs leave first, newest first, and then the plain pushes leave in FIFO order.
  for (auto* want : {d.get(), c.get(), a.get(), b.get()}) {
    ASSERT_TRUE(l.Pop(out));
    EXPECT_EQ(out.get(), want);
  }
  out = Op();
  // A failed Pop or Peek clears the reference it was handed, so out must be empty afterwards.
  EXPECT_FALSE(l.Pop(out));
  EXPECT_FALSE(out);
  EXPECT_FALSE(l.Peek(out));
  EXPECT_FALSE(out);
}

TEST(OperationList, LimitsAndSingleItem) {
  struct Case { int Queued; int Limit; int Answer; bool Queues; } cases[] = {
      {2, 2, 2, false}, {1, 2, 2, true}, {0, 0, 0, false}, {0, -1, 0, false}, {3, 5, 4, true}};
  for (const Case& c : cases) {
    TSLOperationList l;
    for (int i = 0; i < c.Queued; ++i) l.Push(Op());
    auto x = Op();
    EXPECT_EQ(l.PushLimit(x, c.Limit), c.Answer);
    // A queued operation is also referenced by the list, so its count rises above 1.
    EXPECT_EQ(x->RefCount() > 1, c.Queues);
  }
  TSLOperationList l;
  std::vector<TOWOperationRef> five;
  for (int i = 0; i < 5; ++i) { five.push_back(Op()); l.Push(five.back()); }
  auto single = Op();
  // Passing true drops all queued operations and leaves only the new one, so the count returned is
  // 1.
  EXPECT_EQ(l.Push(single, true), 1);
  for (auto& o : five) EXPECT_EQ(o->RefCount(), 1);  // dropped references released
  TOWOperationRef p1, p2;
  // Peek leaves the item queued, so two peeks return the same operation.
  ASSERT_TRUE(l.Peek(p1));
  ASSERT_TRUE(l.Peek(p2));
  EXPECT_EQ(p1.get(), single.get());
  EXPECT_EQ(p2.get(), single.get());
  EXPECT_EQ(l.ItemsCount(), 1);
  l.Clear();
  EXPECT_EQ(l.ItemsCount(), 0);
  l.Clear();
  EXPECT_EQ(l.ItemsCount(), 0);
}

TEST(OperationList, EmptyOperationIsAWakeUp) {
  TSLOperationList l;
  // An empty reference is still queued as an item, and Pop returns true for it with an empty
  // result.
  l.Push(TOWOperationRef());
  TOWOperationRef out = Op();
  EXPECT_TRUE(l.Pop(out));
  EXPECT_FALSE(out);
  EXPECT_EQ(l.ItemsCount(), 0);
}

TEST(OperationList, ProducersAndConsumerLoseNothing) {
  TSLOperationList l;
  constexpr int kPerProducer = 5000;
  std::vector<std::vector<TOWOperationRef>> made(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    for (int i = 0; i < kPerProducer; ++i) made[p].push_back(Op());
    producers.emplace_back([&, p] { for (auto& o : made[p]) l.Push(o); });
  }
  std::vector<uint32_t> seen;
  std::thread consumer([&] {
    TOWOperationRef o;
    // Only the consumer thread touches seen until it is joined, and it yields whenever the list is
    // briefly empty.
    while (seen.size() < 3 * kPerProducer) {
      if (l.Pop(o)) seen.push_back(o->OperationID());
      else std::this_thread::yield();
    }
  });
  for (auto& t : producers) t.join();
  consumer.join();
  // Each producer's operations come out once each, in its own order.
  for (int p = 0; p < 3; ++p) {
    size_t k = 0;
    for (uint32_t id : seen) {
      // Matching each producer's list in order as a subsequence of seen checks that the producer's
      // own order is kept.
      if (k < made[p].size() && id == made[p][k]->OperationID()) ++k;
    }
    EXPECT_EQ(k, made[p].size());
  }
  std::vector<uint32_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(l.ItemsCount(), 0);
}
