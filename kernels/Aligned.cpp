/*
 * Gives out 32-byte aligned heap blocks carved from a larger malloc block, with the raw pointer
 * stored in the 8 bytes just below the aligned address. alignedFree reads that slot to find what
 * to free, so only blocks from these allocators may be passed to it.
 */
#include "kernels/Aligned.h"

#include <cstdlib>
#include <cstring>

namespace kv {

void* alignedAlloc(int64_t n) noexcept {
  if (n < 1 || n > kMaxAlignedBytes) return nullptr;
  // 31 bytes of slack for the alignment plus the 8-byte slot below the block.
  void* raw = std::malloc(static_cast<size_t>(n) + 31 + sizeof(void*));
  if (!raw) return nullptr;
  // Adding the slot size plus 31 and then clearing the low five bits always leaves at least 8
  // bytes between raw and block. Example: raw 0x1008 gives 0x102F, which masks to block 0x1020, so
  // the slot starts at 0x1018.
  auto a = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + 31;
  auto* block = reinterpret_cast<unsigned char*>(a & ~std::uintptr_t(31));
  std::memcpy(block - sizeof(void*), &raw, sizeof(void*));
  return block;
}

double* alignedAlloc64f(int64_t count) noexcept {
  // Checking the count against the byte limit divided by 8 keeps count * 8 within
  // kMaxAlignedBytes, so the product cannot overflow.
  if (count < 1 || count > kMaxAlignedBytes / 8) return nullptr;
  return static_cast<double*>(alignedAlloc(count * 8));
}

void* alignedAlloc64fc(int64_t count) noexcept {
  if (count < 1 || count > kMaxAlignedBytes / 16) return nullptr;
  return alignedAlloc(count * 16);
}

void alignedFree(void* p) noexcept {
  if (!p) return;
  void* raw;
  // memcpy reads the slot without any alignment or aliasing assumption; it must mirror the write
  // in alignedAlloc.
  std::memcpy(&raw, static_cast<unsigned char*>(p) - sizeof(void*), sizeof(void*));
  std::free(raw);
}

}  // namespace kv
