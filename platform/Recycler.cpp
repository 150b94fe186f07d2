/*
 * Keeps freed blocks in one stack per power-of-two size class, each behind its own mutex.
 * RecycledAlloc pops the class's last given-back block or asks the heap for a block of the full
 * class size, and RecycledFree pushes it back until the class reaches its keep limit. Sizes beyond
 * the largest class, and sanitizer builds, go straight to the aligned heap. Counters record
 * recycled, fresh and kept blocks, and RecyclerTrim empties every class.
 */
#include "platform/Recycler.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

// Under the sanitizers every block goes to the heap and back (Recycler.h).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_RECYCLER_KEEPS_NOTHING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_RECYCLER_KEEPS_NOTHING 1
#endif
#endif

namespace kv {

namespace {

constexpr std::align_val_t kAlign{32};
constexpr int kMinShift = 5;   // 32 bytes
constexpr int kMaxShift = 20;  // kRecycledMaxBytes
constexpr int kClasses = kMaxShift - kMinShift + 1;
static_assert((size_t(1) << kMinShift) == kRecycledMinBytes);
static_assert((size_t(1) << kMaxShift) == kRecycledMaxBytes);
// Bytes of free blocks a class keeps, and the bounds of their count.
constexpr size_t kKeepBytes = size_t(4) << 20;
constexpr size_t kKeepMin = 8;
constexpr size_t kKeepMax = 256;

// Finds the smallest power of two, at least 32, that holds ASize. For example, 100 gives shift 7
// (128 bytes), which is class 2. Every size up to 32 falls in class 0.
int ClassOf(size_t ASize) noexcept {
  int shift = kMinShift;
  while ((size_t(1) << shift) < ASize) ++shift;
  return shift - kMinShift;
}

struct TClass {
  std::mutex Lock;
  std::vector<void*> Free;  // capacity reserved once, at the first give-back
};

struct TPool {
  std::array<TClass, kClasses> Classes;
  std::atomic<uint64_t> Recycled{0};
  std::atomic<uint64_t> Fresh{0};
  std::atomic<uint64_t> Kept{0};
};

TPool& Pool() {
  // Lives to the end of the process: objects freed by other static
  // destructors still come back here.
  static TPool* p = new TPool();
  return *p;
}

}  // namespace

size_t RecycledClassBytes(size_t ASize) noexcept {
  if (ASize > kRecycledMaxBytes) return ASize;
  return size_t(1) << (ClassOf(ASize) + kMinShift);
}

size_t RecycledKeepLimit(size_t AClassBytes) noexcept {
  // A zero class size counts as 1, so nothing divides by zero. For example, 1 MiB gives 4, raised
  // to 8, and 32 bytes gives 131072, cut to 256.
  const size_t n = kKeepBytes / (AClassBytes ? AClassBytes : 1);
  return n < kKeepMin ? kKeepMin : (n > kKeepMax ? kKeepMax : n);
}

void* RecycledAlloc(size_t ASize) {
  if (ASize == 0) return nullptr;
  TPool& pool = Pool();
  // These blocks have exactly ASize bytes, and RecycledFree takes the same branch for the same
  // ASize to delete them with that size.
  if (ASize > kRecycledMaxBytes || !RecyclerKeepsBlocks()) {
    pool.Fresh.fetch_add(1, std::memory_order_relaxed);
    return ::operator new(ASize, kAlign);
  }
  const int c = ClassOf(ASize);
  TClass& cls = pool.Classes[size_t(c)];
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> g(cls.Lock);
    if (!cls.Free.empty()) {
      block = cls.Free.back();
      cls.Free.pop_back();
    }
  }
  if (block) {
    pool.Recycled.fetch_add(1, std::memory_order_relaxed);
    pool.Kept.fetch_sub(1, std::memory_order_relaxed);
    return block;
  }
  pool.Fresh.fetch_add(1, std::memory_order_relaxed);
  // The whole class size is allocated so that the block can later serve any request of its class.
  return ::operator new(size_t(1) << (c + kMinShift), kAlign);
}

void RecycledFree(void* ABlock, size_t ASize) noexcept {
  if (ABlock == nullptr) return;
  if (ASize > kRecycledMaxBytes || !RecyclerKeepsBlocks()) {
    ::operator delete(ABlock, ASize, kAlign);
    return;
  }
  const int c = ClassOf(ASize);
  const size_t bytes = size_t(1) << (c + kMinShift);
  TPool& pool = Pool();
  TClass& cls = pool.Classes[size_t(c)];
  {
    std::lock_guard<std::mutex> g(cls.Lock);
    // Reserves once, so push_back below never reallocates under the lock. If the reserve fails,
    // capacity stays 0 and blocks of this class go to the heap until a later reserve succeeds.
    if (cls.Free.capacity() == 0) {
      try {
        cls.Free.reserve(RecycledKeepLimit(bytes));
      } catch (...) {
      }
    }
    if (cls.Free.size() < cls.Free.capacity() && cls.Free.size() < RecycledKeepLimit(bytes)) {
      cls.Free.push_back(ABlock);
      pool.Kept.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  ::operator delete(ABlock, bytes, kAlign);
}

bool RecyclerKeepsBlocks() noexcept {
#ifdef KV_RECYCLER_KEEPS_NOTHING
  return false;
#else
  return true;
#endif
}

TRecyclerStats RecyclerStats() noexcept {
  TPool& pool = Pool();
  TRecyclerStats s;
  s.Recycled = pool.Recycled.load(std::memory_order_relaxed);
  s.Fresh = pool.Fresh.load(std::memory_order_relaxed);
  s.Kept = pool.Kept.load(std::memory_order_relaxed);
  return s;
}

void RecyclerTrim() noexcept {
  TPool& pool = Pool();
  for (int c = 0; c < kClasses; ++c) {
    TClass& cls = pool.Classes[size_t(c)];
    std::vector<void*> blocks;
    {
      std::lock_guard<std::mutex> g(cls.Lock);
      // The swap takes the blocks and the capacity out, so the deletes run outside the lock. The
      // next give-back then reserves again.
      blocks.swap(cls.Free);
    }
    pool.Kept.fetch_sub(blocks.size(), std::memory_order_relaxed);
    for (void* b : blocks) ::operator delete(b, size_t(1) << (c + kMinShift), kAlign);
  }
}

}  // namespace kv
