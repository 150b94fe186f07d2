// Recycled heap blocks: size classes, hand-out of blocks given back, the
// keep limit, blocks moving between threads, the reports of AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/Recycler.h"

#if defined(__SANITIZE_ADDRESS__)
#define KV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_TEST_ASAN 1
#endif
#endif
#ifdef KV_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace kv;

namespace {

bool Aligned32(const void* p) { return reinterpret_cast<uintptr_t>(p) % 32 == 0; }

}  // namespace

// Classes are the powers of two from 32 bytes to 1 MiB; larger requests are
// their own size.  Every block is 32-byte aligned and usable over the size
// asked for.
TEST(Recycler, ClassesAndAlignment) {
  const size_t sizes[] = {1, 31, 32, 33, 64, 65, 1000, 4096, 4097, 8000, (size_t(1) << 20) - 1, size_t(1) << 20,
                          (size_t(1) << 20) + 1, 3u << 20};
  for (size_t n : sizes) {
    const size_t expected = n > (size_t(1) << 20) ? n : std::bit_ceil(std::max<size_t>(n, 32));
    EXPECT_EQ(RecycledClassBytes(n), expected) << n;
    auto* p = static_cast<unsigned char*>(RecycledAlloc(n));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(Aligned32(p)) << n;
    std::memset(p, 0xA5, n);
    EXPECT_EQ(p[n - 1], 0xA5);
    RecycledFree(p, n);
  }
  EXPECT_EQ(RecycledAlloc(0), nullptr);
  RecycledFree(nullptr, 16);  // ignored
}

// A class keeps 4 MiB of free blocks, but at least 8 and at most 256 of them:
// the 1 MiB class keeps 8 MiB, the 32-byte class 8 KiB.
TEST(Recycler, KeepLimitPerClass) {
  struct Case { size_t Class; size_t Keep; } cases[] = {
      {32, 256}, {16384, 256}, {32768, 128}, {65536, 64}, {262144, 16}, {524288, 8}, {size_t(1) << 20, 8}};
  for (const auto& c : cases) EXPECT_EQ(RecycledKeepLimit(c.Class), c.Keep) << c.Class;
  if (!RecyclerKeepsBlocks()) GTEST_SKIP() << "nothing is kept under ThreadSanitizer";
  // Twelve 1 MiB blocks given back: eight are kept, four go to the heap.
  RecyclerTrim();
  ASSERT_EQ(RecyclerStats().Kept, 0u);
  std::vector<void*> blocks;
  for (int i = 0; i < 12; ++i) blocks.push_back(RecycledAlloc(size_t(1) << 20));
  for (void* b : blocks) RecycledFree(b, size_t(1) << 20);
  EXPECT_EQ(RecyclerStats().Kept, 8u);
  const TRecyclerStats before = RecyclerStats();
  for (int i = 0; i < 10; ++i) blocks[size_t(i)] = RecycledAlloc(size_t(1) << 20);
  const TRecyclerStats after = RecyclerStats();
  EXPECT_EQ(after.Recycled - before.Recycled, 8u);
  EXPECT_EQ(after.Fresh - before.Fresh, 2u);
  for (int i = 0; i < 10; ++i) RecycledFree(blocks[size_t(i)], size_t(1) << 20);
  RecyclerTrim();
  EXPECT_EQ(RecyclerStats().Kept, 0u);
}

// The block given back last is the next one handed out in its class; a
// block still held is never handed out, and another class never gets it.
TEST(Recycler, BlocksGivenBackAreHandedOutAgainInTheirClassOnly) {
  if (!RecyclerKeepsBlocks()) GTEST_SKIP() << "nothing is kept under ThreadSanitizer";
  void* a = RecycledAlloc(100);
  void* held = RecycledAlloc(100);
  RecycledFree(a, 100);
  const TRecyclerStats before = RecyclerStats();
  void* b = RecycledAlloc(120);  // same class (128)
  EXPECT_EQ(b, a);
  EXPECT_EQ(RecyclerStats().Recycled - before.Recycled, 1u);
  void* c = RecycledAlloc(100);
  EXPECT_NE(c, b);
  EXPECT_NE(c, held);
  RecycledFree(b, 120);
  void* d = RecycledAlloc(300);  // class 512
  EXPECT_NE(d, b);
  for (auto [p, n] : {std::pair<void*, size_t>{c, 100}, {d, 300}, {held, 100}}) RecycledFree(p, n);
}

// Blocks made on some threads and given back on others, in every class up
// to 64 KiB: each block holds its owner's pattern until it is given back, so
// a block handed to two holders at once would show.
TEST(Recycler, BlocksMoveBetweenThreads) {
  struct TItem { unsigned char* P; size_t N; unsigned char Tag; };
  std::mutex m;
  std::condition_variable cv;
  std::deque<TItem> queue;
  std::atomic<int> bad{0};
  constexpr int kPerThread = 4000;
  auto producer = [&](int AIndex) {
    std::mt19937 rng(unsigned(AIndex) + 1);
    for (int i = 0; i < kPerThread; ++i) {
      const size_t n = size_t(1) + rng() % 65536;
      auto* p = static_cast<unsigned char*>(RecycledAlloc(n));
      const auto tag = static_cast<unsigned char>(rng());
      std::memset(p, tag, n);
      std::lock_guard<std::mutex> g(m);
      queue.push_back({p, n, tag});
      cv.notify_one();
    }
  };
  auto consumer = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      TItem it;
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return !queue.empty(); });
        it = queue.front();
        queue.pop_front();
      }
      if (it.P[0] != it.Tag || it.P[it.N / 2] != it.Tag || it.P[it.N - 1] != it.Tag) ++bad;
      RecycledFree(it.P, it.N);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back(producer, t);
  for (int t = 0; t < 2; ++t) threads.emplace_back(consumer);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Four threads pass blocks of one class around a ring, each making a block,
// handing it on and giving back the one it received, so the class's free
// blocks go to and come from every thread at once.  Each block holds its
// maker's pattern until it is given back (a block handed to two holders at
// once would show), and where blocks are kept, all but the few alive at a
// time come from the kept ones.
TEST(Recycler, OneClassPassedAroundARingOfThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  struct TItem { unsigned char* P; size_t N; unsigned char Tag; };
  struct TBox {
    std::mutex M;
    std::condition_variable C;
    std::deque<TItem> Items;
  };
  TBox boxes[kThreads];
  std::atomic<int> bad{0};
  const TRecyclerStats before = RecyclerStats();
  auto run = [&](int AIndex) {
    std::mt19937 rng(unsigned(AIndex) + 11);
    TBox& next = boxes[(AIndex + 1) % kThreads];
    TBox& mine = boxes[AIndex];
    for (int i = 0; i < kRounds; ++i) {
      const size_t n = 33 + rng() % 32;  // the 64-byte class
      auto* p = static_cast<unsigned char*>(RecycledAlloc(n));
      const auto tag = static_cast<unsigned char>(rng());
      std::memset(p, tag, n);
      {
        std::lock_guard<std::mutex> g(next.M);
        next.Items.push_back({p, n, tag});
      }
      next.C.notify_one();
      TItem it;
      {
        std::unique_lock<std::mutex> l(mine.M);
        mine.C.wait(l, [&] { return !mine.Items.empty(); });
        it = mine.Items.front();
        mine.Items.pop_front();
      }
      if (std::any_of(it.P, it.P + it.N, [&](unsigned char c) { return c != it.Tag; })) ++bad;
      RecycledFree(it.P, it.N);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  if (RecyclerKeepsBlocks()) {
    // At most two blocks per thread are alive at a time; a fresh block is
    // made only when none is kept, so only those few come from the heap.
    const TRecyclerStats after = RecyclerStats();
    EXPECT_LE(after.Fresh - before.Fresh, uint64_t(2 * kThreads));
    EXPECT_GE(after.Recycled - before.Recycled, uint64_t(kThreads * kRounds - 2 * kThreads));
  }
}

// Objects of a class based on TRecycled come from the recycled blocks; an
// over-aligned one keeps its alignment.
TEST(Recycler, ClassesBasedOnTRecycled) {
  if (!RecyclerKeepsBlocks()) GTEST_SKIP() << "nothing is kept under ThreadSanitizer";
  struct TSmall : TRecycled {
    int64_t V[5] = {1, 2, 3, 4, 5};
  };
  struct alignas(64) TWide : TRecycled {
    double V[3] = {};
  };
  auto* a = new TSmall();
  delete a;
  const TRecyclerStats before = RecyclerStats();
  auto* b = new TSmall();
  EXPECT_EQ(static_cast<void*>(b), static_cast<void*>(a));
  EXPECT_EQ(RecyclerStats().Recycled - before.Recycled, 1u);
  EXPECT_EQ(b->V[4], 5);
  delete b;
  auto* w = new TWide();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
  delete w;
}

// Under AddressSanitizer nothing is kept: a block given back is freed, and
// of a block handed out only the bytes asked for may be used.  A stale
// pointer to a recycled object, used after another object of its size was
// made, is reported as a use after free instead of landing in the new object.
TEST(Recycler, UsesAfterGiveBackAreReportedUnderAddressSanitizer) {
#ifdef KV_TEST_ASAN
  EXPECT_FALSE(RecyclerKeepsBlocks());
  auto* p = static_cast<unsigned char*>(RecycledAlloc(100));
  EXPECT_EQ(__asan_region_is_poisoned(p, 100), nullptr);
  EXPECT_TRUE(__asan_address_is_poisoned(p + 100));
  RecycledFree(p, 100);
  EXPECT_TRUE(__asan_address_is_poisoned(p));
  EXPECT_TRUE(__asan_address_is_poisoned(p + 50));

  struct TObject : TRecycled {
    int64_t V[5] = {1, 2, 3, 4, 5};
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* gone = new TObject();
        volatile int64_t* stale = &gone->V[2];
        delete gone;
        auto* live = new TObject();
        *stale = 7;
        std::fprintf(stderr, "no report: %lld\n", static_cast<long long>(live->V[2]));
        delete live;
      },
      "heap-use-after-free");
  EXPECT_DEATH(
      {
        auto* q = static_cast<volatile unsigned char*>(RecycledAlloc(100));
        q[100] = 1;
        std::fprintf(stderr, "no report\n");
        RecycledFree(const_cast<unsigned char*>(q), 100);
      },
      "heap-buffer-overflow");
#else
  GTEST_SKIP() << "not built with AddressSanitizer";
#endif
}
