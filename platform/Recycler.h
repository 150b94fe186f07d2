// Recycled heap blocks.  The signal road makes and drops the same few kinds of
// objects and sample blocks for every block of audio (buffers, their storage,
// operations, small work objects); going to the heap for each costs time on
// the real-time threads and makes their timing depend on the allocator.  A
// block given back here is kept, by size class, and handed to the next
// request of its class, from any thread, the block given back last first.
//
// Size classes are powers of two from 32 bytes to kRecycledMaxBytes; every
// block is 32-byte aligned.  Larger requests go to the heap and back.  Each
// class keeps at most RecycledKeepLimit(class) free blocks (4 MiB of them,
// but never fewer than 8 blocks nor more than 256: the 1 MiB class keeps
// 8 MiB, the 32-byte class 8 KiB); beyond that a block given back goes to
// the heap.
//
// A block is handed out only after its last holder gave it back; the
// contents of a recycled block are unspecified.
//
// Under AddressSanitizer and under ThreadSanitizer nothing is kept: every
// block comes from the heap, of exactly the bytes asked for, and goes back to
// it at once.  AddressSanitizer then reports a use of a block after it was
// given back (heap-use-after-free) and a use beyond the bytes asked for
// (heap-buffer-overflow): its own quarantine holds a freed block back from
// the next requests, where a recycled block would be handed to the next
// object of its size and a stale write would land in that live object
// unseen.  ThreadSanitizer knows a mutex by its address, and one reborn in a
// recycled block would look like the one that lived there before (false
// lock-order reports between unrelated objects).
//
// TRecycled gives a class (and every class derived from it) allocation from
// here through class-level operator new/delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace kv {

inline constexpr size_t kRecycledMinBytes = 32;
inline constexpr size_t kRecycledMaxBytes = size_t(1) << 20;

// A block of at least ASize bytes (none for 0: null), 32-byte aligned;
// std::bad_alloc when the heap refuses.
void* RecycledAlloc(size_t ASize);
// Gives back a block of RecycledAlloc(ASize) (the same ASize); null is ignored.
void RecycledFree(void* ABlock, size_t ASize) noexcept;
// The bytes of the class a request of ASize falls in (the block it gets where
// blocks are kept); ASize itself beyond kRecycledMaxBytes.
size_t RecycledClassBytes(size_t ASize) noexcept;
// Free blocks a class keeps at most.
size_t RecycledKeepLimit(size_t AClassBytes) noexcept;
// False where nothing is kept (under AddressSanitizer and ThreadSanitizer).
bool RecyclerKeepsBlocks() noexcept;

struct TRecyclerStats {
  uint64_t Recycled = 0;  // requests served by a kept block
  uint64_t Fresh = 0;     // requests served by the heap
  uint64_t Kept = 0;      // blocks kept now, every class
};
TRecyclerStats RecyclerStats() noexcept;
// Gives every kept block back to the heap.
void RecyclerTrim() noexcept;

// Base of the classes whose objects come from the recycled blocks.
struct TRecycled {
  static void* operator new(size_t ASize) { return RecycledAlloc(ASize); }
  static void operator delete(void* ABlock, size_t ASize) noexcept { RecycledFree(ABlock, ASize); }
  static void* operator new(size_t ASize, std::align_val_t AAlign) { return ::operator new(ASize, AAlign); }
  static void operator delete(void* ABlock, size_t, std::align_val_t AAlign) noexcept {
    ::operator delete(ABlock, AAlign);
  }
  static void* operator new(size_t, void* AWhere) noexcept { return AWhere; }
  static void operator delete(void*, void*) noexcept {}
};

}  // namespace kv
