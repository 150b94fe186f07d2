/*
 * Implements the 32-bit signed integer buffer, stored 4 bytes per item, with the same factories as
 * the other typed buffers plus arithmetic, bitwise, modulo and shift operations. Operations with
 * another buffer use the first min(size, other size) items, read the source before taking the
 * writable pointer and leave the rest untouched. Operations with a constant skip identity values
 * such as adding 0 or multiplying by 1. Modulo and shifts are done item by item in C++, the rest
 * through IPP kernels.
 */
#include <climits>

#include "data/SLBufferKernels.h"
#include "data/SLSimpleDataBuffer.h"
#include "kernels/SLDirect.h"

namespace kv {

TSLIntegerBuffer::TSLIntegerBuffer(ISLData* AOther, uint32_t ASize)
    : TSLLinearMemoryBuffer(AOther, new TSLSmartMemoryBuffer(CheckedByteSize(ASize, 4)), ASize * 4u) {}

TRef<TSLIntegerBuffer> TSLIntegerBuffer::CreateSize(uint32_t ASize) { return TRef<TSLIntegerBuffer>(new TSLIntegerBuffer(nullptr, ASize)); }

TRef<TSLIntegerBuffer> TSLIntegerBuffer::CreateData(const int32_t* Data, uint32_t ASize) {
  auto b = CreateSize(ASize);
  if (Data && ASize) KvCopyBytes(Data, b->Read(), static_cast<int64_t>(ASize) * 4);
  return b;
}

TRef<TSLIntegerBuffer> TSLIntegerBuffer::CreateValue(int32_t AValue, uint32_t ASize) {
  auto b = CreateSize(ASize);
  b->SetValue(AValue);
  return b;
}

TRef<TSLIntegerBuffer> TSLIntegerBuffer::CreateEx(TSLIntegerBuffer& Other) { return TRef<TSLIntegerBuffer>(new TSLIntegerBuffer(&Other)); }

TRef<TSLIntegerBuffer> TSLIntegerBuffer::CreateUniversal(const TRef<ISLData>& Other) {
  TSLGenericBuffer& g = GenericBufferOf(Other.get());
  return TRef<TSLIntegerBuffer>(new TSLIntegerBuffer(Other.get(), g.DataContainer(), g.GetByteSize(), g.DataOffset()));
}

TRef<TSLIntegerBuffer> TSLIntegerBuffer::CreateCopy(const TRef<ISLIntegerBuffer>& Other) {
  return CreateUniversal(TRef<ISLData>(static_cast<ISLData*>(Other.get())));
}

TRef<ISLData> TSLIntegerBuffer::MakeCopy() { return TRef<ISLData>(static_cast<ISLIntegerBuffer*>(new TSLIntegerBuffer(this))); }

bool TSLIntegerBuffer::IsEqual(const TRef<ISLDataBuffer>& Other) {
  if (!InterfaceCast<TSLIntegerBuffer>(Arg(Other).GetInstance())) return false;
  return TSLGenericBuffer::IsEqual(Other);
}

void TSLIntegerBuffer::CopyRange(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) {
  ISLDataBuffer& dst = Arg(ADest);
  if (!InterfaceCast<TSLIntegerBuffer>(dst.GetInstance())) { CopyBytes(ASourceIndex, dst, ADestIndex, ACount); return; }
  // Integer destinations get indices and count scaled to bytes in 64 bits, e.g. index 600,000,000
  // becomes 2,400,000,000, beyond int32 range.
  CopyBytes(static_cast<int64_t>(ASourceIndex) * 4, dst, static_cast<int64_t>(ADestIndex) * 4, static_cast<int64_t>(ACount) * 4);
}

TRef<ISLIntegerBufferAccess> TSLIntegerBuffer::Data(TBufferAccessModes AMode) {
  return MakeTypedAccess<int32_t, ISLIntegerBufferAccess>(this, AMode);
}

int32_t TSLIntegerBuffer::GetItem(int32_t Index) {
  if (Index < 0 || static_cast<uint32_t>(Index) >= GetSize()) RaiseIndexError(Index);
  return Read()[Index];
}

void TSLIntegerBuffer::SetItem(int32_t Index, int32_t Value) {
  int32_t* p = Modify();
  if (Index < 0 || static_cast<uint32_t>(Index) >= GetSize()) RaiseIndexError(Index);
  p[Index] = Value;
}

#define KV_INT_PAIR(Name, Call)                                         \
  void TSLIntegerBuffer::Name(const TRef<ISLIntegerBuffer>& Right) {    \
    TRef<ISLIntegerBuffer> r = Right;                                   \
    const uint32_t n = MinU(GetSize(), Arg(r).GetSize());               \
    const int32_t* s = r->Read();                                       \
    int32_t* d = Modify();                                              \
    Call;                                                               \
  }

// The trailing 0 is the IPP scale factor, so results are not rescaled.
KV_INT_PAIR(Add, ippsAdd_32s_ISfs(s, d, KvLen(n), 0))
KV_INT_PAIR(Subtract, ippsSub_32s_ISfs(s, d, KvLen(n), 0))
KV_INT_PAIR(Multiply, ippsMul_32s_ISfs(s, d, KvLen(n), 0))
KV_INT_PAIR(Divide, ippsDiv_32s_ISfs(s, d, KvLen(n), 0))
KV_INT_PAIR(AndBuffer, ippsAnd_32u_I(reinterpret_cast<const Ipp32u*>(s), reinterpret_cast<Ipp32u*>(d), KvLen(n)))
KV_INT_PAIR(OrBuffer, ippsOr_32u_I(reinterpret_cast<const Ipp32u*>(s), reinterpret_cast<Ipp32u*>(d), KvLen(n)))
KV_INT_PAIR(XorBuffer, ippsXor_32u_I(reinterpret_cast<const Ipp32u*>(s), reinterpret_cast<Ipp32u*>(d), KvLen(n)))

// Remainder with the sign of the dividend; a zero divisor and INT_MIN / -1
// raise at that item, the items before it already updated.
static int32_t CheckedMod(int32_t a, int32_t b) {
  if (b == 0) throw EDivByZero();
  if (a == INT32_MIN && b == -1) throw EIntOverflow();
  return a % b;
}

KV_INT_PAIR(ModBuffer, for (uint32_t i = 0; i < n; ++i) d[i] = CheckedMod(d[i], s[i]))
KV_INT_PAIR(LShift, for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<int32_t>(static_cast<uint32_t>(d[i]) << (static_cast<uint32_t>(s[i]) & 31u)))
KV_INT_PAIR(RShift, for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<int32_t>(static_cast<uint32_t>(d[i]) >> (static_cast<uint32_t>(s[i]) & 31u)))

void TSLIntegerBuffer::SetValue(int32_t AValue) { ippsSet_32s(AValue, Write(), KvLen(GetSize())); }
// Adding 0 returns without calling Modify or the kernel.
void TSLIntegerBuffer::AddValue(int32_t AValue) { if (AValue != 0) ippsAddC_32s_ISfs(AValue, Modify(), KvLen(GetSize()), 0); }
void TSLIntegerBuffer::SubtractValue(int32_t AValue) { ippsSubC_32s_ISfs(AValue, Modify(), KvLen(GetSize()), 0); }
void TSLIntegerBuffer::MultiplyValue(int32_t AValue) { if (AValue != 1) ippsMulC_32s_ISfs(AValue, Modify(), KvLen(GetSize()), 0); }

void TSLIntegerBuffer::DivideValue(int32_t AValue) {
  // A zero divisor returns leaving the items unchanged, and dividing by 1 is skipped as the
  // identity.
  if (AValue == 0 || AValue == 1) return;
  if (WritesInPlace()) {
    DivC_32s_I(AValue, Read(), KvLen(GetSize()), 0);
    return;
  }
  // Otherwise a buffer over the current data serves as source while Write() supplies the
  // destination.
  TRef<TSLIntegerBuffer> copy = CreateEx(*this);
  int32_t* d = Write();
  DivC_32s(copy->Read(), AValue, d, KvLen(GetSize()), 0);
}

void TSLIntegerBuffer::ModValue(int32_t AValue) {
  const uint32_t n = GetSize();
  // An empty buffer returns before Modify, so a zero divisor raises only when there are items.
  if (n == 0) return;
  int32_t* d = Modify();
  for (uint32_t i = 0; i < n; ++i) d[i] = CheckedMod(d[i], AValue);
}

void TSLIntegerBuffer::AndValue(int32_t AValue) {
  // An all-ones mask (-1) cannot change any bit, so it is skipped; 0 is skipped likewise for Or
  // and Xor.
  if (AValue != -1) ippsAndC_32u_I(static_cast<Ipp32u>(AValue), reinterpret_cast<Ipp32u*>(Modify()), KvLen(GetSize()));
}
void TSLIntegerBuffer::OrValue(int32_t AValue) {
  if (AValue != 0) ippsOrC_32u_I(static_cast<Ipp32u>(AValue), reinterpret_cast<Ipp32u*>(Modify()), KvLen(GetSize()));
}
void TSLIntegerBuffer::XorValue(int32_t AValue) {
  if (AValue != 0) ippsXorC_32u_I(static_cast<Ipp32u>(AValue), reinterpret_cast<Ipp32u*>(Modify()), KvLen(GetSize()));
}
void TSLIntegerBuffer::LShiftValue(int32_t AValue) { if (AValue != 0) ippsLShiftC_32s_I(AValue, Modify(), KvLen(GetSize())); }
void TSLIntegerBuffer::RShiftValue(int32_t AValue) { if (AValue != 0) ippsRShiftC_32s_I(AValue, Modify(), KvLen(GetSize())); }

void TSLIntegerBuffer::Zero() {
  // Zeros the same bytes as 16-bit halves, two per item; the count is widened to 64 bits before
  // doubling, e.g. 3 items give 6 halves.
  int16_t* p = reinterpret_cast<int16_t*>(Write());
  ippsZero_16s(p, KvLen(static_cast<uint64_t>(GetSize()) * 2));
}

bool TSLIntegerBuffer::IsEqualToValue(int32_t AValue) {
  const int32_t* p = Read();
  for (uint32_t i = 0, n = GetSize(); i < n; ++i)
    if (p[i] != AValue) return false;
  return true;
}

int32_t TSLIntegerBuffer::GetMinValue() {
  const uint32_t n = GetSize();
  // An empty buffer reports 0, which cannot be told apart from a real minimum of 0.
  if (n == 0) return 0;
  const int32_t* p = Read();
  int32_t r = p[0];
  for (uint32_t i = 1; i < n; ++i) if (p[i] < r) r = p[i];
  return r;
}

int32_t TSLIntegerBuffer::GetMaxValue() {
  const uint32_t n = GetSize();
  if (n == 0) return 0;
  const int32_t* p = Read();
  int32_t r = p[0];
  for (uint32_t i = 1; i < n; ++i) if (p[i] > r) r = p[i];
  return r;
}

}  // namespace kv
