// The list that keeps its first items in place: order, spilling to the heap
// and back, filtering, moving, with counted items that must each be released
// exactly once.
#include <gtest/gtest.h>

#include <vector>

#include "platform/Containers.h"

using namespace kv;

namespace {

// A counted object that records its value.
class TItem final : public TInterfacedObject {
public:
  explicit TItem(int AValue, int& ALive) : Value(AValue), FLive(ALive) { ++FLive; }
  ~TItem() override { --FLive; }
  const int Value;

private:
  int& FLive;
};

}  // namespace

// For lists of every length around the in-place capacity (4): push, keep the
// even values, move; the values and the count of live objects follow a plain
// vector's.
TEST(SmallList, PushKeepMoveAgainstAVector) {
  for (int n = 0; n <= 11; ++n) {
    int live = 0;
    {
      TSmallList<TRef<TItem>, 4> list;
      std::vector<int> expected;
      for (int i = 0; i < n; ++i) {
        list.push_back(MakeRef<TItem>(i * 3 + 1, live));
        expected.push_back(i * 3 + 1);
      }
      ASSERT_EQ(list.size(), size_t(n));
      ASSERT_EQ(live, n);
      for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i]->Value, expected[i]) << n;
      list.keep_if([](const TRef<TItem>& r) { return r->Value % 2 == 0; });
      std::vector<int> kept;
      for (int v : expected)
        if (v % 2 == 0) kept.push_back(v);
      ASSERT_EQ(list.size(), kept.size()) << n;
      EXPECT_EQ(live, int(kept.size())) << n;  // the others released at once
      TSmallList<TRef<TItem>, 4> moved(std::move(list));
      EXPECT_TRUE(list.empty());
      std::vector<int> got;
      for (const auto& r : moved) got.push_back(r->Value);
      EXPECT_EQ(got, kept) << n;
      EXPECT_EQ(live, int(kept.size())) << n;
    }
    EXPECT_EQ(live, 0) << n;
  }
}
