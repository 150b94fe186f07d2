// Calls handed to the main thread: kept in place when small, run once with
// their own values, in order; a steady flow of them takes no heap block.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "platform/MainThread.h"
#include "sanitizer_support.h"

#if defined(KVTEST_THREAD_SANITIZER)
#include <sanitizer/allocator_interface.h>
#endif

// Every heap allocation of this test program is counted.
namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

#if defined(KVTEST_THREAD_SANITIZER)
// ThreadSanitizer's runtime defines the allocation functions itself (Clang
// links them into the program, where a replacement clashes with them): its
// allocator reports each block to a hook instead.
namespace {
void CountAllocation(const volatile void*, std::size_t) { ++gAllocations; }
void IgnoreFree(const volatile void*) {}
const bool gHooked = __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree) != 0;
}  // namespace
#else
// Through functions the compiler does not see into, so it does not pair
// them up itself.
namespace {
__attribute__((noinline)) void* RawAlloc(std::size_t ASize) { return std::malloc(ASize ? ASize : 1); }
__attribute__((noinline)) void RawFree(void* AP) { std::free(AP); }
}  // namespace

void* operator new(std::size_t ASize) {
  ++gAllocations;
  if (void* p = RawAlloc(ASize)) return p;
  throw std::bad_alloc();
}
void operator delete(void* AP) noexcept { RawFree(AP); }
void operator delete(void* AP, std::size_t) noexcept { RawFree(AP); }
#endif

using namespace kv;

namespace {

struct THandOff : ::testing::Test {
  void SetUp() override {
    SetMainThread();
    DrainMainThreadCalls();
  }
  void TearDown() override { DrainMainThreadCalls(); }
};

// Five captured values (40 bytes): more than std::function keeps in place.
struct TRecord {
  int64_t A, B, C, D;
};

}  // namespace

TEST_F(THandOff, SmallCallsRunInOrderWithTheirValuesAndTakeNoHeapBlock) {
  std::vector<TRecord> got;
  got.reserve(400);
  auto post = [&](int64_t i) {
    const int64_t a = i, b = 3 * i + 1, c = -i, d = i * i;
    ExecuteInMainThread(this, [&got, a, b, c, d] { got.push_back({a, b, c, d}); }, true);
  };
  // Warm-up: the queue's array takes its size.
  for (int64_t i = 0; i < 8; ++i) post(i);
  DrainMainThreadCalls();
  got.clear();
#if defined(KVTEST_THREAD_SANITIZER)
  ASSERT_TRUE(gHooked) << "no allocation is counted without the hook";
#endif
  const uint64_t before = gAllocations.load();
  for (int64_t round = 0; round < 50; ++round) {
    for (int64_t k = 0; k < 6; ++k) post(round * 6 + k);
    EXPECT_EQ(DrainMainThreadCalls(), 6u);
  }
  EXPECT_EQ(gAllocations.load() - before, 0u);
  ASSERT_EQ(got.size(), 300u);
  for (int64_t i = 0; i < 300; ++i) {
    EXPECT_EQ(got[size_t(i)].A, i);
    EXPECT_EQ(got[size_t(i)].B, 3 * i + 1);
    EXPECT_EQ(got[size_t(i)].C, -i);
    EXPECT_EQ(got[size_t(i)].D, i * i);
  }
}

// A large callable goes to the heap and is destroyed once, run or dropped;
// std::function and function pointers are taken too, empty ones are not queued.
TEST_F(THandOff, LargeEmptyAndWrappedCalls) {
  struct TLarge {
    int64_t V[10];
    int* Live;
    int* Ran;
    TLarge(int* ALive, int* ARan) : V{}, Live(ALive), Ran(ARan) { ++*Live; }
    TLarge(const TLarge& o) : V{}, Live(o.Live), Ran(o.Ran) { ++*Live; }
    ~TLarge() { --*Live; }
    void operator()() const { ++*Ran; }
  };
  int live = 0, ran = 0;
  ExecuteInMainThread(this, TLarge(&live, &ran), true);
  ExecuteInMainThread(this, TLarge(&live, &ran), true);
  EXPECT_EQ(live, 2);
  EXPECT_EQ(DrainMainThreadCalls(), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(live, 0);
  ExecuteInMainThread(this, TLarge(&live, &ran), true);
  EXPECT_EQ(CancelMainThreadCalls(this), 1u);
  EXPECT_EQ(live, 0);
  static int plain = 0;
  plain = 0;
  void (*fn)() = [] { ++plain; };
  std::function<void()> wrapped = [] { plain += 10; };
  ExecuteInMainThread(this, fn, true);
  ExecuteInMainThread(this, wrapped, true);
  ExecuteInMainThread(this, std::function<void()>(), true);
  ExecuteInMainThread(this, static_cast<void (*)()>(nullptr), true);
  EXPECT_EQ(PendingMainThreadCalls(), 2u);
  DrainMainThreadCalls();
  EXPECT_EQ(plain, 11);
}

// The newest-only mode replaces the pending call of its owner and slot and
// keeps the others, in order.
TEST_F(THandOff, NewestOnlyReplacesThePendingCallOfItsSlot) {
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) {
    ExecuteInMainThread(this, [&got, i] { got.push_back(i); }, true, hoNewestOnly, 1);
    ExecuteInMainThread(this, [&got, i] { got.push_back(100 + i); }, true, hoQueue, 2);
  }
  EXPECT_EQ(DrainMainThreadCalls(), 6u);
  EXPECT_EQ(got, (std::vector<int>{100, 101, 102, 103, 4, 104}));
}
