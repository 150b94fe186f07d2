// Helpers of the buffer units over the bound IPP entries (lengths above the
// kernels' 32-bit int range are split into chunks).
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "kernels/ipps.h"

namespace kv {

inline void KvCopyBytes(const void* ASource, void* ADest, int64_t ACount) {
  auto* s = static_cast<const Ipp8u*>(ASource);
  auto* d = static_cast<Ipp8u*>(ADest);
  while (ACount > 0) {
    const int n = ACount > INT_MAX ? INT_MAX : static_cast<int>(ACount);
    ippsCopy_8u(s, d, n);
    s += n; d += n; ACount -= n;
  }
}

// True when the byte ranges [A, A + ABytes) and [B, B + BBytes) share a byte.
inline bool KvOverlaps(const void* A, uint64_t ABytes, const void* B, uint64_t BBytes) {
  const auto a = reinterpret_cast<uintptr_t>(A), b = reinterpret_cast<uintptr_t>(B);
  return ABytes > 0 && BBytes > 0 && a < b + BBytes && b < a + ABytes;
}

// Byte copy between ranges that may overlap: the result is that of a copy
// from the unchanged source.
inline void KvMoveBytes(const void* ASource, void* ADest, int64_t ACount) {
  if (ACount > 0 && ASource != ADest) std::memmove(ADest, ASource, static_cast<size_t>(ACount));
}

// Item counts handed to the kernels: the 32-bit sizes of the buffers may
// exceed int; such vectors are processed in chunks by the callers that can,
// and clipped here otherwise.
// Runs AKernel(offset, length) over [0, n) in pieces of at most INT_MAX.
template <class F>
inline void KvChunks(uint64_t n, F AKernel) {
  for (uint64_t at = 0; at < n;) {
    const int len = n - at > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n - at);
    AKernel(at, len);
    at += static_cast<uint64_t>(len);
  }
}

inline int KvLen(uint64_t n) { return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace kv

#include <functional>

#include "data/SLSimpleDataBuffer.h"

namespace kv {

// Access object of a typed buffer: the owner is held counted for the life of
// the access object; the mode's copy on write happens at each pointer request.
template <class TItem, class IFace>
class TSLTypedBufferAccess : public TInterfacedObject, public virtual IFace {
public:
  TSLTypedBufferAccess(TRef<ISLDataBuffer> AOwner, std::function<uint8_t*()> AByte, std::function<TItem*()> AItem)
      : FOwner(std::move(AOwner)), FByteDataLambda(std::move(AByte)), FDataLambda(std::move(AItem)) {}
  uint8_t* BytePointer() override { return FByteDataLambda(); }
  uint32_t GetByteSize() override { return FOwner->GetByteSize(); }
  uint32_t GetSize() override { return FOwner->GetSize(); }
  TItem* ItemPointer() override { return FDataLambda(); }

protected:
  TRef<ISLDataBuffer> FOwner;
  std::function<uint8_t*()> FByteDataLambda;
  std::function<TItem*()> FDataLambda;
};

// Builds the access object of buffer B (a typed buffer with Read/Write/Modify).
template <class TItem, class IFace, class TAccess = TSLTypedBufferAccess<TItem, IFace>, class B>
TRef<IFace> MakeTypedAccess(B* ABuffer, TBufferAccessModes AMode) {
  std::function<uint8_t*()> byte;
  std::function<TItem*()> item;
  if (AMode == TBufferAccessModes::ReadWrite()) {
    byte = [ABuffer] { return ABuffer->ByteModify(); };
    item = [ABuffer] { return ABuffer->Modify(); };
  } else if (AMode == TBufferAccessModes{TBufferAccessMode::Write}) {
    byte = [ABuffer] { return ABuffer->ByteWrite(); };
    item = [ABuffer] { return ABuffer->Write(); };
  } else {
    byte = [ABuffer] { return ABuffer->ByteRead(); };
    item = [ABuffer] { return ABuffer->Read(); };
  }
  return TRef<IFace>(new TAccess(ABuffer->GetDataBufferIntf(), std::move(byte), std::move(item)));
}

inline uint32_t MinU(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Argument check of the buffer operations.
template <class T>
T& Arg(const TRef<T>& ARef) {
  KvAssert(ARef != nullptr, "SLSimpleDataBuffer");
  return *ARef;
}

}  // namespace kv
