/*
 * Implements the double-precision sample buffer: factories from raw arrays of many integer and
 * float types, sharing views, typed range copies, element-wise arithmetic, conversions, unary
 * kernels and extreme searches, mostly through IPP signal kernels. Writes go through Write when
 * every item is overwritten and through Modify when old items stay meaningful; the From forms
 * route through GuardedWrite so a kernel that refuses keeps the old contents. Arithmetic and From
 * forms between two buffers work on the shorter of the two lengths.
 */
#include <cfloat>
#include <cmath>
#include <vector>

#include "data/SLBufferKernels.h"
#include "data/SLSimpleDataBuffer.h"
#include "kernels/SLDirect.h"

namespace kv {

namespace {

// Every threshold type other than ttGreaterThan maps to the less-than comparison.
IppCmpOp RelOp(TSLThresholdType AType) { return AType == TSLThresholdType::ttGreaterThan ? ippCmpGreater : ippCmpLess; }

// Shares the block of a generic buffer's instance as a typed view: an audio
// buffer is seen without its header.
struct TViewOf {
  TSLSmartBuffer* Block;
  uint32_t ByteSize;
  uint32_t Offset;
};
// Block, byte size and data offset are read from the generic instance behind AOther, so the new
// view starts where that instance's data starts.
TViewOf ViewOf(ISLData* AOther) {
  TSLGenericBuffer& g = GenericBufferOf(AOther);
  return {g.DataContainer(), g.GetByteSize(), g.DataOffset()};
}

}  // namespace

// Write pointer for an operation that produces AProduced items: when the
// operation writes them all, the old items need not be kept; otherwise they
// are.  Run AKernel on it; when the kernel refuses (negative status) after a
// shared block was left, the old items are put back, so a refused call never
// loses the contents.
template <class TBuf, class TItem, class F>
static IppStatus GuardedWrite(TBuf& ABuf, uint32_t AProduced, F AKernel) {
  // The backup is taken only when the buffer has a block and does not write in place; it is what
  // the restore below copies from.
  TRef<TBuf> keep;
  if (ABuf.DataContainer() && !ABuf.WritesInPlace()) keep = TBuf::CreateEx(ABuf);
  TItem* d = AProduced >= ABuf.GetSize() ? ABuf.Write() : ABuf.Modify();
  const IppStatus st = AKernel(d);
  // The restore runs only for a refused kernel, when a backup exists, when the buffer ended on a
  // different block than the backup, and when there are bytes to copy.
  if (st < 0 && keep && keep->DataContainer() != ABuf.DataContainer() && ABuf.GetByteSize() > 0)
    KvCopyBytes(keep->ByteRead(), ABuf.ByteRead(), ABuf.GetByteSize());
  return st;
}

// ---------------------------------------------------------------- construction
TSLRealBuffer::TSLRealBuffer(ISLData* AOther, uint32_t ASize)
    : TSLLinearMemoryBuffer(AOther, new TSLSmartMemoryBuffer(CheckedByteSize(ASize, 8)), ASize * 8u) {}

TRef<TSLRealBuffer> TSLRealBuffer::CreateSize(uint32_t ASize) {
  return TRef<TSLRealBuffer>(new TSLRealBuffer(nullptr, CheckedByteSize(ASize, 8) / 8));
}

TRef<TSLRealBuffer> TSLRealBuffer::CreateData(const double* AData, uint32_t ASize) {
  auto b = CreateSize(ASize);
  // Nothing is copied for null data or a zero size; each double takes 8 bytes.
  if (AData && ASize) KvCopyBytes(AData, b->Read(), static_cast<int64_t>(ASize) * 8);
  return b;
}

TRef<TSLRealBuffer> TSLRealBuffer::CreateValue(double AValue, uint32_t ASize) {
  auto b = CreateSize(ASize);
  // SetValue overwrites every item, so the contents CreateSize left do not matter.
  b->SetValue(AValue);
  return b;
}

namespace {
// Null data returns the sized buffer unconverted. A divider other than 1 divides in long double
// before narrowing to double: a byte of 200 with divider 255 gives about 0.7843.
template <class T>
TRef<TSLRealBuffer> ConvertData(const T* AData, uint32_t ASize, double ADivider) {
  auto b = TSLRealBuffer::CreateSize(ASize);
  if (!AData) return b;
  double* d = b->Write();
  for (uint32_t i = 0; i < ASize; ++i) {
    if (ADivider != 1.0)
      d[i] = static_cast<double>(static_cast<long double>(AData[i]) / static_cast<long double>(ADivider));
    else
      d[i] = static_cast<double>(AData[i]);
  }
  return b;
}
}  // namespace

// Unsigned 8-, 16- and 32-bit data has no kernel path and always goes through ConvertData.
TRef<TSLRealBuffer> TSLRealBuffer::CreateByteData(const uint8_t* AData, uint32_t ASize, double ADivider) { return ConvertData(AData, ASize, ADivider); }
TRef<TSLRealBuffer> TSLRealBuffer::CreateWordData(const uint16_t* AData, uint32_t ASize, double ADivider) { return ConvertData(AData, ASize, ADivider); }
TRef<TSLRealBuffer> TSLRealBuffer::CreateCardinalData(const uint32_t* AData, uint32_t ASize, double ADivider) { return ConvertData(AData, ASize, ADivider); }

TRef<TSLRealBuffer> TSLRealBuffer::CreateSmallIntData(const int16_t* AData, uint32_t ASize, double ADivider) {
  // The IPP kernel is used only for divider 1 and present data; a scale factor of 0 leaves the
  // values unscaled.
  if (ADivider != 1.0 || !AData) return ConvertData(AData, ASize, ADivider);
  auto b = CreateSize(ASize);
  ippsConvert_16s64f_Sfs(AData, b->Write(), KvLen(ASize), 0);
  return b;
}

TRef<TSLRealBuffer> TSLRealBuffer::CreateIntegerData(const int32_t* AData, uint32_t ASize, double ADivider) {
  if (ADivider != 1.0 || !AData) return ConvertData(AData, ASize, ADivider);
  auto b = CreateSize(ASize);
  ippsConvert_32s64f(AData, b->Write(), KvLen(ASize));
  return b;
}

TRef<TSLRealBuffer> TSLRealBuffer::CreateInt64Data(const int64_t* AData, uint32_t ASize, double ADivider) {
  if (ADivider != 1.0 || !AData) return ConvertData(AData, ASize, ADivider);
  auto b = CreateSize(ASize);
  Convert_64s64f(reinterpret_cast<const Ipp64s*>(AData), b->Write(), KvLen(ASize));
  return b;
}

TRef<TSLRealBuffer> TSLRealBuffer::CreateUInt64Data(const uint64_t* AData, uint32_t ASize, double ADivider) {
  if (ADivider != 1.0 || !AData) return ConvertData(AData, ASize, ADivider);
  auto b = CreateSize(ASize);
  Convert_64u64f(reinterpret_cast<const Ipp64u*>(AData), b->Write(), KvLen(ASize));
  return b;
}

TRef<TSLRealBuffer> TSLRealBuffer::CreateSingleData(const float* AData, uint32_t ASize) {
  auto b = CreateSize(ASize);
  // Null data leaves the buffer as CreateSize made it; float input takes no divider.
  if (AData) ippsConvert_32f64f(AData, b->Write(), KvLen(ASize));
  return b;
}

TRef<TSLRealBuffer> TSLRealBuffer::CreateEx(TSLRealBuffer& Other) { return TRef<TSLRealBuffer>(new TSLRealBuffer(&Other)); }

TRef<TSLRealBuffer> TSLRealBuffer::CreateUniversal(const TRef<ISLData>& Other) {
  // The result shares the other instance's block from its data offset instead of copying samples,
  // so CreateCopy also yields a view of the same bytes.
  TViewOf v = ViewOf(Other.get());
  return TRef<TSLRealBuffer>(new TSLRealBuffer(Other.get(), v.Block, v.ByteSize, v.Offset));
}

TRef<TSLRealBuffer> TSLRealBuffer::CreateCopy(const TRef<ISLRealBuffer>& Other) {
  return CreateUniversal(TRef<ISLData>(static_cast<ISLData*>(Other.get())));
}

TRef<TSLRealBuffer> TSLRealBuffer::CreateBufferArray(const TRef<ISLRealBufferArray>& Other) {
  ISLRealBufferArray& a = Arg(Other);
  const int64_t count = static_cast<int64_t>(a.GetMaxSize()) * a.GetCount();
  // The product is checked so that its byte size, 8 per item, fits 32 bits; anything larger raises
  // EOutOfMemory.
  if (count < 0 || count > UINT32_MAX / 8) throw EOutOfMemory();
  TRef<TSLRealBuffer> r(new TSLRealBuffer(static_cast<ISLData*>(Other.get()), static_cast<uint32_t>(count)));
  if (count == 0) return r;
  // Row after row, each padded with zeros to the longest.
  const int32_t rows = a.GetCount(), cols = a.GetMaxSize();
  double* d = r->Write();
  // Rows are laid out at stride cols: with 3 rows and a longest row of 4, a row of 2 at index 1
  // fills items 4 and 5 and has items 6 and 7 zeroed.
  for (int32_t i = 0; i < rows; ++i) {
    TRef<ISLRealBuffer> row = a.GetBuffer(i);
    // A null row counts as empty and becomes all zeros; the clip keeps n within the row stride.
    const uint32_t n = row ? MinU(row->GetSize(), static_cast<uint32_t>(cols)) : 0;
    double* at = d + static_cast<int64_t>(i) * cols;
    if (n) ippsCopy_64f(row->Read(), at, static_cast<int>(n));
    if (n < static_cast<uint32_t>(cols)) ippsZero_64f(at + n, static_cast<int>(cols - n));
  }
  return r;
}

TRef<ISLData> TSLRealBuffer::MakeCopy() { return TRef<ISLData>(static_cast<ISLRealBuffer*>(new TSLRealBuffer(this))); }

bool TSLRealBuffer::IsEqual(const TRef<ISLDataBuffer>& Other) {
  // Buffers of another class never compare equal, whatever their bytes; matching classes fall
  // through to the generic comparison.
  if (!InterfaceCast<TSLRealBuffer>(Arg(Other).GetInstance())) return false;
  return TSLGenericBuffer::IsEqual(Other);
}

void TSLRealBuffer::CopyRange(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) {
  ISLDataBuffer& dst = Arg(ADest);
  auto* real = InterfaceCast<TSLRealBuffer>(dst.GetInstance());
  // Destinations that are not real buffers are handed to CopyBytes before any count or index check
  // here.
  if (!real) { CopyBytes(ASourceIndex, dst, ADestIndex, ACount); return; }
  if (ACount < 1) return;
  // Bounds are checked in 64 bits so index plus count cannot wrap; the source is checked before
  // the destination.
  if (ASourceIndex < 0 || static_cast<int64_t>(ASourceIndex) + ACount > GetSize()) RaiseIndexError(ASourceIndex);
  if (ADestIndex < 0 || static_cast<int64_t>(ADestIndex) + ACount > real->GetSize()) RaiseIndexError(ADestIndex);
  // The destination's Modify comes before the source Read, so the overlap test compares the
  // pointers each side will actually use.
  double* d = real->Modify();
  const double* src = Read() + ASourceIndex;
  // Within one block the ranges may overlap: copied as from the unchanged source.
  if (KvOverlaps(src, uint64_t(ACount) * 8, d + ADestIndex, uint64_t(ACount) * 8)) ippsMove_64f(src, d + ADestIndex, ACount);
  else ippsCopy_64f(src, d + ADestIndex, ACount);
}

TRef<ISLRealBufferAccess> TSLRealBuffer::Data(TBufferAccessModes AMode) {
  return MakeTypedAccess<double, ISLRealBufferAccess>(this, AMode);
}

double TSLRealBuffer::GetItem(int32_t Index) {
  if (Index < 0 || static_cast<uint32_t>(Index) >= GetSize()) RaiseIndexError(Index);
  return Read()[Index];
}

void TSLRealBuffer::SetItem(int32_t Index, double Value) {
  double* p = Modify();
  if (Index < 0 || static_cast<uint32_t>(Index) >= GetSize()) RaiseIndexError(Index);
  p[Index] = Value;
}

// ---------------------------------------------------------------- arithmetic
void TSLRealBuffer::Add(const TRef<ISLRealBuffer>& Right) {
  // Sizes 10 and 4 change only the first 4 items; the rest stay as they were.
  const uint32_t n = MinU(GetSize(), Arg(Right).GetSize());
  // The extra reference keeps Right alive while its read pointer is in use, also when Right is
  // this buffer.
  TRef<ISLRealBuffer> hold = Right;
  const double* s = Right->Read();
  ippsAdd_64f_I(s, Modify(), KvLen(n));
}

void TSLRealBuffer::Subtract(const TRef<ISLRealBuffer>& Right) {
  const uint32_t n = MinU(GetSize(), Arg(Right).GetSize());
  TRef<ISLRealBuffer> hold = Right;
  const double* s = Right->Read();
  ippsSub_64f_I(s, Modify(), KvLen(n));
}

void TSLRealBuffer::Multiply(const TRef<ISLRealBuffer>& Right) {
  const uint32_t n = MinU(GetSize(), Arg(Right).GetSize());
  TRef<ISLRealBuffer> hold = Right;
  const double* s = Right->Read();
  ippsMul_64f_I(s, Modify(), KvLen(n));
}

// Zero divisors: +1e15 for a positive dividend, -1e14 for a negative one,
// 0.0 for zero (the quotient is NaN).
void RepairZeroDivisors(double* ADst, const double* ADivisor, int64_t n) {
  // By this point ADst holds the quotients, so the signs tested are those of x / 0: +inf becomes
  // 1e15, -inf becomes -1e14, and 0 / 0, which is NaN, becomes 0.
  for (int64_t i = 0; i < n; ++i) {
    if (ADivisor[i] != 0.0) continue;
    if (std::isnan(ADst[i])) ADst[i] = 0.0;
    else if (ADst[i] > 0) ADst[i] = 1e15;
    else ADst[i] = -1e14;
  }
}

void TSLRealBuffer::Divide(const TRef<ISLRealBuffer>& Right) {
  const uint32_t n = MinU(GetSize(), Arg(Right).GetSize());
  TRef<ISLRealBuffer> hold = Right;
  double* d = Modify();
  const double* s = Right->Read();
  // Divisors in the items being divided (x.Divide(x)) are read from a copy:
  // the repair must see them as they were.
  std::vector<double> own;
  if (KvOverlaps(s, uint64_t(n) * 8, d, uint64_t(n) * 8)) {
    own.assign(s, s + n);
    s = own.data();
  }
  // The repair pass runs only when the kernel reports a zero divisor; other statuses are not
  // examined.
  if (ippsDiv_64f_I(s, d, KvLen(n)) == ippStsDivByZero) RepairZeroDivisors(d, s, n);
}

void TSLRealBuffer::SetValue(double AValue) { ippsSet_64f(AValue, Write(), KvLen(GetSize())); }
// AddValue and SubtractValue skip 0, MultiplyValue skips 1, and DivideValue returns for 0 and 1,
// leaving the buffer unchanged in each of those cases.
void TSLRealBuffer::AddValue(double AValue) { if (AValue != 0) ippsAddC_64f_I(AValue, Modify(), KvLen(GetSize())); }
void TSLRealBuffer::SubtractValue(double AValue) { if (AValue != 0) ippsSubC_64f_I(AValue, Modify(), KvLen(GetSize())); }
void TSLRealBuffer::MultiplyValue(double AValue) { if (AValue != 1) ippsMulC_64f_I(AValue, Modify(), KvLen(GetSize())); }
void TSLRealBuffer::DivideValue(double AValue) {
  if (AValue == 0 || AValue == 1) return;
  ippsDivC_64f_I(AValue, Modify(), KvLen(GetSize()));
}
void TSLRealBuffer::Zero() { ippsZero_64f(Write(), KvLen(GetSize())); }

// ---------------------------------------------------------------- conversions
void TSLRealBuffer::ToInt(int32_t* OutBuffer, bool ARound) {
  // OutBuffer must have room for GetSize items; ARound selects rounding to nearest, otherwise
  // truncation toward zero, with no scaling.
  ippsConvert_64f32s_Sfs(Read(), OutBuffer, KvLen(GetSize()), ARound ? ippRndNear : ippRndZero, 0);
}

void TSLRealBuffer::ToShort(int16_t* OutBuffer, bool ARound) {
  const double* s = Read();
  for (uint32_t i = 0, n = GetSize(); i < n; ++i) {
    // Rounding or truncation comes first and the 16-bit wrap after it: 70000 gives 4464 and -1
    // gives -1.
    const double v = ARound ? std::nearbyint(s[i]) : std::trunc(s[i]);
    // Low 16 bits of the 64-bit integer; values beyond it (and NaN) give 0.
    int64_t w = 0;
    // The 9.2e18 bound keeps the cast inside the int64 range, whose maximum is about 9.22e18.
    if (std::isfinite(v) && v > -9.2e18 && v < 9.2e18) w = static_cast<int64_t>(v);
    OutBuffer[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(w) & 0xFFFFu));
  }
}

void TSLRealBuffer::ToSingle(float* OutBuffer) { ippsConvert_64f32f(Read(), OutBuffer, KvLen(GetSize())); }
// The From conversions overwrite every item, reading exactly GetSize values from InBuffer.
void TSLRealBuffer::FromInt(const int32_t* InBuffer) { ippsConvert_32s64f(InBuffer, Write(), KvLen(GetSize())); }
void TSLRealBuffer::FromShort(const int16_t* InBuffer) { ippsConvert_16s64f_Sfs(InBuffer, Write(), KvLen(GetSize()), 0); }
void TSLRealBuffer::FromSingle(const float* InBuffer) { ippsConvert_32f64f(InBuffer, Write(), KvLen(GetSize())); }

// ---------------------------------------------------------------- unary and "From" forms
void TSLRealBuffer::NormalizeFrom(const TRef<ISLRealBuffer>& Src, double Offset, double Factor) {
  // Held for the whole call, so the source stays alive while the kernel reads it.
  TRef<ISLRealBuffer> src = Src;  // may share this buffer's block
  const uint32_t n = MinU(GetSize(), Arg(src).GetSize());
  GuardedWrite<TSLRealBuffer, double>(*this, n, [&](double* d) {
    return ippsNormalize_64f(src->Read(), d, KvLen(n), Offset, Factor);
  });
}

void TSLRealBuffer::Normalize(double Offset, double Factor) {
  // A second reference on this buffer's own block serves as the source, so the in-place form
  // reuses NormalizeFrom and its restore on a refused kernel.
  TRef<ISLRealBuffer> copy = CreateCopy(TRef<ISLRealBuffer>(this));
  NormalizeFrom(copy, Offset, Factor);
}

void TSLRealBuffer::Threshold(double AThreshold, TSLThresholdType AType) {
  ippsThreshold_64f_I(Modify(), KvLen(GetSize()), AThreshold, RelOp(AType));
}

void TSLRealBuffer::ThresholdFrom(const TRef<ISLRealBuffer>& Src, double AThreshold, TSLThresholdType AType) {
  TRef<ISLRealBuffer> src = Src;
  const uint32_t n = MinU(GetSize(), Arg(src).GetSize());  // never past the source
  GuardedWrite<TSLRealBuffer, double>(*this, n, [&](double* d) {
    return ippsThreshold_64f(src->Read(), d, KvLen(n), AThreshold, RelOp(AType));
  });
}

// Each use defines the in-place form over the whole buffer and the From form over the shorter
// length through GuardedWrite.
#define KV_REAL_UNARY(Name, KernelI, Kernel)                                                \
  void TSLRealBuffer::Name() { KernelI(Modify(), KvLen(GetSize())); }                       \
  void TSLRealBuffer::Name##From(const TRef<ISLRealBuffer>& Src) {                          \
    TRef<ISLRealBuffer> src = Src;                                                          \
    const uint32_t n = MinU(GetSize(), Arg(src).GetSize());                                 \
    GuardedWrite<TSLRealBuffer, double>(*this, n, [&](double* d) { return Kernel(src->Read(), d, KvLen(n)); }); \
  }

KV_REAL_UNARY(Sqr, ippsSqr_64f_I, ippsSqr_64f)
KV_REAL_UNARY(Sqrt, ippsSqrt_64f_I, ippsSqrt_64f)
KV_REAL_UNARY(Abs, ippsAbs_64f_I, ippsAbs_64f)

// ---------------------------------------------------------------- extremes and comparisons
double TSLRealBuffer::GetMinRestricted(int32_t IndexBegin, int32_t IndexEnd) {
  const int64_t size = GetSize();
  // Negative bounds clamp to 0 and bounds past the end to the last item: size 5 with 3 and 10
  // scans items 3 to 4; an empty buffer drives b to -1 and answers 0.
  int64_t b = IndexBegin < 0 ? 0 : IndexBegin;
  int64_t e = IndexEnd < 0 ? 0 : IndexEnd;
  if (e >= size) e = size - 1;
  if (b >= size) b = size - 1;
  if (e < b || b < 0) return 0.0;
  const double* p = Read();
  double r = p[b];
  // Values of exactly plus or minus DBL_MAX are skipped as non-data; a first value at or below
  // -DBL_MAX starts the minimum at 0, so that value followed by 5 answers 0.
  if (r == DBL_MAX || r <= -DBL_MAX) r = 0.0;
  for (int64_t i = b + 1; i <= e; ++i) {
    const double v = p[i];
    if (v == DBL_MAX || v == -DBL_MAX) continue;
    if (v < r) r = v;
  }
  return r;
}

double TSLRealBuffer::GetMaxRestricted(int32_t IndexBegin, int32_t IndexEnd) {
  const int64_t size = GetSize();
  int64_t b = IndexBegin < 0 ? 0 : IndexBegin;
  int64_t e = IndexEnd < 0 ? 0 : IndexEnd;
  if (e >= size) e = size - 1;
  if (b >= size) b = size - 1;
  if (e < b || b < 0) return 0.0;
  const double* p = Read();
  // Same clamps as GetMinRestricted; a leading plus or minus DBL_MAX starts the maximum at 0, so a
  // range holding only negatives after it answers 0.
  double r = p[b];
  if (r == DBL_MAX || r == -DBL_MAX) r = 0.0;
  for (int64_t i = b + 1; i <= e; ++i) {
    const double v = p[i];
    if (v == DBL_MAX || v == -DBL_MAX) continue;
    if (v > r) r = v;
  }
  return r;
}

bool TSLRealBuffer::IsEqualToValue(double AValue) {
  // An empty buffer answers true; a NaN item, or a NaN AValue, answers false whenever there is at
  // least one item.
  const double* p = Read();
  for (uint32_t i = 0, n = GetSize(); i < n; ++i)
    if (p[i] != AValue) return false;
  return true;
}

}  // namespace kv
