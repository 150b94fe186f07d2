// Audio buffer operations: arithmetic with another buffer, with a value over
// the whole block or one channel, filling, scaling, the speaker-mapped copy
// and the sample-width conversion, over the PCM kernels.
#include <algorithm>
#include <climits>
#include <vector>

#include "data/ALSimpleAudioBuffer.h"
#include "data/SLBufferKernels.h"
#include "kernels/ALPcm.h"
#include "kernels/SLDirect.h"
#include "kernels/ippi.h"

namespace kv {

namespace {

inline IppiSize Column(uint64_t ARows) { return IppiSize{1, KvLen(ARows)}; }
inline Ipp16s* S16(uint8_t* p) { return reinterpret_cast<Ipp16s*>(p); }
inline const Ipp16s* S16(const uint8_t* p) { return reinterpret_cast<const Ipp16s*>(p); }
inline Ipp32s* S32(uint8_t* p) { return reinterpret_cast<Ipp32s*>(p); }
inline const Ipp32s* S32(const uint8_t* p) { return reinterpret_cast<const Ipp32s*>(p); }

enum class TOp { Add, Sub, Mul, Div };

int32_t ReadSample(const uint8_t* p, uint32_t AWidth) {
  switch (AWidth) {
    case 8: return p[0];
    case 16: return *S16(p);
    case 24: return Read24BitSample(p);
    default: return *S32(p);
  }
}

// Number of leading samples of a column (ACount samples AStep bytes apart)
// that an integer division may take: stops at a zero divisor (or at INT_MIN
// divided by -1 for 32 bits); AFault tells which error ends it.
uint64_t SafeDivisions(const uint8_t* ADivisors, const uint8_t* ADividends, int AStep, int ADividendStep, uint32_t AWidth,
                       uint64_t ACount, int& AFault) {
  AFault = 0;
  for (uint64_t i = 0; i < ACount; ++i) {
    const int32_t d = ReadSample(ADivisors + i * AStep, AWidth);
    if (d == 0) { AFault = 1; return i; }
    if (AWidth == 32 && d == -1 && ADividends && ReadSample(ADividends + i * ADividendStep, AWidth) == INT32_MIN) {
      AFault = 2;
      return i;
    }
  }
  return ACount;
}

[[noreturn]] void RaiseDivisionFault(int AFault) {
  if (AFault == 2) throw EIntOverflow();
  throw EDivByZero();
}

}  // namespace

// ---------------------------------------------------------------- width conversion
void TALAudioBuffer::ConvertSampleBits(const uint8_t* ASource, uint32_t ASourceWidth, uint32_t ASourceStep, uint8_t* ADest,
                                       uint32_t ADestWidth, uint32_t ADestStep, uint32_t ACount) {
  if (ASourceWidth == ADestWidth || ACount == 0) return;
  const IppiSize roi = Column(ACount);
  const int ss = static_cast<int>(ASourceStep), ds = static_cast<int>(ADestStep);
  switch (ASourceWidth * 100 + ADestWidth) {
    case 816: ippiScale_8u16s_C1R(ASource, ss, S16(ADest), ds, roi); break;
    case 824: Convert_8u127_24s_C1R(ASource, ss, ADest, ds, roi); break;
    case 832: ippiScale_8u32s_C1R(ASource, ss, S32(ADest), ds, roi); break;
    case 1608: ippiScale_16s8u_C1R(S16(ASource), ss, ADest, ds, roi, ippAlgHintFast); break;
    case 1624: Convert_16s24s_C1R(S16(ASource), ss, ADest, ds, roi); break;
    case 1632: Convert_16s32s_C1R(S16(ASource), ss, S32(ADest), ds, roi); break;
    case 2408: Convert_24s8u127_C1R(ASource, ss, ADest, ds, roi); break;
    case 2416: Convert_24s16s_C1R(ASource, ss, S16(ADest), ds, roi); break;
    case 2432: Convert_24s32s_C1R(ASource, ss, S32(ADest), ds, roi); break;
    case 3208: ippiScale_32s8u_C1R(S32(ASource), ss, ADest, ds, roi, ippAlgHintFast); break;
    case 3216: Convert_32s16s_C1R(S32(ASource), ss, S16(ADest), ds, roi); break;
    case 3224: Convert_32s24s_C1R(S32(ASource), ss, ADest, ds, roi); break;
    default: break;  // a width outside 8, 16, 24, 32
  }
}

// ---------------------------------------------------------------- speaker-mapped copy
void TALAudioBuffer::CopyRange(int32_t ASourceIndex, const TRef<ISLDataBuffer>& ADest, int32_t ADestIndex, int32_t ACount) {
  KvAssert(ADest != nullptr, "ALSimpleAudioBuffer");
  auto* d = InterfaceCast<TALAudioBuffer>(ADest->GetInstance());
  if (!d) { CopyBytes(ASourceIndex, *ADest, ADestIndex, ACount); return; }
  if (ACount < 1) return;
  if (ASourceIndex < 0 || static_cast<int64_t>(ASourceIndex) + ACount > GetSize()) RaiseIndexError(ASourceIndex);
  if (ADestIndex < 0 || static_cast<int64_t>(ADestIndex) + ACount > d->GetSize()) RaiseIndexError(ADestIndex);
  // Copying within one buffer: read from a held copy of the old frames.
  TRef<TALAudioBuffer> held = CreateEx(*this);
  TALAudioBuffer& s = *held;
  const uint32_t sw = s.FSampleBitWidth, dw = d->FSampleBitWidth;
  const uint8_t* sBase = s.Read() + static_cast<uint64_t>(s.FDataStep) * ASourceIndex;
  uint8_t* dBase = d->Modify() + static_cast<uint64_t>(d->FDataStep) * ADestIndex;
  struct TPair { uint32_t S, D; };
  TPair pairs[kSpeakerCount];
  uint32_t clear[kSpeakerCount];
  int nPairs = 0, nClear = 0;
  uint32_t si = 0, di = 0;
  for (int pos = 0; pos < kSpeakerCount; ++pos) {
    const bool inS = (s.FChannelMask.Mask >> pos) & 1u, inD = (d->FChannelMask.Mask >> pos) & 1u;
    if (inS && inD) {
      if (si < s.FChannels && di < d->FChannels) pairs[nPairs++] = {si, di};
      if (static_cast<uint32_t>(nPairs) >= s.FChannels && static_cast<uint32_t>(nPairs) >= d->FChannels) break;
    } else if (inD && di < d->FChannels) {
      clear[nClear++] = di;
    }
    if (inS) ++si;
    if (inD) ++di;
  }
  const IppiSize roi = Column(static_cast<uint32_t>(ACount));
  const int ss = static_cast<int>(s.FDataStep), ds = static_cast<int>(d->FDataStep);
  for (int k = 0; k < nClear; ++k) {
    uint8_t* p = dBase + clear[k] * (dw / 8);
    switch (dw) {
      case 8: ippiSet_8u_C1R(0, p, ds, roi); break;
      case 16: ippiSet_16s_C1R(0, S16(p), ds, roi); break;
      case 24: Set_24s_C1R(0, p, ds, roi); break;
      case 32: ippiSet_32s_C1R(0, S32(p), ds, roi); break;
      default: break;
    }
  }
  for (int k = 0; k < nPairs; ++k) {
    const uint8_t* sp = sBase + pairs[k].S * (sw / 8);
    uint8_t* dp = dBase + pairs[k].D * (dw / 8);
    if (sw != dw) {
      ConvertSampleBits(sp, sw, s.FDataStep, dp, dw, d->FDataStep, static_cast<uint32_t>(ACount));
      continue;
    }
    switch (dw) {
      case 8: ippiCopy_8u_C1R(sp, ss, dp, ds, roi); break;
      case 16: ippiCopy_16s_C1R(S16(sp), ss, S16(dp), ds, roi); break;
      case 24: Copy_24s_C1R(sp, ss, dp, ds, roi); break;
      case 32: ippiCopy_32s_C1R(S32(sp), ss, S32(dp), ds, roi); break;
      default: break;
    }
  }
}

// ---------------------------------------------------------------- arithmetic with another buffer
namespace {

void CombineColumn(TOp AOp, uint32_t AValidBits, uint32_t AContainer, const uint8_t* s, int ss, uint8_t* d, int ds, uint64_t F) {
  const IppiSize roi = Column(F);
  if (AValidBits <= 8) {
    switch (AOp) {
      case TOp::Add: Add_8u127_C1IR(s, ss, d, ds, roi); break;
      case TOp::Sub: Sub_8u127_C1IR(s, ss, d, ds, roi); break;
      case TOp::Mul: Mul_8u127_C1IR(s, ss, d, ds, roi); break;
      case TOp::Div: Div_8u127_C1IR(s, ss, d, ds, roi); break;
    }
  } else if (AValidBits <= 16) {
    switch (AOp) {
      case TOp::Add: ippiAdd_16s_C1IRSfs(S16(s), ss, S16(d), ds, roi, 0); break;
      case TOp::Sub: ippiSub_16s_C1IRSfs(S16(s), ss, S16(d), ds, roi, 0); break;
      case TOp::Mul: ippiMul_16s_C1IRSfs(S16(s), ss, S16(d), ds, roi, 0); break;
      case TOp::Div: ippiDiv_16s_C1IRSfs(S16(s), ss, S16(d), ds, roi, 0); break;
    }
  } else if (AContainer == 24) {
    switch (AOp) {
      case TOp::Add: Add_24s_C1IR(s, ss, d, ds, roi); break;
      case TOp::Sub: Sub_24s_C1IR(s, ss, d, ds, roi); break;
      case TOp::Mul: Mul_24s_C1IR(s, ss, d, ds, roi); break;
      case TOp::Div: Div_24s_C1IR(s, ss, d, ds, roi); break;
    }
  } else if (AContainer == 32) {
    switch (AOp) {
      case TOp::Add: Add_32s_C1IR(S32(s), ss, S32(d), ds, roi); break;
      case TOp::Sub: Sub_32s_C1IR(S32(s), ss, S32(d), ds, roi); break;
      case TOp::Mul: Mul_32s_C1IR(S32(s), ss, S32(d), ds, roi); break;
      case TOp::Div: Div_32s_C1IR(S32(s), ss, S32(d), ds, roi); break;
    }
  }
}

}  // namespace

static void CombineBuffers(TALAudioBuffer& A, const TRef<IALAudioBuffer>& AOther, TOp AOp) {
  KvAssert(AOther != nullptr, "ALSimpleAudioBuffer");
  TRef<IALAudioBuffer> o = AOther;
  const uint32_t width = A.GetSampleBitWidth();
  // Both buffers must hold samples of one container width.
  KvAssert(o->GetSampleBitWidth() == width, "ALSimpleAudioBuffer");
  const uint64_t F = std::min(A.GetSize(), o->GetSize());
  if (F == 0) return;
  struct TPair { uint32_t D, S; };
  std::vector<TPair> pairs;
  const uint32_t ch = A.GetChannels(), och = o->GetChannels();
  if (och == 1) {
    for (uint32_t c = 0; c < ch; ++c) pairs.push_back({c, 0});
  } else {
    uint32_t di = 0, si = 0;
    const uint32_t dm = A.GetChannelMask().Mask, sm = o->GetChannelMask().Mask;
    for (int pos = 0; pos < kSpeakerCount; ++pos) {
      const bool inD = (dm >> pos) & 1u, inS = (sm >> pos) & 1u;
      if (inD && inS && di < ch && si < och) pairs.push_back({di, si});
      if (inD) ++di;
      if (inS) ++si;
    }
  }
  uint8_t* d = A.Modify();
  const uint8_t* s = o->Read();
  const int ds = static_cast<int>(A.GetDataStep()), ss = static_cast<int>(o->GetDataStep());
  const uint32_t bytes = width / 8;
  const bool intDivision = AOp == TOp::Div && A.GetBitsPerSample() > 16 && (width == 24 || width == 32);
  for (const TPair& pair : pairs) {
    uint8_t* dc = d + pair.D * bytes;
    const uint8_t* sc = s + pair.S * bytes;
    uint64_t rows = F;
    int fault = 0;
    if (intDivision) rows = SafeDivisions(sc, dc, ss, ds, width, F, fault);
    CombineColumn(AOp, A.GetBitsPerSample(), width, sc, ss, dc, ds, rows);
    if (fault) RaiseDivisionFault(fault);
  }
}

void TALAudioBuffer::Add(const TRef<IALAudioBuffer>& AOther) { CombineBuffers(*this, AOther, TOp::Add); }
void TALAudioBuffer::Subtract(const TRef<IALAudioBuffer>& AOther) { CombineBuffers(*this, AOther, TOp::Sub); }
void TALAudioBuffer::Multiply(const TRef<IALAudioBuffer>& AOther) { CombineBuffers(*this, AOther, TOp::Mul); }
void TALAudioBuffer::Divide(const TRef<IALAudioBuffer>& AOther) { CombineBuffers(*this, AOther, TOp::Div); }

// ---------------------------------------------------------------- whole buffer with a value
static void ValueOp(TALAudioBuffer& A, TOp AOp, int32_t v) {
  const uint32_t width = A.GetSampleBitWidth();
  if (width != 8 && width != 16 && width != 24 && width != 32) return;
  const uint64_t count = A.GetByteSize() / (width / 8);
  if (count == 0) return;
  if (AOp == TOp::Div && v == 0 && (width == 24 || width == 32)) throw EDivByZero();
  const int len = KvLen(count);
  const Ipp8u b = static_cast<Ipp8u>(v);
  const Ipp16s h = static_cast<Ipp16s>(v);
  if (A.WritesInPlace()) {
    uint8_t* p = A.Read();  // sole owner: in place, no copy needed
    switch (width * 10 + static_cast<int>(AOp)) {
      case 80: ippsAddC_8u_ISfs(b, p, len, 0); break;
      case 81: ippsSubC_8u_ISfs(b, p, len, 0); break;
      case 82: ippsMulC_8u_ISfs(b, p, len, 0); break;
      case 83: ippsDivC_8u_ISfs(b, p, len, 0); break;
      case 160: ippsAddC_16s_ISfs(h, S16(p), len, 0); break;
      case 161: ippsSubC_16s_ISfs(h, S16(p), len, 0); break;
      case 162: ippsMulC_16s_ISfs(h, S16(p), len, 0); break;
      case 163: ippsDivC_16s_ISfs(h, S16(p), len, 0); break;
      case 240: AddC_24s_I(v, p, len); break;
      case 241: SubCC_24s_I(v, p, len); break;
      case 242: MulCC_24s_I(v, p, len); break;
      case 243: DivCC_24s_I(v, p, len); break;
      case 320: ippsAddC_32s_ISfs(v, S32(p), len, 0); break;
      case 321: ippsSubC_32s_ISfs(v, S32(p), len, 0); break;
      case 322: ippsMulC_32s_ISfs(v, S32(p), len, 0); break;
      case 323: DivC_32s_I(v, S32(p), len, 0); break;
      default: break;
    }
    return;
  }
  // Shared: read the old block through a second holder and write every
  // sample into a fresh block (no copy of the old frames first).
  TRef<TALAudioBuffer> src = TALAudioBuffer::CreateEx(A);
  const uint8_t* s = src->Read();
  uint8_t* p = A.Write();
  switch (width * 10 + static_cast<int>(AOp)) {
    case 80: ippsAddC_8u_Sfs(s, b, p, len, 0); break;
    case 81: ippsSubC_8u_Sfs(s, b, p, len, 0); break;
    case 82: ippsMulC_8u_Sfs(s, b, p, len, 0); break;
    case 83: if (b == 0) KvCopyBytes(s, p, count); else ippsDivC_8u_Sfs(s, b, p, len, 0); break;
    case 160: ippsAddC_16s_Sfs(S16(s), h, S16(p), len, 0); break;
    case 161: ippsSubC_16s_Sfs(S16(s), h, S16(p), len, 0); break;
    case 162: ippsMulC_16s_Sfs(S16(s), h, S16(p), len, 0); break;
    case 163: if (h == 0) KvCopyBytes(s, p, count * 2); else ippsDivC_16s_Sfs(S16(s), h, S16(p), len, 0); break;
    case 240: AddC_24s(s, v, p, len); break;
    case 241: SubCC_24s(s, v, p, len); break;
    case 242: MulCC_24s(s, v, p, len); break;
    case 243: DivCC_24s(s, v, p, len); break;
    case 320: ippsAddC_32s_Sfs(S32(s), v, S32(p), len, 0); break;
    case 321: ippsSubC_32s_Sfs(S32(s), v, S32(p), len, 0); break;
    case 322: ippsMulC_32s_Sfs(S32(s), v, S32(p), len, 0); break;
    case 323: DivC_32s(S32(s), v, S32(p), len, 0); break;
    default: break;
  }
}

void TALAudioBuffer::AddValue(int32_t AValue) { ValueOp(*this, TOp::Add, AValue); }
void TALAudioBuffer::SubtractValue(int32_t AValue) { ValueOp(*this, TOp::Sub, AValue); }
void TALAudioBuffer::MultiplyValue(int32_t AValue) { ValueOp(*this, TOp::Mul, AValue); }
void TALAudioBuffer::DivideValue(int32_t AValue) { ValueOp(*this, TOp::Div, AValue); }

void TALAudioBuffer::SetValue(int32_t AValue) {
  const uint32_t width = FSampleBitWidth;
  if (width != 8 && width != 16 && width != 24 && width != 32) return;
  const uint64_t count = GetByteSize() / (width / 8);
  uint8_t* p = Write();
  if (count == 0) return;
  switch (width) {
    case 8: ippsSet_8u(static_cast<Ipp8u>((static_cast<uint32_t>(AValue) + 127u) & 0xFFu), p, KvLen(count)); break;
    case 16: ippsSet_16s(static_cast<Ipp16s>(AValue), S16(p), KvLen(count)); break;
    case 24: Set_24s(AValue, p, KvLen(count)); break;
    case 32: ippsSet_32s(AValue, S32(p), KvLen(count)); break;
  }
}

void TALAudioBuffer::Clear() {
  const uint32_t width = FSampleBitWidth;
  if (width == 8) { SetValue(0); return; }
  if (width != 16 && width != 24 && width != 32) return;
  const uint64_t count = GetByteSize() / (width / 8);
  uint8_t* p = Write();
  if (count == 0) return;
  switch (width) {
    case 16: ippsZero_16s(S16(p), KvLen(count)); break;
    case 24: Zero_24s(p, KvLen(count)); break;
    case 32: ippsZero_32s(S32(p), KvLen(count)); break;
  }
}

// ---------------------------------------------------------------- one channel with a value
static void ChannelOp(TALAudioBuffer& A, uint32_t AChannel, TOp AOp, int32_t v) {
  if (AChannel >= A.GetChannels()) RaiseChannelError(AChannel);
  const uint32_t width = A.GetSampleBitWidth();
  const uint64_t F = A.GetSize();
  if (F == 0 || (width != 8 && width != 16 && width != 24 && width != 32)) return;
  if (AOp == TOp::Div && v == 0 && (width == 24 || width == 32)) throw EDivByZero();
  const int step = static_cast<int>(A.GetDataStep());
  // The other channels keep their samples: work in place on a private block.
  uint8_t* p = A.Modify() + static_cast<uint64_t>(AChannel) * (width / 8);
  uint64_t rows = F;
  int fault = 0;
  if (AOp == TOp::Div && width == 32 && v == -1) {
    for (rows = 0; rows < F && ReadSample(p + rows * step, 32) != INT32_MIN; ++rows) {}
    if (rows < F) fault = 2;
  }
  const IppiSize roi = Column(rows);
  const Ipp8u b = static_cast<Ipp8u>(v);
  const Ipp16s h = static_cast<Ipp16s>(v);
  switch (width * 10 + static_cast<int>(AOp)) {
    case 80: ippiAddC_8u_C1IRSfs(b, p, step, roi, 0); break;
    case 81: ippiSubC_8u_C1IRSfs(b, p, step, roi, 0); break;
    case 82: ippiMulC_8u_C1IRSfs(b, p, step, roi, 0); break;
    case 83: ippiDivC_8u_C1IRSfs(b, p, step, roi, 0); break;
    case 160: ippiAddC_16s_C1IRSfs(h, S16(p), step, roi, 0); break;
    case 161: ippiSubC_16s_C1IRSfs(h, S16(p), step, roi, 0); break;
    case 162: ippiMulC_16s_C1IRSfs(h, S16(p), step, roi, 0); break;
    case 163: ippiDivC_16s_C1IRSfs(h, S16(p), step, roi, 0); break;
    case 240: AddC_24s_C1IR(v, p, step, roi); break;
    case 241: SubCC_24s_C1IR(v, p, step, roi); break;
    case 242: MulCC_24s_C1IR(v, p, step, roi); break;
    case 243: DivCC_24s_C1IR(v, p, step, roi); break;
    case 320: AddC_32s_C1IR(v, S32(p), step, roi); break;
    case 321: SubCC_32s_C1IR(v, S32(p), step, roi); break;
    case 322: MulCC_32s_C1IR(v, S32(p), step, roi); break;
    case 323: DivCC_32s_C1IR(v, S32(p), step, roi); break;
    default: break;
  }
  if (fault) RaiseDivisionFault(fault);
}

void TALAudioBuffer::AddChannelValue(uint32_t AChannel, int32_t AValue) { ChannelOp(*this, AChannel, TOp::Add, AValue); }
void TALAudioBuffer::SubtractChannelValue(uint32_t AChannel, int32_t AValue) { ChannelOp(*this, AChannel, TOp::Sub, AValue); }
void TALAudioBuffer::MultiplyChannelValue(uint32_t AChannel, int32_t AValue) { ChannelOp(*this, AChannel, TOp::Mul, AValue); }
void TALAudioBuffer::DivideChannelValue(uint32_t AChannel, int32_t AValue) { ChannelOp(*this, AChannel, TOp::Div, AValue); }

void TALAudioBuffer::SetChannelValue(uint32_t AChannel, int32_t AValue) {
  if (AChannel >= FChannels) RaiseChannelError(AChannel);
  const uint32_t width = FSampleBitWidth;
  const uint64_t F = GetSize();
  if (F == 0 || (width != 8 && width != 16 && width != 24 && width != 32)) return;
  const int step = static_cast<int>(FDataStep);
  uint8_t* p = Modify() + static_cast<uint64_t>(AChannel) * (width / 8);
  const IppiSize roi = Column(F);
  switch (width) {
    case 8: ippiSet_8u_C1R(static_cast<Ipp8u>(AValue), p, step, roi); break;
    case 16: ippiSet_16s_C1R(static_cast<Ipp16s>(AValue), S16(p), step, roi); break;
    case 24: Set_24s_C1R(AValue, p, step, roi); break;
    case 32: ippiSet_32s_C1R(AValue, S32(p), step, roi); break;
  }
}

// ---------------------------------------------------------------- gain
void TALAudioBuffer::MultiplyByFloat(double AFactor) {
  if (AFactor == 1.0) return;
  const uint32_t width = FSampleBitWidth;
  if (width != 8 && width != 16 && width != 24 && width != 32) return;
  const uint64_t count = static_cast<uint64_t>(GetSize()) * FChannels;
  if (count == 0) return;
  const int step = static_cast<int>(width / 8);
  const IppiSize roi = Column(count);
  if (WritesInPlace()) {
    uint8_t* p = Read();
    switch (width) {
      case 8: MulFactor_8u_C1IR(p, step, roi, AFactor); break;
      case 16: MulFactor_16s_C1IR(S16(p), step, roi, AFactor); break;
      case 24: MulFactor_24s_C1IR(p, step, roi, AFactor); break;
      case 32: MulFactor_32s_C1IR(S32(p), step, roi, AFactor); break;
    }
    return;
  }
  TRef<TALAudioBuffer> src = CreateEx(*this);
  const uint8_t* s = src->Read();
  uint8_t* p = Write();
  switch (width) {
    case 8: MulFactor_8u_C1R(s, p, step, AFactor, roi); break;
    case 16: MulFactor_16s_C1R(S16(s), S16(p), step, AFactor, roi); break;
    case 24: MulFactor_24s_C1R(s, p, step, AFactor, roi); break;
    case 32: MulFactor_32s_C1R(S32(s), S32(p), step, AFactor, roi); break;
  }
}

}  // namespace kv
