// Fourier spectrum components.
//
// TSLFourier cuts a real or complex sample stream into frames of N = 2^Order
// samples, multiplies each frame by a window, transforms it with a power-of-2
// FFT and sends out, per frame: the full complex spectrum (N bins) on
// OutputPin, the magnitudes of bins 0..N/2-1 on SpectrumOutputPin, and the
// frequency of the largest of them on FrequencyOutputPin and through
// OnFrequencyResult.  Input samples are not passed on.  The peak frequency
// is that of the tone behind the largest magnitude, to a fraction of a bin
// (RefinePeakBin), not the centre of its bin.
//
// Class tree (the statistics component derives from TSLFourierBase and
// overrides CreateFFTSpec, ResetTransform, TransformFrame, ProcessSpectrum and
// SetWindowType):
//   TSLBasicThreadedFilter
//     TSLFourierComponent       plan pointer and normalisation
//       TSLFourierBaseComponent pins, settings, frame gathering
//         TSLFourierBase        window, order, transform, peak search
//           TSLFourier          publishes Normalization
//
// Frames.  With SamplingWindowStep S = 0 the frames follow one another; with
// S >= N frame starts are S samples apart (the samples between are dropped);
// with 0 < S < N a frame follows every S new samples and shares its first
// N - S samples with the previous one.  The first frame after a start is
// always the first N samples.  The window (and whatever TransformFrame does)
// acts on a copy of the frame, never on the gathered samples.
//
// Locks.  Buffers are gathered and transformed under the output lock's write
// section.  Stream start, stop and every property write hold the component
// lock (input lock, then output lock).  The hooks below therefore always run
// with the state locked; an override that wants a section of its own takes
// FOutputLock, never FLock: taking the input lock while the processing thread
// holds the output lock inverts the lock order.  For the same reason hooks
// read fields directly, not through the public getters.
//
// Peak events.  With Synchronize the event of every frame is handed to the
// main thread with that frame's figures, and the main thread calls the
// handler assigned then: a frame measured before a stop (or while one holds
// the component) has its event all the same.  The handed-off call reads the
// handler under FEventMutex, never through the component lock, whose
// sections a stop refuses.
//
// Failures.  A frame, plan or window that cannot be allocated leaves the
// component idle: no frame, no plan, nothing sent, until a stream start or an
// Order change makes a complete set-up.  The operation that met the failure
// (the start, the buffer delivery at which a new order took effect, or the
// Normalization write) raises EOutOfMemory after everything it made was
// released; a delivery through a pin swallows it, so the producer carries on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/SLFilterTypes.h"
#include "data/SLCommonFilter.h"
#include "data/SLStreamTypes.h"
#include "kernels/ippdefs.h"

namespace kv {

// Frequency: the peak's frequency (its fractional bin, RefinePeakBin, times
// SampleRate / N), NaN when the frame holds no line at all (every magnitude
// 0); MaxFrequency: SampleRate / 2.
using TSLFrequencyEvent = std::function<void(TLockComponent* ASender, double AFrequency, double AMaxFrequency)>;

// The position, in fractional bins, of the tone whose strongest bin is APeak
// in the AN-bin spectrum ASpectrum of a frame taken through a window of
// spectral kernel AKernel (AN bins: the window's spectrum divided by N, bin 0
// its mean; nil for the unwindowed frame).  The magnitudes of bins APeak - 1,
// APeak and APeak + 1 are matched against those of a tone seen through the
// kernel: a tone at APeak + v reads at bin APeak + d the modulus of the sum
// over the kernel's bins j of K(j) D(v - d + j), D being the transform of an
// N-sample unit tone, and v (within 0.6 bin) is the offset at which the
// neighbours' difference over the peak equals the measured one.  For the
// low-sidelobe windows this is exact to far below a hundredth of a bin; with
// the rectangular window the leakage of the tone's negative-frequency image
// leaves up to about a hundredth.  The offset is given to 2^-20 bin, so a
// tone on a bin reads that bin.  APeak itself when there is nothing to
// match: no neighbour on either side, a peak of 0, or no offset within 0.6
// bin that fits.
double RefinePeakBin(const TOWRealComplex* ASpectrum, int64_t AN, int64_t APeak, const TOWRealComplex* AKernel);

class TSLFourierComponent : public TSLBasicThreadedFilter {
public:
  explicit TSLFourierComponent(TLockComponent* AOwner);
  std::string ClassName() const override { return "TSLFourierComponent"; }

protected:
  // Makes the transform plan(s) for the current frame order (FCurrentOrder)
  // and stream kind.  Raises EOutOfMemory (or lets std::bad_alloc through)
  // when one cannot be made; the caller then runs ResetTransform, which frees
  // whatever was made.
  virtual void CreateFFTSpec() = 0;

  TSLFourierNormalization FNormalize = fnNone;
  FFTSpec* FIntState = nullptr;  // the power-of-2 plan of the stream, null when none
};

class TSLFourierBaseComponent : public TSLFourierComponent {
public:
  explicit TSLFourierBaseComponent(TLockComponent* AOwner);
  ~TSLFourierBaseComponent() override;
  std::string ClassName() const override { return "TSLFourierBaseComponent"; }

  // Accepts real and complex sample streams.
  TSLOWRealComplexSinkPin& InputPin() noexcept { return *FInputPin; }
  // The full complex spectrum, N bins per frame.
  TSLOWComplexSourcePin& OutputPin() noexcept { return *FOutputPin; }
  // N/2 magnitudes per frame.
  TSLOWRealSourcePin& SpectrumOutputPin() noexcept { return *FSpectrumOutputPin; }
  // The peak frequency as (value, 0, SampleRate / 2).
  TOWRealRangedSourcePin& FrequencyOutputPin() noexcept { return *FFrequencyOutputPin; }

  // Default 1; a change marks the window for recomputation.
  double Alpha() const { return LockedGet(*FLock, FAlpha); }
  bool SetAlpha(double AValue);
  // Default False: magnitude bin 0 is zeroed before the peak search and output.
  bool IgnoreDC() const { return LockedGet(*FLock, FIgnoreDC); }
  bool SetIgnoreDC(bool AValue) { return SetProperty(FIgnoreDC, AValue); }
  // Default 0 (consecutive frames).
  uint32_t SamplingWindowStep() const { return LockedGet(*FLock, FSamplingWindowStep); }
  bool SetSamplingWindowStep(uint32_t AValue) { return SetProperty(FSamplingWindowStep, AValue); }
  // Default True: OnFrequencyResult runs on the main thread.
  bool Synchronize() const { return LockedGet(*FLock, FSynchronize); }
  bool SetSynchronize(bool AValue) { return SetProperty(FSynchronize, AValue); }
  TSLFrequencyEvent OnFrequencyResult() const;
  void SetOnFrequencyResult(TSLFrequencyEvent AValue);

protected:
  void BeforeDestruction() override;
  // Views the delivered buffer as real or complex samples (no copy) and
  // gathers them.
  bool ProcessSuppliedOperation(const TOWOperationRef& AOperation) override;
  bool ProcessBuffer(const TRef<ISLDataBuffer>& ABuffer) override;
  // The base's stream stop, then ResetTransform.
  void StreamStop() override;
  TOWPin* GetOutputPin() override { return FOutputPin.get(); }

  // Operations sent upstream by the sinks of OutputPin and SpectrumOutputPin:
  // up through InputPin when it is linked, else handled as input.
  virtual TOWNotifyResult OutputPinOperation(TOWPin& APin, const TGUID& ADataTypeID,
                                             const TOWOperationRef& AOperation, TOWNotifyState AFlags);
  // Applies a pending Order change (and, after a failed set-up, retries one).
  virtual void CheckOrderChange() = 0;
  // Transforms the complete frame in FConvertionBuffer and sends the results.
  virtual void ProcessFFT() = 0;
  // FreeFFTSpec, frame released, gathering state cleared, idle.  Must not throw.
  virtual void ResetTransform();
  virtual void FreeFFTSpec() = 0;

  // A plan and a frame exist: buffers are gathered.
  bool Ready() const noexcept { return FIntState != nullptr && FConvertionBufferFilled; }
  // Gathering state back to an empty first frame.
  void ClearGathering() noexcept;
  // After a failed allocation: ResetTransform, remembered for a retry.
  void FailSetUp() noexcept;

  std::unique_ptr<TSLOWComplexSourcePin> FOutputPin;
  std::unique_ptr<TSLOWRealSourcePin> FSpectrumOutputPin;
  std::unique_ptr<TSLOWRealComplexSinkPin> FInputPin;
  std::unique_ptr<TOWRealRangedSourcePin> FFrequencyOutputPin;

  double FAlpha = 1.0;
  bool FIgnoreDC = false;
  uint32_t FSamplingWindowStep = 0;
  bool FSynchronize = true;

  // Gathering state.
  bool FBufferFilled = false;             // a first complete frame was taken since the start
  TRef<ISLDataBuffer> FConvertionBuffer;  // the frame of N real or complex samples
  bool FConvertionBufferFilled = false;   // a stream is set up and the frame exists
  uint32_t FNeededSamples = 0;            // new samples still missing for an overlapping frame
  uint32_t FSampleOffsetCounter = 0;      // samples consumed since the current frame started
  double FSampleRate = 0.0;
  uint32_t FBufferLastEndPos = 0;         // samples already in the frame
  bool FSetUpFailed = false;              // the last set-up of the running stream failed

  // Window cache.
  bool FWindowCalculated = false;
  bool FIsComplex = false;                          // the current stream is complex
  std::vector<TOWRealComplex> FFreqDomainWindow;    // the window kernel, N bins
  uint64_t FWindowGeneration = 0;                   // counts the calculations of the window
  std::vector<TOWRealComplex> FComplexWindow;       // factors for complex frames

  // Written under the component lock and FEventMutex; read by the
  // processing thread under the output lock, by the main thread's handed-off
  // calls under FEventMutex.
  TSLFrequencyEvent FOnFrequencyResult;
  std::mutex FEventMutex;

private:
  template <class T>
  void Gather(const T* ASamples, uint32_t ACount);
};

class TSLFourierBase : public TSLFourierBaseComponent {
public:
  explicit TSLFourierBase(TLockComponent* AOwner);
  ~TSLFourierBase() override;
  std::string ClassName() const override { return "TSLFourierBase"; }

  // Default xwtRect; a change marks the window for recomputation.
  TSLExtendedWindowType WindowType() const { return LockedGet(*FLock, FWindowType); }
  virtual bool SetWindowType(TSLExtendedWindowType AValue);
  // Default 4, clamped to 4..11; a change marks the window for recomputation.
  uint32_t NumberTerms() const { return LockedGet(*FLock, FNumberTerms); }
  bool SetNumberTerms(uint32_t AValue);
  // Default 10, clamped to 2..30; takes effect at the next frame boundary.
  int32_t Order() const { return LockedGet(*FLock, FOrder); }
  bool SetOrder(int32_t AValue);

protected:
  // Published by TSLFourier (default fnNone) and the statistics.  A change
  // while a plan exists replaces the plan at once.
  TSLFourierNormalization Normalization() const { return LockedGet(*FLock, FNormalize); }
  bool SetNormalization(TSLFourierNormalization AValue);

  TOWNotifyResult ProcessOperation(TOWPin& APin, const TGUID& ADataTypeID, const TOWOperationRef& AOperation,
                                   TOWNotifyState AFlags) override;
  void CreateFFTSpec() override;
  void CheckOrderChange() override;
  void ProcessFFT() override;
  void ResetTransform() override;
  void FreeFFTSpec() override;

  // ASource: a copy of the frame that the hook may change (AN doubles for a
  // real stream, AN TOWRealComplex for a complex one); ADestination: AN bins.
  // Base: ApplyWindow, then the forward transform with FIntState (a real
  // stream's half spectrum unfolded to all AN bins).
  virtual void TransformFrame(void* ASource, POWRealComplex ADestination, int32_t AN);
  // Called with the AN-bin spectrum before it is measured and sent; may
  // rescale it in place.  Empty here.
  virtual void ProcessSpectrum(const TRef<ISLComplexBuffer>& ASpectrum);

  // Multiplies the samples by the window factors (computing them first when
  // marked); xwtNone: FWindowGain := 1, samples unchanged.
  void ApplyWindow(void* ASamples, int32_t AN);
  // Stream start on a link of kind AIsComplex.
  void InitStream(bool AIsComplex);
  // A new frame buffer of 2^AOrder samples and new plans; on failure idle
  // and EOutOfMemory.
  void SetUpFrame(int32_t AOrder);

  TSLExtendedWindowType FWindowType = xwtRect;
  uint32_t FNumberTerms = 4;
  int32_t FOrder = 10;
  int32_t FCurrentOrder = 0;           // the order the frame and the plan were made for
  std::vector<double> FRealWindow;     // factors for real frames
  double FWindowGain = 0.0;
  int32_t FSpectrumBufSize = 0;        // N / 2
  // The copy of the frame handed to TransformFrame; left uninitialised (every
  // frame overwrites it), so a large Order costs no page touching at set-up.
  std::unique_ptr<TOWRealComplex[]> FTransformInput;
};

class TSLFourier : public TSLFourierBase {
public:
  explicit TSLFourier(TLockComponent* AOwner);
  std::string ClassName() const override { return "TSLFourier"; }

  using TSLFourierBase::Normalization;
  using TSLFourierBase::SetNormalization;
};

}  // namespace kv
