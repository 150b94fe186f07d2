/*
 * Implements the complex-valued sample buffer, whose items are pairs of doubles stored 16 bytes
 * each and handed to IPP 64fc kernels by reinterpreting the item pointer. Factories build buffers
 * empty, from raw items, filled with a value, or as a new buffer over another buffer's data
 * container. Element-wise operations with another buffer act on the first min(size, other size)
 * items only. Operations that read a source and write into this buffer go through GuardedWriteC,
 * which keeps the previous content reachable and copies it back if the kernel reports an error.
 */
#include <cmath>

#include "data/SLBufferKernels.h"
#include "data/SLSimpleDataBuffer.h"

namespace kv {

namespace {
// TOWRealComplex and Ipp64fc are treated as the same two-double layout, which is what the 16-byte
// item size assumes.
inline const Ipp64fc* C(const TOWRealComplex* p) { return reinterpret_cast<const Ipp64fc*>(p); }
inline Ipp64fc* C(TOWRealComplex* p) { return reinterpret_cast<Ipp64fc*>(p); }
inline Ipp64fc C(double re, double im) { Ipp64fc v; v.re = re; v.im = im; return v; }
// Only ttGreaterThan selects ippCmpGreater; every other threshold type maps to ippCmpLess.
IppCmpOp RelOp(TSLThresholdType AType) { return AType == TSLThresholdType::ttGreaterThan ? ippCmpGreater : ippCmpLess; }
}  // namespace

// Runs a kernel that writes AProduced items into ABuf and restores the former bytes when the
// kernel returns a negative IppStatus.
template <class TBuf, class TItem, class F>
static IppStatus GuardedWriteC(TBuf& ABuf, uint32_t AProduced, F AKernel) {
  TRef<TBuf> keep;
  // When the buffer does not write in place, a second buffer over the current container keeps the
  // old data alive, so a write that detaches ABuf onto a new container still leaves a source to
  // restore from.
  if (ABuf.DataContainer() && !ABuf.WritesInPlace()) keep = TBuf::CreateEx(ABuf);
  // Write() is enough when every item is overwritten; otherwise Modify() keeps the tail, e.g. size
  // 10 and 6 produced items leave items 6..9 as they were.
  TItem* d = AProduced >= ABuf.GetSize() ? ABuf.Write() : ABuf.Modify();
  const IppStatus st = AKernel(d);
  // Restores only when ABuf really moved to another container and has bytes; KvCopyBytes takes
  // source first, then destination.
  if (st < 0 && keep && keep->DataContainer() != ABuf.DataContainer() && ABuf.GetByteSize() > 0)
    KvCopyBytes(keep->ByteRead(), ABuf.ByteRead(), ABuf.GetByteSize());
  return st;
}

TSLComplexBuffer::TSLComplexBuffer(ISLData* AOther, uint32_t ASize)
    : TSLLinearMemoryBuffer(AOther, new TSLSmartMemoryBuffer(CheckedByteSize(ASize, 16)), ASize * 16u) {}

TRef<TSLComplexBuffer> TSLComplexBuffer::CreateSize(uint32_t Size) { return TRef<TSLComplexBuffer>(new TSLComplexBuffer(nullptr, Size)); }

TRef<TSLComplexBuffer> TSLComplexBuffer::CreateData(const TOWRealComplex* Data, uint32_t Size) {
  auto b = CreateSize(Size);
  // A null Data pointer or zero size leaves the freshly allocated items as they are.
  if (Data && Size) KvCopyBytes(Data, b->Read(), static_cast<int64_t>(Size) * 16);
  return b;
}

TRef<TSLComplexBuffer> TSLComplexBuffer::CreateValue(const TOWRealComplex& AValue, uint32_t ASize) {
  auto b = CreateSize(ASize);
  b->SetValue(AValue);
  return b;
}

TRef<TSLComplexBuffer> TSLComplexBuffer::CreateValue(double AReal, double AImag, uint32_t ASize) {
  auto b = CreateSize(ASize);
  b->SetValue(AReal, AImag);
  return b;
}

TRef<TSLComplexBuffer> TSLComplexBuffer::CreateEx(TSLComplexBuffer& Other) { return TRef<TSLComplexBuffer>(new TSLComplexBuffer(&Other)); }

TRef<TSLComplexBuffer> TSLComplexBuffer::CreateUniversal(const TRef<ISLData>& Other) {
  TSLGenericBuffer& g = GenericBufferOf(Other.get());
  // The new buffer refers to the other buffer's container, byte size and offset instead of copying
  // bytes here.
  return TRef<TSLComplexBuffer>(new TSLComplexBuffer(Other.get(), g.DataContainer(), g.GetByteSize(), g.DataOffset()));
}

TRef<TSLComplexBuffer> TSLComplexBuffer::CreateCopy(const TRef<ISLComplexBuffer>& Other) {
  return CreateUniversal(TRef<ISLData>(static_cast<ISLData*>(Other.get())));
}

TRef<ISLData> TSLComplexBuffer::MakeCopy() { return TRef<ISLData>(static_cast<ISLComplexBuffer*>(new TSLComplexBuffer(this))); }

bool TSLComplexBuffer::IsEqual(const TRef<ISLDataBuffer>& Other) {
  // Buffers of another item type are never equal, even with identical bytes.
  if (!InterfaceCast<TSLComplexBuffer>(Arg(Other).GetInstance())) return false;
  return TSLGenericBuffer::IsEqual(Other);
}

TRef<ISLComplexBufferAccess> TSLComplexBuffer::Data(TBufferAccessModes AMode) {
  return MakeTypedAccess<TOWRealComplex, ISLComplexBufferAccess>(this, AMode);
}

TOWRealComplex TSLComplexBuffer::GetItem(int32_t Index) {
  // The negative check runs first so the unsigned cast cannot turn -1 into a large valid-looking
  // index.
  if (Index < 0 || static_cast<uint32_t>(Index) >= GetSize()) RaiseIndexError(Index);
  return Read()[Index];
}

void TSLComplexBuffer::SetItem(int32_t Index, const TOWRealComplex& Value) {
  TOWRealComplex* p = Modify();
  if (Index < 0 || static_cast<uint32_t>(Index) >= GetSize()) RaiseIndexError(Index);
  p[Index] = Value;
}

namespace {
// Returns a new real buffer with one output per complex item; the kernel's status is not checked.
TRef<ISLRealBuffer> Produce(TSLComplexBuffer& ABuf, IppStatus (*AKernel)(const Ipp64fc*, Ipp64f*, int)) {
  auto r = TSLRealBuffer::CreateSize(ABuf.GetSize());
  AKernel(C(ABuf.Read()), r->Write(), KvLen(ABuf.GetSize()));
  return TRef<ISLRealBuffer>(r);
}
}  // namespace

TRef<ISLRealBuffer> TSLComplexBuffer::GetReal() { return Produce(*this, ippsReal_64fc); }
TRef<ISLRealBuffer> TSLComplexBuffer::GetImaginary() { return Produce(*this, ippsImag_64fc); }
TRef<ISLRealBuffer> TSLComplexBuffer::Magnitude() { return Produce(*this, ippsMagnitude_64fc); }
TRef<ISLRealBuffer> TSLComplexBuffer::Phase() { return Produce(*this, ippsPhase_64fc); }
TRef<ISLRealBuffer> TSLComplexBuffer::PowerSpectrum() { return Produce(*this, ippsPowerSpectr_64fc); }

// Only the first n items change; when this buffer is longer its extra items keep their values,
// when it is shorter the surplus of Right is ignored.
#define KV_CPLX_PAIR(Name, Kernel)                                      \
  void TSLComplexBuffer::Name(const TRef<ISLComplexBuffer>& Right) {    \
    TRef<ISLComplexBuffer> r = Right;                                   \
    const uint32_t n = MinU(GetSize(), Arg(r).GetSize());               \
    const TOWRealComplex* s = r->Read();                                \
    Kernel(C(s), C(Modify()), KvLen(n));                                \
  }
KV_CPLX_PAIR(Add, ippsAdd_64fc_I)
KV_CPLX_PAIR(Subtract, ippsSub_64fc_I)
KV_CPLX_PAIR(Multiply, ippsMul_64fc_I)
KV_CPLX_PAIR(Divide, ippsDiv_64fc_I)

void TSLComplexBuffer::AddValue(double AReal, double AImag) { ippsAddC_64fc_I(C(AReal, AImag), C(Modify()), KvLen(GetSize())); }
void TSLComplexBuffer::SubtractValue(double AReal, double AImag) { ippsSubC_64fc_I(C(AReal, AImag), C(Modify()), KvLen(GetSize())); }
void TSLComplexBuffer::MultiplyValue(double AReal, double AImag) { ippsMulC_64fc_I(C(AReal, AImag), C(Modify()), KvLen(GetSize())); }
void TSLComplexBuffer::DivideValue(double AReal, double AImag) { ippsDivC_64fc_I(C(AReal, AImag), C(Modify()), KvLen(GetSize())); }

void TSLComplexBuffer::SetBuffer(const TRef<ISLRealBuffer>& AReal, const TRef<ISLRealBuffer>& AImag) {
  TRef<ISLRealBuffer> re = AReal, im = AImag;
  // The shorter of the two parts sets the new length, e.g. 5 real and 3 imaginary items give a
  // 3-item buffer built from the first 3 of each.
  const uint32_t n = MinU(Arg(re).GetSize(), Arg(im).GetSize());
  Resize(n, false);
  ippsRealToCplx_64f(re->Read(), im->Read(), C(Write()), KvLen(n));
}

// Uses Write() because every item is overwritten, so no earlier content has to be preserved.
void TSLComplexBuffer::SetValue(double AReal, double AImag) { ippsSet_64fc(C(AReal, AImag), C(Write()), KvLen(GetSize())); }
void TSLComplexBuffer::SetValue(const TOWRealComplex& AValue) { SetValue(AValue.Real, AValue.Imaginary); }
void TSLComplexBuffer::Zero() { ippsZero_64fc(C(Write()), KvLen(GetSize())); }

void TSLComplexBuffer::NormalizeFrom(const TRef<ISLComplexBuffer>& Src, const TOWRealComplex& Offset, double Factor) {
  TRef<ISLComplexBuffer> src = Src;
  const uint32_t n = MinU(GetSize(), Arg(src).GetSize());
  GuardedWriteC<TSLComplexBuffer, TOWRealComplex>(*this, n, [&](TOWRealComplex* d) {
    return ippsNormalize_64fc(C(src->Read()), C(d), KvLen(n), C(Offset.Real, Offset.Imaginary), Factor);
  });
}

void TSLComplexBuffer::Normalize(const TOWRealComplex& Offset, double Factor) {
  // The kernel reads from a separate buffer referring to the current data while this buffer is
  // rewritten through NormalizeFrom.
  TRef<ISLComplexBuffer> copy = CreateCopy(TRef<ISLComplexBuffer>(this));
  NormalizeFrom(copy, Offset, Factor);
}

void TSLComplexBuffer::Threshold(double AThreshold, TSLThresholdType AType) {
  ippsThreshold_64fc_I(C(Modify()), KvLen(GetSize()), AThreshold, RelOp(AType));
}

void TSLComplexBuffer::ThresholdFrom(const TRef<ISLComplexBuffer>& Src, double AThreshold, TSLThresholdType AType) {
  TRef<ISLComplexBuffer> src = Src;
  const uint32_t n = MinU(GetSize(), Arg(src).GetSize());
  GuardedWriteC<TSLComplexBuffer, TOWRealComplex>(*this, n, [&](TOWRealComplex* d) {
    return ippsThreshold_64fc(C(src->Read()), C(d), KvLen(n), AThreshold, RelOp(AType));
  });
}

void TSLComplexBuffer::Sqr() { ippsSqr_64fc_I(C(Modify()), KvLen(GetSize())); }
void TSLComplexBuffer::Sqrt() { ippsSqrt_64fc_I(C(Modify()), KvLen(GetSize())); }

void TSLComplexBuffer::SqrFrom(const TRef<ISLComplexBuffer>& Src) {
  TRef<ISLComplexBuffer> src = Src;
  const uint32_t n = MinU(GetSize(), Arg(src).GetSize());
  GuardedWriteC<TSLComplexBuffer, TOWRealComplex>(*this, n, [&](TOWRealComplex* d) { return ippsSqr_64fc(C(src->Read()), C(d), KvLen(n)); });
}

void TSLComplexBuffer::SqrtFrom(const TRef<ISLComplexBuffer>& Src) {
  TRef<ISLComplexBuffer> src = Src;
  const uint32_t n = MinU(GetSize(), Arg(src).GetSize());
  GuardedWriteC<TSLComplexBuffer, TOWRealComplex>(*this, n, [&](TOWRealComplex* d) { return ippsSqrt_64fc(C(src->Read()), C(d), KvLen(n)); });
}

TOWRealComplex TSLComplexBuffer::Mean() {
  // Mean of the absolute real parts and of the absolute imaginary parts.
  const uint32_t n = GetSize();
  // An empty buffer yields (0, 0) instead of dividing by zero.
  if (n == 0) return {0.0, 0.0};
  const TOWRealComplex* p = Read();
  double re = 0, im = 0;
  for (uint32_t i = 0; i < n; ++i) {
    re += std::fabs(p[i].Real);
    im += std::fabs(p[i].Imaginary);
  }
  return {re / n, im / n};
}

// Compares both parts exactly; an empty buffer returns true.
bool TSLComplexBuffer::IsEqualToValue(const TOWRealComplex& AValue) {
  const TOWRealComplex* p = Read();
  for (uint32_t i = 0, n = GetSize(); i < n; ++i)
    if (p[i].Real != AValue.Real || p[i].Imaginary != AValue.Imaginary) return false;
  return true;
}

}  // namespace kv
