/*
 * Covers the shared reference count and interface queries of refcounted objects, and the class
 * tests of notify operations. Objects reached through several interfaces must share one count,
 * weak references must not keep an object alive, and concurrent copies must free it exactly once.
 * Interface queries (As, Supports) and operation class tests (IsType, OWOperationAs) run over many
 * classes whose interfaces sit at different places, in changing order and from several threads.
 * Queries made while an object is being constructed are tested too. Each result is compared with
 * what a static conversion or a type trait gives.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/RefCount.h"
#include "platform/pins/OWOperations.h"

namespace {

// IFoo and IBar inherit IInterface virtually, so TFooBar holds a single IInterface part and one
// count serves both interfaces.
struct IFoo : public virtual kv::IInterface {
  virtual int Foo() const = 0;
};
struct IBar : public virtual kv::IInterface {
  virtual int Bar() const = 0;
};
// Counts its own live instances through the int it is given; that int must outlive the object.
struct TFooBar : public kv::TInterfacedObject, public IFoo, public IBar {
  explicit TFooBar(int* alive) : FAlive(alive) { ++*FAlive; }
  ~TFooBar() override { --*FAlive; }
  int Foo() const override { return 1; }
  int Bar() const override { return 2; }
  int* FAlive;
};

// foo and the result of As each hold a reference, so the count is 2. After foo.reset, bar alone
// keeps the object alive (alive stays 1) until it leaves scope.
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

// Assigning to the weak reference leaves the count at 1, so the object dies together with foo.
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

// Each lambda captures foo by value, which adds four references. Those copies go away when the
// threads finish, so after the joins the count is back to 1 and one reset frees the object.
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

// Interface queries on objects of many classes: more classes than a query
// keeps answers for, interfaces at other places in each, some missing.
struct IBaz : public virtual kv::IInterface {
  virtual int Baz() const = 0;
};
// The padding bases have virtual destructors and data and come before TInterfacedObject, so the
// interface parts sit at different offsets from one class to the next.
struct TPadding {
  virtual ~TPadding() = default;
  double Pad[3] = {};
};
struct TMorePadding {
  virtual ~TMorePadding() = default;
  double Pad[5] = {};
};

// Foo returns N, which links each object to the Bar (100 + N) and Baz (200 + N) values checked
// later.
template <int N>
struct TShape : public TPadding, public kv::TInterfacedObject, public IFoo {
  int Foo() const override { return N; }
};
template <int N>
struct TShapeBar : public TShape<N>, public IBar {
  int Bar() const override { return 100 + N; }
};
template <int N>
struct TShapeBaz : public TShape<N>, public IBaz {
  int Baz() const override { return 200 + N; }
};
// IBaz is listed before TShapeBar, so in this class IBaz comes ahead of the IFoo and IBar parts.
template <int N>
struct TShapeBoth : public TMorePadding, public IBaz, public TShapeBar<N> {
  int Baz() const override { return 200 + N; }
};

// Bar and Baz hold the expected query results, computed by implicit conversion from the complete
// class.
struct TCase {
  kv::TRef<IFoo> Object;
  IBar* Bar;  // where the object's IBar is, or null
  IBaz* Baz;
};

// is_convertible decides at compile time whether the class has the interface; where it does not,
// the expected pointer stays null.
template <class C>
TCase Make() {
  auto* c = new C();
  IBar* bar = nullptr;
  IBaz* baz = nullptr;
  if constexpr (std::is_convertible_v<C*, IBar*>) bar = c;
  if constexpr (std::is_convertible_v<C*, IBaz*>) baz = c;
  return {kv::TRef<IFoo>(static_cast<IFoo*>(c)), bar, baz};
}

// Fourteen objects, each of its own class (N runs from 1 to 14).
std::vector<TCase> Cases() {
  return {Make<TShape<1>>(),     Make<TShapeBar<2>>(),  Make<TShapeBaz<3>>(),  Make<TShapeBoth<4>>(),
          Make<TShape<5>>(),     Make<TShapeBar<6>>(),  Make<TShapeBaz<7>>(),  Make<TShapeBoth<8>>(),
          Make<TShape<9>>(),     Make<TShapeBar<10>>(), Make<TShapeBaz<11>>(), Make<TShapeBoth<12>>(),
          Make<TShapeBoth<13>>(), Make<TShapeBar<14>>()};
}

TEST(RefCount, InterfaceQueryFindsEachClassItsOwnPart) {
  const std::vector<TCase> cases = Cases();
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      // Rounds 0 and 2 walk forward and round 1 walks backward, so each class is queried after
      // different neighbours; in round 1, i = 0 picks case 13.
      const TCase& c = cases[round == 1 ? cases.size() - 1 - i : i];
      kv::TRef<IBar> bar = c.Object.As<IBar>();
      kv::TRef<IBaz> baz = c.Object.As<IBaz>();
      EXPECT_EQ(bar.get(), c.Bar) << "case " << i << ", round " << round;
      EXPECT_EQ(baz.get(), c.Baz) << "case " << i << ", round " << round;
      if (bar) {
        EXPECT_EQ(bar->Bar(), 100 + c.Object->Foo());
      }
      if (baz) {
        EXPECT_EQ(baz->Baz(), 200 + c.Object->Foo());
      }
      // Supports must find the same IBar part that As finds.
      EXPECT_EQ(kv::Supports<IBar>(c.Object.get()).get(), c.Bar);
    }
  }
}

// While a part of an object is built, the object is of that part's class:
// a query made then answers for it, and the finished object answers for
// its own class, in whatever order they are asked.
struct TBuilt;
struct TBuilding : public kv::TInterfacedObject, public IFoo {
  // Here the object's dynamic type is still TBuilding, which has no IBar, so the query is expected
  // to return null.
  TBuilding() { BarWhileBuilt = kv::Supports<IBar>(static_cast<IFoo*>(this)).get() != nullptr; }
  int Foo() const override { return 0; }
  bool BarWhileBuilt = true;
};
struct TBuilt : public TBuilding, public IBar {
  int Bar() const override { return 7; }
};

TEST(RefCount, InterfaceQueryWhileBuiltAnswersForThePartBuilt) {
  // Repeated so that each new object is queried again once finished, after its query made during
  // construction; the finished object must give its own IBar part.
  for (int i = 0; i < 3; ++i) {
    kv::TRef<TBuilt> built(new TBuilt());
    EXPECT_FALSE(built->BarWhileBuilt) << i;
    kv::TRef<IFoo> foo(static_cast<IFoo*>(built.get()));
    kv::TRef<IBar> bar = foo.As<IBar>();
    ASSERT_TRUE(bar) << i;
    EXPECT_EQ(bar.get(), static_cast<IBar*>(built.get()));
    EXPECT_EQ(bar->Bar(), 7);
  }
}

TEST(RefCount, InterfaceQueriesFromManyThreadsAgree) {
  const std::vector<TCase> cases = Cases();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&cases, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        // Because 7 * i mod 14 alternates between 0 and 7, thread t alternates between cases t and
        // t + 7; thread 1, for example, uses cases 1 and 8.
        const TCase& c = cases[(size_t(i) * 7 + size_t(t)) % cases.size()];
        if (c.Object.As<IBar>().get() != c.Bar || c.Object.As<IBaz>().get() != c.Baz) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An operation's class tests, asked of more classes than they keep answers
// for, in changing order: each answer is the class's own.
template <int N>
struct TOpPlain : public kv::TOWNotifyOperation {};
template <int N>
struct TOpClock : public kv::TOWClockOperation {};
template <int N>
struct TOpSupplied : public kv::TOWSuppliedOperation {};

// The expected answers come from is_base_of, not from the operation objects.
struct TOpCase {
  kv::TRef<kv::TOWNotifyOperation> Op;
  bool Clock;
  bool Supplied;
};

template <class C>
TOpCase MakeOp() {
  return {kv::TRef<kv::TOWNotifyOperation>(new C()), std::is_base_of_v<kv::TOWClockOperation, C>,
          std::is_base_of_v<kv::TOWSuppliedOperation, C>};
}

TEST(OperationClass, ClassTestsAnswerEachClassItsOwn) {
  const std::vector<TOpCase> cases = {
      MakeOp<TOpPlain<1>>(),    MakeOp<TOpClock<2>>(),    MakeOp<TOpSupplied<3>>(), MakeOp<TOpPlain<4>>(),
      MakeOp<TOpClock<5>>(),    MakeOp<TOpSupplied<6>>(), MakeOp<TOpPlain<7>>(),    MakeOp<TOpClock<8>>(),
      MakeOp<TOpSupplied<9>>(), MakeOp<TOpPlain<10>>(),   MakeOp<TOpClock<11>>(),   MakeOp<TOpSupplied<12>>(),
      MakeOp<kv::TOWClockOperation>(), MakeOp<kv::TOWSuppliedOperation>()};
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      // Rounds 0 and 2 use (i * 5) % 14, which visits every case once because 5 and 14 share no
      // factor: 0, 5, 10, 1, 6 and so on. Round 1 walks backward.
      const TOpCase& c = cases[round == 1 ? cases.size() - 1 - i : (i * 5) % cases.size()];
      EXPECT_EQ(c.Op->IsType<kv::TOWClockOperation>(), c.Clock) << "case " << i << ", round " << round;
      EXPECT_EQ(c.Op->IsType<kv::TOWSuppliedOperation>(), c.Supplied) << "case " << i << ", round " << round;
      // OWOperationAs must return a non-null value exactly for the supplied-operation classes.
      EXPECT_EQ(kv::OWOperationAs<kv::TOWSuppliedOperation>(c.Op) != nullptr, c.Supplied);
    }
  }
}

}  // namespace
