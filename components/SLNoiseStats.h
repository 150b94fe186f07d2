// Noise and distortion statistics of a sine test signal.
//
// TSLNoiseStats is a Fourier component (frames of N = 2^Order samples,
// window, pins and peak-frequency event inherited) that measures one channel:
// per frame it finds the fundamental and its harmonics and reports their
// levels, THD, SINAD, SNR, ENOB, the largest spur and the noise floor in dB
// relative to the full scale (MaxDataVal - MinDataVal) / 2, through
// OnStatsAvailable (see SLNoiseStatsCalc.h for the figures).
//
// The frame is transformed divided by N whatever Normalization says (real
// streams); the spectrum passed on is the transform times 2 / full scale for
// a real stream (a full-scale sine on a bin reads 1.0 with the rectangular
// window) and times sqrt(2) / full scale for a complex one.
//
// Events.  OnBinMaskOpportunity runs in the processing thread once the bins
// are known and may switch the bin mask; the bins named by BinMask are then
// replaced by the RMS of the remaining noise bins before the levels are
// taken.  OnStatsAvailable: SynchronizeType stNone calls it in the
// processing thread before the spectrum is passed on; stSingleBuffer hands
// a call to the main thread that reads the newest result when it runs;
// stQueue queues a copy per frame and the main-thread calls take them newest
// first.  Main-thread calls run under the output lock's read section, never
// during a frame.  A handler must not keep the result object.
//
// Locks.  Frames are measured under the output lock; the hooks read the
// settings directly (a property write holds both locks).  Handlers that run
// in the processing thread must not wait for the main thread.
//
// Window types.  xwtNone measures the unwindowed frame as the rectangular
// window does (kernel mask bin 0, gain 1).  Types above xwtRect refine the
// fundamental to 1/(4 NumHarmonics) of a bin when their kernel mask holds at
// least three bins: a window the calculator refuses (Kaiser at its Alpha 0.1
// above Order 12) leaves a one-bin mask and the whole bin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "components/SLFourier.h"
#include "components/SLNoiseStatsCalc.h"
#include "components/SLSynchronizeType.h"
#include "platform/Serialization.h"

namespace kv {

using TSLNoiseStatsNotifyEvent = std::function<void(TLockComponent* ASender, const TSLNoiseStatResults& AStats)>;
using TSLBinMaskOpportunityEvent =
    std::function<void(TLockComponent* ASender, const TSLHarmonicBinResults& AHarmonics, bool& AEnableBinMask)>;

// Bins chosen by the user, replaced by the noise RMS while Enabled.
class TSLBinMask : public TDisabledPersistent {
public:
  using TDisabledPersistent::TDisabledPersistent;

  int32_t Count() const;
  // ERangeError "Index out of range = %u" outside 0..Count-1.
  int32_t GetValue(int32_t AIndex) const;
  // No change report.
  void SetValue(int32_t AIndex, int32_t AValue);
  void Add(int32_t AValue);
  void Clear();
  void Assign(const TSLBinMask& ASource);
  // Change reports between BeginUpdate and the last EndUpdate are held back
  // and given once.
  void BeginUpdate();
  void EndUpdate();

  std::vector<int32_t> Values() const;
  // Stored as "Values", a list of integers, only when there is one.
  void WriteValues(IWriter& AWriter) const;
  // Replaces the values when "Values" is present.
  void ReadValues(IReader& AReader);

private:
  friend class TSLNoiseStats;
  void Report();

  std::vector<int32_t> FValues;
  bool FChanged = false;
  int32_t FUpdateCounter = 0;
};

class TSLNoiseStats : public TSLFourierBase {
public:
  explicit TSLNoiseStats(TLockComponent* AOwner);
  ~TSLNoiseStats() override;
  std::string ClassName() const override { return "TSLNoiseStats"; }

  using TSLFourierBase::Normalization;     // default fnNormalize
  using TSLFourierBase::SetNormalization;

  TSLBinMask& BinMask() noexcept { return *FBinMask; }
  void SetBinMask(const TSLBinMask& AValue) { FBinMask->Assign(AValue); }
  // Default -32767 and 32767; a change updates the data range.
  double MinDataVal() const { return LockedGet(*FLock, FMinDataVal); }
  bool SetMinDataVal(double AValue);
  double MaxDataVal() const { return LockedGet(*FLock, FMaxDataVal); }
  bool SetMaxDataVal(double AValue);
  // Kernel bins with a modulus strictly above it widen the level regions.
  double WindowThreshold() const { return LockedGet(*FLock, FWindowThresh); }
  bool SetWindowThreshold(double AValue) { return SetProperty(FWindowThresh, AValue); }
  // Default 5; 0 is stored as 1.
  uint32_t NumHarmonics() const { return LockedGet(*FLock, FNumHarmonics); }
  bool SetNumHarmonics(uint32_t AValue) { return SetProperty(FNumHarmonics, AValue < 1 ? 1u : AValue); }
  // Default 3 each.  A frame uses at most N/2 - 2 of the DC width, so that
  // the fundamental is always searched in bins up to N/2 - 1.
  uint32_t DCBinWidth() const { return LockedGet(*FLock, FDCBinWidth); }
  bool SetDCBinWidth(uint32_t AValue) { return SetProperty(FDCBinWidth, AValue); }
  uint32_t HarmonicBinWidth() const { return LockedGet(*FLock, FHarmonicBinWidth); }
  bool SetHarmonicBinWidth(uint32_t AValue) { return SetProperty(FHarmonicBinWidth, AValue); }
  // Default stNone.
  TSLSynchronizeType SynchronizeType() const { return LockedGet(*FLock, FSynchronizeType); }
  bool SetSynchronizeType(TSLSynchronizeType AValue) { return SetProperty(FSynchronizeType, AValue); }

  TSLBinMaskOpportunityEvent OnBinMaskOpportunity() const;
  void SetOnBinMaskOpportunity(TSLBinMaskOpportunityEvent AValue);
  TSLNoiseStatsNotifyEvent OnStatsAvailable() const;
  void SetOnStatsAvailable(TSLNoiseStatsNotifyEvent AValue);

  // Besides the new type: Bartlett, Hamming, Hanning set WindowThreshold to
  // 0.00001; Blackman also Alpha 1.0; Kaiser also Alpha 0.1; FlatTop the
  // threshold 0.0001; None, Rect and CosSum the threshold 0.
  bool SetWindowType(TSLExtendedWindowType AValue) override;

  // Flag of bin X in the bin mask's flags (sized to N/2 when empty), X also
  // appended to BinMask.  ERangeError "Index out of range = %u" when X is
  // not below the flags' length; nothing is changed then.
  void SetMaskBool(uint32_t X, bool AValue);
  // ERangeError "Index out of range = %u" when X is not below the flags' length.
  bool GetMaskBool(uint32_t X) const;

  // The spectrum being measured; valid only while its frame is processed.
  POWRealComplex CompexData() const noexcept { return FCompexData; }
  int32_t DataSize() const noexcept { return FDataSize; }
  // From the data range: BitCount of (MaxDataVal - MinDataVal) rounded, and
  // MinDataVal < 0.
  uint32_t NumDataBits() const { return LockedGet(*FLock, FNumDataBits); }
  bool SignedData() const { return LockedGet(*FLock, FSignedData); }

protected:
  void CreateFFTSpec() override;
  void ResetTransform() override;
  void TransformFrame(void* ASource, POWRealComplex ADestination, int32_t AN) override;
  void ProcessSpectrum(const TRef<ISLComplexBuffer>& ASpectrum) override;

  // Fills R from the N-bin spectrum (scaled as the figures expect).
  virtual void CalculateStats(const TRef<ISLComplexBuffer>& ASpectrum, TSLNoiseStatResults& R);
  // The bin mask's values as flags of bins 0..N/2-1 (out-of-range values
  // ignored); nothing without a frame.
  void UpdateBoolMask();
  // Signedness and data bits from MinDataVal and MaxDataVal.
  void UpdateDataRange();
  // Main-thread side of OnStatsAvailable.
  void FireStatsAvailable();

private:
  struct TPlanFree {
    void operator()(IppsFFTSpec_C_64fc* ASpec) const noexcept;
  };
  // The write section of the calling thread's context: the output lock when
  // this thread already holds it (a handler inside a frame), else the
  // component lock.
  TLockSection WriteSection() const;
  TLockSection ReadSection() const;
  int64_t FrameSize() const;

  double lc_corr = 0.0;  // DC correction of the last frame
  double lc_mean = 0.0;  // mean of the last frame's samples
  TSLNoiseStatsEngine FEngine;  // work arrays and steps of the calculation
  std::vector<TOWRealComplex> FComplexInput;  // real frame as complex transform input
  std::unique_ptr<TSLNoiseStatResults> FRes;
  uint32_t FDCBinWidth = 3;
  uint32_t FHarmonicBinWidth = 3;
  std::unique_ptr<IppsFFTSpec_C_64fc, TPlanFree> FIntStateCplx;  // forward / N, order of the frame
  uint32_t FNumHarmonics = 5;
  uint32_t FNumDataBits = 0;
  double FWindowThresh = 0.0;
  TSLBinMaskOpportunityEvent FOnBinMaskOpportunity;
  TSLNoiseStatsNotifyEvent FOnStatsAvailable;
  std::unique_ptr<TSLBinMask> FBinMask;
  std::vector<uint8_t> FBoolMask;  // flags of bins 0..N/2-1
  bool FSignedData = false;
  double FMinDataVal = -32767.0;
  double FMaxDataVal = 32767.0;
  POWRealComplex FCompexData = nullptr;
  int32_t FDataSize = 0;
  TSLSynchronizeType FSynchronizeType = stNone;
  std::vector<std::unique_ptr<TSLNoiseStatResults>> FResultQueue;
};

}  // namespace kv
