// Aligned heap blocks of the kernels: 32-byte aligned, the raw address kept in
// the 8-byte slot just below the block.
#pragma once

#include <cstdint>

namespace kv {

// A 32-byte aligned block of n bytes, or null when n < 1 or the heap refuses.
void* alignedAlloc(int64_t n) noexcept;
// Same, for count doubles / count complex doubles; null for count < 1.
double* alignedAlloc64f(int64_t count) noexcept;
void* alignedAlloc64fc(int64_t count) noexcept;  // count * 16 bytes
// Releases a block of alignedAlloc; null is ignored.
void alignedFree(void* p) noexcept;

// Largest block the kernels ask for: requests above the 32-bit range answer
// out of memory instead of wrapping.
inline constexpr int64_t kMaxAlignedBytes = INT32_MAX;

// First 16-byte boundary at or after a caller's work buffer.
inline unsigned char* alignWork16(void* p) noexcept {
  auto a = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<unsigned char*>((a + 15) & ~std::uintptr_t(15));
}

}  // namespace kv
