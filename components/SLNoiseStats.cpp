/*
 * Implements the user bin list and the noise-statistics Fourier component. For a real stream,
 * CreateFFTSpec adds a complex plan whose forward transform divides by N. Per frame,
 * TransformFrame removes the offset of unsigned data, records the sample mean, windows the frame
 * and transforms it. ProcessSpectrum then scales the spectrum for the figures, fills the reused
 * result through CalculateStats (locate the bins, offer the bin mask, take the levels), restores
 * the outgoing scale and dispatches OnStatsAvailable by SynchronizeType. The bin list shares the
 * component lock, so a handler inside a frame must use WriteSection.
 */
#include "components/SLNoiseStats.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <new>
#include <numbers>

#include "data/SLExceptions.h"
#include "kernels/Aligned.h"
#include "kernels/ipps.h"

namespace kv {

// ---------------------------------------------------------------- bin mask

int32_t TSLBinMask::Count() const {
  TLockSection s = TLockSection::Read(*FLock);
  return static_cast<int32_t>(FValues.size());
}

int32_t TSLBinMask::GetValue(int32_t AIndex) const {
  TLockSection s = TLockSection::Read(*FLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FValues.size()) RaiseIndexError(AIndex);
  return FValues[static_cast<size_t>(AIndex)];
}

void TSLBinMask::SetValue(int32_t AIndex, int32_t AValue) {
  TLockSection s = TLockSection::Write(*FLock);
  // A refused section leaves the list unchanged and raises nothing.
  if (!s) return;
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FValues.size()) RaiseIndexError(AIndex);
  FValues[static_cast<size_t>(AIndex)] = AValue;
}

void TSLBinMask::Add(int32_t AValue) {
  TLockSection s = TLockSection::Write(*FLock);
  if (!s) return;
  FValues.push_back(AValue);
  Report();
}

void TSLBinMask::Clear() {
  TLockSection s = TLockSection::Write(*FLock);
  if (!s) return;
  FValues.clear();
  Report();
}

void TSLBinMask::Assign(const TSLBinMask& ASource) {
  if (&ASource == this) return;
  // The source is copied under its own read section before this write section is taken, so the two
  // sections never overlap.
  const std::vector<int32_t> values = ASource.Values();
  TLockSection s = TLockSection::Write(*FLock);
  if (!s) return;
  FValues = values;
  Report();
}

void TSLBinMask::BeginUpdate() {
  TLockSection s = TLockSection::Write(*FLock);
  ++FUpdateCounter;
}

void TSLBinMask::EndUpdate() {
  TLockSection s = TLockSection::Write(*FLock);
  // An EndUpdate without a matching BeginUpdate leaves the counter at 0 and only flushes a held
  // report.
  if (FUpdateCounter > 0) --FUpdateCounter;
  if (FUpdateCounter == 0 && FChanged) {
    FChanged = false;
    Changed();
  }
}

std::vector<int32_t> TSLBinMask::Values() const {
  TLockSection s = TLockSection::Read(*FLock);
  return FValues;
}

void TSLBinMask::WriteValues(IWriter& AWriter) const {
  const std::vector<int32_t> values = Values();
  // An empty list writes nothing, so reading such a stream back keeps the values already held.
  if (values.empty()) return;
  AWriter.WriteArray("Values", [&](IArrayWriter& AArray) {
    for (int32_t v : values) AArray.WriteInt64(v);
  });
}

void TSLBinMask::ReadValues(IReader& AReader) {
  std::vector<int32_t> values;
  // The array is parsed into a local before the section is taken; a missing or refused read
  // changes nothing.
  const bool present = AReader.ReadArray("Values", [&](IArrayReader& AArray) {
    while (AArray.Next()) values.push_back(static_cast<int32_t>(AArray.AsInt64()));
  });
  if (!present) return;
  TLockSection s = TLockSection::Write(*FLock);
  if (!s) return;
  FValues = std::move(values);
  Report();
}

void TSLBinMask::Report() {
  // Runs with the write section held; inside BeginUpdate/EndUpdate only the flag is set, and
  // EndUpdate gives the single report.
  if (FUpdateCounter > 0) {
    FChanged = true;
    return;
  }
  Changed();
}

// ---------------------------------------------------------------- component

namespace {

// The spur guard each window type keeps around the fundamental.
uint32_t GuardWidthOf(TSLExtendedWindowType AType) {
  switch (AType) {
    case xwtBartlett: return 40;
    case xwtBlackman:
    case xwtHanning: return 20;
    case xwtCosSum:
    case xwtFlatTop: return 10;
    // Every other type keeps no guard.
    default: return 0;
  }
}

// Relies on the enum's declaration order: every type from xwtBartlett to xwtKaiser counts as
// scaled.
bool ScaledWindow(TSLExtendedWindowType AType) { return AType >= xwtBartlett && AType <= xwtKaiser; }

}  // namespace

void TSLNoiseStats::TPlanFree::operator()(IppsFFTSpec_C_64fc* ASpec) const noexcept {
  if (ASpec) ippsFFTFree_C_64fc(ASpec);
}

TSLNoiseStats::TSLNoiseStats(TLockComponent* AOwner) : TSLFourierBase(AOwner) {
  // With the defaults -32767 and 32767 the data is signed and the range is 65534.
  UpdateDataRange();
  // The mask's change reports need no action: it is read afresh every frame.
  FBinMask = std::make_unique<TSLBinMask>(this, FLock, [] {});
  // Unlike TSLFourier, the statistics start with fnNormalize.
  FNormalize = fnNormalize;
}

TSLNoiseStats::~TSLNoiseStats() = default;

TLockSection TSLNoiseStats::WriteSection() const {
  IChangeNotifyLock& out = OutputLock();
  if (!out.ThreadHold().Empty()) return TLockSection::Write(out);
  return TLockSection::Write(*FLock);
}

TLockSection TSLNoiseStats::ReadSection() const {
  IChangeNotifyLock& out = OutputLock();
  if (!out.ThreadHold().Empty()) return TLockSection::Read(out);
  return TLockSection::Read(*FLock);
}

int64_t TSLNoiseStats::FrameSize() const {
  // Without a frame the size follows the configured Order rather than FCurrentOrder: Order 10
  // gives 1024, so mask flags made before a start hold 512 entries.
  if (FConvertionBuffer) return FConvertionBuffer->GetSize();
  return int64_t{1} << FOrder;
}

bool TSLNoiseStats::SetMinDataVal(double AValue) {
  return SetProperty(FMinDataVal, AValue, [this] { UpdateDataRange(); });
}

bool TSLNoiseStats::SetMaxDataVal(double AValue) {
  return SetProperty(FMaxDataVal, AValue, [this] { UpdateDataRange(); });
}

TSLBinMaskOpportunityEvent TSLNoiseStats::OnBinMaskOpportunity() const {
  TLockSection s = ReadSection();
  return FOnBinMaskOpportunity;
}

void TSLNoiseStats::SetOnBinMaskOpportunity(TSLBinMaskOpportunityEvent AValue) {
  TLockSection s = WriteSection();
  if (s) FOnBinMaskOpportunity = std::move(AValue);
}

TSLNoiseStatsNotifyEvent TSLNoiseStats::OnStatsAvailable() const {
  TLockSection s = ReadSection();
  return FOnStatsAvailable;
}

void TSLNoiseStats::SetOnStatsAvailable(TSLNoiseStatsNotifyEvent AValue) {
  TLockSection s = WriteSection();
  if (s) FOnStatsAvailable = std::move(AValue);
}

bool TSLNoiseStats::SetWindowType(TSLExtendedWindowType AValue) {
  // The threshold and Alpha are written only when the base accepted the new type, as separate
  // property writes after it.
  if (!TSLFourierBase::SetWindowType(AValue)) return false;
  switch (AValue) {
    case xwtBartlett:
    case xwtHamming:
    case xwtHanning: SetWindowThreshold(0.00001); break;
    case xwtBlackman:
      SetWindowThreshold(0.00001);
      SetAlpha(1.0);
      break;
    case xwtKaiser:
      SetWindowThreshold(0.00001);
      SetAlpha(0.1);
      break;
    case xwtFlatTop: SetWindowThreshold(0.0001); break;
    default: SetWindowThreshold(0.0); break;
  }
  return true;
}

void TSLNoiseStats::SetMaskBool(uint32_t X, bool AValue) {
  TLockSection s = WriteSection();
  if (!s) return;
  // Flags are sized lazily to N/2, and only when none exist yet.
  if (FBoolMask.empty()) FBoolMask.assign(static_cast<size_t>(FrameSize() / 2), 0);
  if (X >= FBoolMask.size()) RaiseIndexError(X);
  FBoolMask[X] = AValue ? 1 : 0;
  // Appended under the section already held (the mask shares this lock).
  FBinMask->FValues.push_back(static_cast<int32_t>(X));
  FBinMask->Report();
}

bool TSLNoiseStats::GetMaskBool(uint32_t X) const {
  TLockSection s = ReadSection();
  if (X >= FBoolMask.size()) RaiseIndexError(X);
  return FBoolMask[X] != 0;
}

void TSLNoiseStats::UpdateBoolMask() {
  if (!FConvertionBuffer) return;
  const int64_t half = FConvertionBuffer->GetSize() / 2;
  // The flags are rebuilt from the list alone: with N = 1024 there are 512 flags, and values such
  // as -1 or 600 are skipped.
  FBoolMask.assign(static_cast<size_t>(half), 0);
  for (int32_t v : FBinMask->FValues)
    if (v >= 0 && v < half) FBoolMask[static_cast<size_t>(v)] = 1;
}

void TSLNoiseStats::UpdateDataRange() {
  FSignedData = FMinDataVal < 0.0;
  double range = std::nearbyint(FMaxDataVal - FMinDataVal);
  // A NaN range, or one at or below INT32_MIN, fails this test and becomes INT32_MIN; with the
  // upper clamp this keeps the cast to int32_t defined.
  if (!(range > static_cast<double>(INT32_MIN))) range = range >= 0.0 ? 0.0 : static_cast<double>(INT32_MIN);
  if (range > static_cast<double>(INT32_MAX)) range = static_cast<double>(INT32_MAX);
  FNumDataBits = static_cast<uint32_t>(BitCount(static_cast<int32_t>(range)));
}

void TSLNoiseStats::CreateFFTSpec() {
  const int32_t order = FCurrentOrder;
  const int64_t n = int64_t{1} << order;
  // Every frame's spectrum is a complex buffer of N bins: a frame whose
  // spectrum passes the largest block the heap helpers give cannot be
  // measured.
  if (n > kMaxAlignedBytes / static_cast<int64_t>(sizeof(TOWRealComplex))) throw EOutOfMemory();
  TSLFourierBase::CreateFFTSpec();
  FIntStateCplx.reset();
  if (!FIsComplex) {
    IppsFFTSpec_C_64fc* spec = nullptr;
    // Real streams get their own complex-to-complex plan that divides the forward transform by N,
    // whatever Normalization holds.
    if (ippsFFTInitAlloc_C_64fc(&spec, order, IPP_FFT_DIV_FWD_BY_N, ippAlgHintAccurate) != ippStsNoErr ||
        spec == nullptr)
      throw EOutOfMemory();
    FIntStateCplx.reset(spec);
    try {
      FComplexInput.assign(static_cast<size_t>(n), TOWRealComplex{0.0, 0.0});
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory();
    }
  }
  // CalculateStats measures only frames whose size matches this allocation.
  FEngine.Allocate(n);
}

void TSLNoiseStats::ResetTransform() {
  FIntStateCplx.reset();
  FEngine.Release();
  // Swapping with an empty vector also releases the capacity, not just the elements.
  std::vector<TOWRealComplex>().swap(FComplexInput);
  TSLFourierBase::ResetTransform();
}

void TSLNoiseStats::TransformFrame(void* ASource, POWRealComplex ADestination, int32_t AN) {
  // Recomputed every frame so the offset and bit count follow the current MinDataVal and
  // MaxDataVal.
  UpdateDataRange();
  const auto n = static_cast<size_t>(AN);
  long double sum = 0.0L;
  if (FIsComplex) {
    auto* samples = static_cast<TOWRealComplex*>(ASource);
    if (!FSignedData) {
      // Unsigned data is centred on (MaxDataVal + 1) / 2: with 0..4095 every real part loses 2048.
      const double offset = (FMaxDataVal + 1.0) / 2.0;
      for (size_t i = 0; i < n; ++i) samples[i].Real -= offset;
    }
    for (size_t i = 0; i < n; ++i) sum += samples[i].Real;
  } else {
    auto* samples = static_cast<double*>(ASource);
    if (!FSignedData) ippsSubC_64f_I((FMaxDataVal + 1.0) / 2.0, samples, AN);
    for (size_t i = 0; i < n; ++i) sum += samples[i];
  }
  // The mean covers the offset samples before the window, accumulated in long double; it is handed
  // to Locate.
  lc_mean = AN > 0 ? static_cast<double>(sum / AN) : 0.0;

  ApplyWindow(ASource, AN);

  auto* destination = reinterpret_cast<Ipp64fc*>(ADestination);
  if (FIsComplex) {
    ippsFFTFwd_CToC_64fc(static_cast<const Ipp64fc*>(ASource), destination, FIntState, nullptr);
    return;
  }
  // Without the real-stream plan or a matching input buffer, nothing is written to ADestination.
  if (!FIntStateCplx || FComplexInput.size() != n) return;
  auto* input = reinterpret_cast<Ipp64fc*>(FComplexInput.data());
  ippsRealToCplx_64f(static_cast<const double*>(ASource), nullptr, input, AN);
  ippsFFTFwd_CToC_64fc(input, destination, FIntStateCplx.get(), nullptr);
}

void TSLNoiseStats::ProcessSpectrum(const TRef<ISLComplexBuffer>& ASpectrum) {
  TOWRealComplex* data = ASpectrum->Modify();
  const auto n = static_cast<int32_t>(ASpectrum->GetSize());
  FDataSize = n;
  FCompexData = data;

  constexpr double sqrt2 = std::numbers::sqrt2;
  auto* bins = reinterpret_cast<Ipp64fc*>(data);
  // Real stream: sqrt(2) now and sqrt(2) after the stats, 2 in all. Complex stream: sqrt(2) once,
  // before the stats for a scaled window and after them otherwise. The division is by (MaxDataVal
  // - MinDataVal) / 2, 32767 with the defaults.
  const double c = !FIsComplex || ScaledWindow(FWindowType) ? sqrt2 : 1.0;
  ippsMulC_64fc(bins, Ipp64fc{c, 0.0}, bins, n);
  ippsDivC_64fc(bins, Ipp64fc{(FMaxDataVal - FMinDataVal) / 2.0, 0.0}, bins, n);

  // One result object is reused across frames; Reset clears it for the current harmonic count.
  if (FRes) FRes->Reset(this, FNumHarmonics);
  else FRes = std::make_unique<TSLNoiseStatResults>(this, FNumHarmonics);
  FRes->SetMeasuredAt(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  CalculateStats(ASpectrum, *FRes);

  const double d = !FIsComplex || !ScaledWindow(FWindowType) ? sqrt2 : 1.0;
  ippsMulC_64fc_I(Ipp64fc{d, 0.0}, bins, n);

  // Without a handler nothing is dispatched and the queue is left as it is.
  if (!FOnStatsAvailable) return;
  switch (FSynchronizeType) {
    case stNone: {
      // A copy runs: the handler may replace or clear the event.
      const TSLNoiseStatsNotifyEvent handler = FOnStatsAvailable;
      handler(this, *FRes);
      break;
    }
    // Each frame queues one copy and hands off one call; the calls take the newest copy each, so
    // copies are reported in reverse order.
    case stQueue: FResultQueue.push_back(FRes->CreateCopy()); [[fallthrough]];
    case stSingleBuffer: MainThreadNotify().Execute([this] { FireStatsAvailable(); }); break;
  }
}

void TSLNoiseStats::CalculateStats(const TRef<ISLComplexBuffer>& ASpectrum, TSLNoiseStatResults& R) {
  const int64_t n = ASpectrum ? ASpectrum->GetSize() : 0;
  // A null, empty or mis-sized spectrum leaves R as reset.
  if (n == 0 || n != FEngine.Size()) return;
  FEngine.LoadSpectrum(ASpectrum->Read());

  // An unwindowed frame (xwtNone) is measured as the rectangular window.
  const TOWRealComplex* kernel =
      FWindowType != xwtNone && static_cast<int64_t>(FFreqDomainWindow.size()) == n ? FFreqDomainWindow.data()
                                                                                    : nullptr;
  FEngine.SetKernel(kernel, FWindowThresh, FWindowGeneration);

  TSLNoiseStatsSettings settings;
  settings.NumHarmonics = FNumHarmonics;
  settings.DCBinWidth = FDCBinWidth;
  settings.HarmonicBinWidth = FHarmonicBinWidth;
  settings.NumDataBits = FNumDataBits;
  settings.GuardWidth = GuardWidthOf(FWindowType);
  // Refinement depends on the enum order: only types declared after xwtRect refine.
  settings.Refine = FWindowType > xwtRect;
  FEngine.Locate(settings, kernel, lc_mean, R);
  lc_corr = FEngine.DCCorrection();

  if (FOnBinMaskOpportunity) {
    bool enable = FBinMask->FEnabled;
    // The handler runs from a copy and changes only the local flag; a change report follows only
    // when the flag changed.
    const TSLBinMaskOpportunityEvent handler = FOnBinMaskOpportunity;
    handler(this, R, enable);
    if (enable != FBinMask->FEnabled) {
      FBinMask->FEnabled = enable;
      FBinMask->Changed();
    }
  }
  // The mask is applied after Locate and before Levels: masked bins do not move the located bins,
  // but they do change the levels.
  if (FBinMask->FEnabled) {
    UpdateBoolMask();
    FEngine.ApplyBinMask(FBoolMask.data(), static_cast<int64_t>(FBoolMask.size()));
  }

  FEngine.Levels(settings, FWindowGain, R);
}

void TSLNoiseStats::FireStatsAvailable() {
  // The output lock's read section keeps this call out of any frame; a refused section drops the
  // call.
  TLockSection s = TLockSection::Read(OutputLock());
  if (!s) return;
  const TSLNoiseStatsNotifyEvent handler = FOnStatsAvailable;
  // When the queue is empty (for instance after SynchronizeType changed), the newest FRes is
  // reported instead; a queued copy is popped even with no handler.
  if (FSynchronizeType == stQueue && !FResultQueue.empty()) {
    std::unique_ptr<TSLNoiseStatResults> newest = std::move(FResultQueue.back());
    FResultQueue.pop_back();
    if (handler) handler(this, *newest);
    return;
  }
  if (handler && FRes) handler(this, *FRes);
}

}  // namespace kv
