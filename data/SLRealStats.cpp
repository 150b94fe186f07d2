// Real, integer and complex buffer members over the statistics, correlation,
// exponential and generator kernels.
#include "data/SLBufferKernels.h"
#include "data/SLSimpleDataBuffer.h"

namespace kv {

namespace {
// Views complex items as the IPP complex type the kernels take.
inline Ipp64fc* C(TOWRealComplex* p) { return reinterpret_cast<Ipp64fc*>(p); }

// Write pointer for a result of AProduced items: the old items are kept when
// the result does not cover the buffer, and put back when the kernel refuses
// after a shared block was left.
template <class TBuf, class TItem, class F>
IppStatus ProduceInto(TBuf& ABuf, uint32_t AProduced, F AKernel) {
  TRef<TBuf> keep;
  // Before a shared block is left, a snapshot of the old data is taken so it can be put back.
  if (ABuf.DataContainer() && !ABuf.WritesInPlace()) keep = TBuf::CreateEx(ABuf);
  // Write is used when the result covers the whole buffer. Otherwise Modify keeps the tail: with
  // 10 items and 4 produced, items 4-9 keep their old values.
  TItem* d = AProduced >= ABuf.GetSize() ? ABuf.Write() : ABuf.Modify();
  const IppStatus st = AKernel(d);
  // Only on an error status, and only if the write moved the buffer to another container. The
  // status goes back to callers.
  if (st < 0 && keep && keep->DataContainer() != ABuf.DataContainer() && ABuf.GetByteSize() > 0)
    KvCopyBytes(keep->ByteRead(), ABuf.ByteRead(), ABuf.GetByteSize());
  return st;
}
}  // namespace

void TSLRealBuffer::VectorJaehne(double AMagnitude) {
  // Fills every item through the Write path.
  ProduceInto<TSLRealBuffer, double>(*this, GetSize(), [&](double* d) { return ippsVectorJaehne_64f(d, KvLen(GetSize()), AMagnitude); });
}

// Covers the shorter of the two lengths and returns 0 when either is empty.
double TSLRealBuffer::Dot(const TRef<ISLRealBuffer>& Right) {
  TRef<ISLRealBuffer> r = Right;
  const uint32_t n = MinU(GetSize(), Arg(r).GetSize());
  double result = 0.0;
  if (n) ippsDotProd_64f(r->Read(), Read(), KvLen(n), &result);
  return result;
}

void TSLRealBuffer::AutoCorr(const TRef<ISLRealBuffer>& Src, TSLAutoCorrType AType) {
  // Hold the source first: it may be this buffer or share its block.
  TRef<ISLRealBuffer> src = Src;
  Arg(src);
  TRef<TSLRealBuffer> held = CreateCopy(src);
  // With 8 items and a 5-item source, 5 lags are produced and items 5-7 are kept.
  const uint32_t n = MinU(GetSize(), held->GetSize());  // never read past the source
  // Any type other than biased or unbiased uses the unnormalized kernel.
  auto kernel = AType == TSLAutoCorrType::actBiased     ? ippsAutoCorr_NormA_64f
                : AType == TSLAutoCorrType::actUnbiased ? ippsAutoCorr_NormB_64f
                                                        : ippsAutoCorr_64f;
  ProduceInto<TSLRealBuffer, double>(*this, n, [&](double* d) { return kernel(held->Read(), KvLen(n), d, KvLen(n)); });
}

// Both sources are copied first, so either may be this buffer. The whole buffer is produced as
// lags starting at LoLag.
void TSLRealBuffer::CrossCorr(const TRef<ISLRealBuffer>& Src1, const TRef<ISLRealBuffer>& Src2, int32_t LoLag) {
  TRef<ISLRealBuffer> s1 = Src1, s2 = Src2;
  TRef<TSLRealBuffer> h1 = CreateCopy(TRef<ISLRealBuffer>(&Arg(s1)));
  TRef<TSLRealBuffer> h2 = CreateCopy(TRef<ISLRealBuffer>(&Arg(s2)));
  ProduceInto<TSLRealBuffer, double>(*this, GetSize(), [&](double* d) {
    return ippsCrossCorr_64f(h1->Read(), KvLen(h1->GetSize()), h2->Read(), KvLen(h2->GetSize()), d, KvLen(GetSize()), LoLag);
  });
}

void TSLRealBuffer::Exp() { ippsExp_64f_I(Modify(), KvLen(GetSize())); }
void TSLRealBuffer::Ln() { ippsLn_64f_I(Modify(), KvLen(GetSize())); }

// Unlike AutoCorr, the source is read directly without a copy. Items past the shorter length stay
// unchanged.
void TSLRealBuffer::ExpFrom(const TRef<ISLRealBuffer>& Src) {
  TRef<ISLRealBuffer> src = Src;
  const uint32_t n = MinU(GetSize(), Arg(src).GetSize());
  ProduceInto<TSLRealBuffer, double>(*this, n, [&](double* d) { return ippsExp_64f(src->Read(), d, KvLen(n)); });
}

void TSLRealBuffer::LnFrom(const TRef<ISLRealBuffer>& Src) {
  TRef<ISLRealBuffer> src = Src;
  const uint32_t n = MinU(GetSize(), Arg(src).GetSize());
  ProduceInto<TSLRealBuffer, double>(*this, n, [&](double* d) { return ippsLn_64f(src->Read(), d, KvLen(n)); });
}

// An empty buffer returns 0, as do StdDev and the extremes below.
double TSLRealBuffer::Mean() {
  double r = 0.0;
  if (GetSize()) ippsMean_64f(Read(), KvLen(GetSize()), &r);
  return r;
}

double TSLRealBuffer::StdDev() {
  double r = 0.0;
  if (GetSize()) ippsStdDev_64f(Read(), KvLen(GetSize()), &r);
  return r;
}

void TSLRealBuffer::Convolve(const TRef<ISLRealBuffer>& Src, const TRef<ISLRealBuffer>& H) {
  TRef<ISLRealBuffer> s = Src, h = H;
  // Hold both arguments first: either may be this buffer, whose block the
  // resize below leaves.
  TRef<TSLRealBuffer> hs = CreateCopy(TRef<ISLRealBuffer>(&Arg(s)));
  TRef<TSLRealBuffer> hh = CreateCopy(TRef<ISLRealBuffer>(&Arg(h)));
  const uint64_t ns = hs->GetSize(), nh = hh->GetSize();
  // A full convolution has ns+nh-1 items, so 4 and 3 inputs give 6. With an empty input, the
  // buffer is left as it is.
  if (ns == 0 || nh == 0) return;  // no full convolution of an empty vector
  // The result byte count must fit 32 bits.
  if (ns + nh - 1 > UINT32_MAX / 8) throw EOutOfMemory();
  Resize(static_cast<uint32_t>(ns + nh - 1), false);
  ippsConv_64f(hs->Read(), KvLen(ns), hh->Read(), KvLen(nh), Write());
}

// Norm of the difference from Src over the shorter length. Any type other than L1 or L2 selects
// the infinity norm.
double TSLRealBuffer::Norm(const TRef<ISLRealBuffer>& Src, TSLNormType AType) {
  TRef<ISLRealBuffer> src = Src;
  const uint32_t n = MinU(GetSize(), Arg(src).GetSize());  // never read past the source
  double r = 0.0;
  if (n == 0) return r;
  auto kernel = AType == TSLNormType::ntL1Norm ? ippsNormDiff_L1_64f
                : AType == TSLNormType::ntL2Norm ? ippsNormDiff_L2_64f
                                                 : ippsNormDiff_Inf_64f;
  kernel(src->Read(), Read(), KvLen(n), &r);
  return r;
}

double TSLRealBuffer::GetMinValue() {
  double r = 0.0;
  if (GetSize()) ippsMin_64f(Read(), KvLen(GetSize()), &r);
  return r;
}

double TSLRealBuffer::GetMaxValue() {
  double r = 0.0;
  if (GetSize()) ippsMax_64f(Read(), KvLen(GetSize()), &r);
  return r;
}

// The value and the index stay 0 when the buffer is empty or the kernel fails.
double TSLRealBuffer::GetMinIndex(int32_t& AIndex) {
  AIndex = 0;
  double r = 0.0;
  int idx = 0;
  if (GetSize() && ippsMinIndx_64f(Read(), KvLen(GetSize()), &r, &idx) == ippStsNoErr) AIndex = idx;
  return r;
}

double TSLRealBuffer::GetMaxIndex(int32_t& AIndex) {
  AIndex = 0;
  double r = 0.0;
  int idx = 0;
  if (GetSize() && ippsMaxIndx_64f(Read(), KvLen(GetSize()), &r, &idx) == ippStsNoErr) AIndex = idx;
  return r;
}

namespace {
// Clamps [b, e) as the ranged extremes do; false when the range is empty.
bool ClampRange(int64_t size, int64_t& b, int64_t& e) {
  // With size 10, [-3, 20) becomes [0, 10), and [12, 15) becomes [9, 10), the last item only. Size
  // 0 makes b = -1, which yields false, as does e <= b.
  if (b < 0) b = 0;
  if (e < 0) e = 0;
  if (e > size) e = size;
  if (b >= size) b = size - 1;
  return b >= 0 && e > b;
}
}  // namespace

// Searches only the clamped range and returns 0 when it is empty.
double TSLRealBuffer::GetMin(int32_t IndexBegin, int32_t IndexEnd) {
  int64_t b = IndexBegin, e = IndexEnd;
  double r = 0.0;
  if (ClampRange(GetSize(), b, e)) ippsMin_64f(Read() + b, static_cast<int>(e - b), &r);
  return r;
}

double TSLRealBuffer::GetMax(int32_t IndexBegin, int32_t IndexEnd) {
  int64_t b = IndexBegin, e = IndexEnd;
  double r = 0.0;
  if (ClampRange(GetSize(), b, e)) ippsMax_64f(Read() + b, static_cast<int>(e - b), &r);
  return r;
}

// A scale factor of 0 applies no scaling to the integer product.
int32_t TSLIntegerBuffer::Dot(const TRef<ISLIntegerBuffer>& Right) {
  TRef<ISLIntegerBuffer> r = Right;
  const uint32_t n = MinU(GetSize(), Arg(r).GetSize());
  Ipp32s result = 0;
  if (n) ippsDotProd_32s_Sfs(r->Read(), Read(), KvLen(n), &result, 0);
  return result;
}

// Passes Src as the first operand and this buffer as the second, then converts the result back to
// the buffer's complex type.
TOWRealComplex TSLComplexBuffer::Dot(const TRef<ISLComplexBuffer>& Src) {
  TRef<ISLComplexBuffer> s = Src;
  const uint32_t n = MinU(GetSize(), Arg(s).GetSize());
  Ipp64fc result{0.0, 0.0};
  if (n) ippsDotProd_64fc(C(s->Read()), C(Read()), KvLen(n), &result);
  return {result.re, result.im};
}

void TSLComplexBuffer::AutoCorr(const TRef<ISLComplexBuffer>& Src, TSLAutoCorrType AType) {
  TRef<ISLComplexBuffer> src = Src;
  // Copies the source first, as the real form does, so it may share this buffer's block.
  TRef<TSLComplexBuffer> held = CreateCopy(TRef<ISLComplexBuffer>(&Arg(src)));
  const uint32_t n = MinU(GetSize(), held->GetSize());
  auto kernel = AType == TSLAutoCorrType::actBiased     ? ippsAutoCorr_NormA_64fc
                : AType == TSLAutoCorrType::actUnbiased ? ippsAutoCorr_NormB_64fc
                                                        : ippsAutoCorr_64fc;
  ProduceInto<TSLComplexBuffer, TOWRealComplex>(*this, n, [&](TOWRealComplex* d) {
    return kernel(C(held->Read()), KvLen(n), C(d), KvLen(n));
  });
}

// Both sources are copied before the whole buffer is produced from LoLag onward.
void TSLComplexBuffer::CrossCorr(const TRef<ISLComplexBuffer>& Src1, const TRef<ISLComplexBuffer>& Src2, int32_t LoLag) {
  TRef<ISLComplexBuffer> s1 = Src1, s2 = Src2;
  TRef<TSLComplexBuffer> h1 = CreateCopy(TRef<ISLComplexBuffer>(&Arg(s1)));
  TRef<TSLComplexBuffer> h2 = CreateCopy(TRef<ISLComplexBuffer>(&Arg(s2)));
  ProduceInto<TSLComplexBuffer, TOWRealComplex>(*this, GetSize(), [&](TOWRealComplex* d) {
    return ippsCrossCorr_64fc(C(h1->Read()), KvLen(h1->GetSize()), C(h2->Read()), KvLen(h2->GetSize()), C(d), KvLen(GetSize()), LoLag);
  });
}

}  // namespace kv
