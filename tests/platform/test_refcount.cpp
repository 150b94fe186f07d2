#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/RefCount.h"

namespace {

struct IFoo : public virtual kv::IInterface {
  virtual int Foo() const = 0;
};
struct IBar : public virtual kv::IInterface {
  virtual int Bar() const = 0;
};
struct TFooBar : public kv::TInterfacedObject, public IFoo, public IBar {
  explicit TFooBar(int* alive) : FAlive(alive) { ++*FAlive; }
  ~TFooBar() override { --*FAlive; }
  int Foo() const override { return 1; }
  int Bar() const override { return 2; }
  int* FAlive;
};

TEST(RefCount, OneCountAcrossInterfaces) {
  int alive = 0;
  {
    kv::TRef<IFoo> foo = kv::MakeRef<TFooBar>(&alive);
    kv::TRef<IBar> bar = foo.As<IBar>();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->Bar(), 2);
    EXPECT_EQ(foo->RefCount(), 2);
    foo.reset();
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

TEST(RefCount, WeakRefDoesNotKeepAlive) {
  int alive = 0;
  kv::TWeakRef<IFoo> weak;
  {
    kv::TRef<IFoo> foo = kv::MakeRef<TFooBar>(&alive);
    weak = foo;
    EXPECT_EQ(foo->RefCount(), 1);
  }
  EXPECT_EQ(alive, 0);
}

TEST(RefCount, ConcurrentCopiesFreeOnce) {
  int alive = 0;
  kv::TRef<IFoo> foo = kv::MakeRef<TFooBar>(&alive);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([foo] {
      for (int i = 0; i < 20000; ++i) { kv::TRef<IFoo> copy = foo; (void)copy; }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(foo->RefCount(), 1);
  foo.reset();
  EXPECT_EQ(alive, 0);
}

}  // namespace
