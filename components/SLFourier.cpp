/*
 * Gathers incoming real or complex samples into frames of 2^Order, which can be contiguous,
 * overlapping or spaced by SamplingWindowStep. Each frame is windowed and forward-transformed with
 * an IPP plan. The code publishes the complex spectrum, the magnitudes of the lower half, and a
 * peak frequency refined by RefinePeakBin to the event and to the frequency pin. A start operation
 * sets up the frame, the transform input and the plan (InitStream, SetUpFrame, CreateFFTSpec).
 * Supplied buffers pass through ProcessBuffer and Gather to ProcessFFT, and a stop resets
 * everything. An Order change takes effect only at a frame boundary through CheckOrderChange. A
 * failed set-up leaves the component idle until the Order changes or a stop arrives.
 */
#include "components/SLFourier.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <limits>
#include <new>
#include <numbers>

#include "data/SLExceptions.h"
#include "kernels/ipps.h"
#include "platform/MainThread.h"

namespace kv {

namespace {

// Copies and moves of frame samples, real or complex.
void CopySamples(const double* ASrc, double* ADst, uint32_t ACount) { ippsCopy_64f(ASrc, ADst, int(ACount)); }
void CopySamples(const TOWRealComplex* ASrc, TOWRealComplex* ADst, uint32_t ACount) {
  ippsCopy_64fc(reinterpret_cast<const Ipp64fc*>(ASrc), reinterpret_cast<Ipp64fc*>(ADst), int(ACount));
}
// A move tolerates overlapping ranges, which the frame shift in Gather needs.
void MoveSamples(const double* ASrc, double* ADst, uint32_t ACount) { ippsMove_64f(ASrc, ADst, int(ACount)); }
void MoveSamples(const TOWRealComplex* ASrc, TOWRealComplex* ADst, uint32_t ACount) {
  ippsMove_64fc(reinterpret_cast<const Ipp64fc*>(ASrc), reinterpret_cast<Ipp64fc*>(ADst), int(ACount));
}

}  // namespace

// Returns APeak plus a fractional offset, rounded to 2^-20 bin. It finds the offset at which a
// windowed-tone model gives the same neighbour ratio as the measured spectrum.
double RefinePeakBin(const TOWRealComplex* ASpectrum, int64_t AN, int64_t APeak, const TOWRealComplex* AKernel) {
  // Double precision throughout: the model's terms are smooth, and their
  // rounding lies far below what the measure can resolve.
  using Complex = std::complex<double>;
  constexpr double pi = std::numbers::pi;
  const double whole = static_cast<double>(APeak);
  // The model needs both neighbours to be real bins below N, so the peak must lie in 1..N - 2 and
  // N must be at least 4. Anything else returns the whole bin.
  if (ASpectrum == nullptr || AN < 4 || APeak < 1 || APeak + 1 >= AN) return whole;
  auto modulus = [&](int64_t k) { return std::hypot(ASpectrum[k].Real, ASpectrum[k].Imaginary); };
  const double below = modulus(APeak - 1), peak = modulus(APeak), above = modulus(APeak + 1);
  // A zero, NaN or infinite magnitude returns the whole bin.
  if (!(peak > 0.0) || !std::isfinite(peak) || !std::isfinite(below) || !std::isfinite(above)) return whole;
  // Equal neighbours give 0, which means the tone sits exactly on the bin.
  const double measured = (above - below) / peak;
  if (measured == 0.0) return whole;

  // The kernel's bins near 0: a window's spectrum lies within a few bins of
  // it, and what a symmetric window's kernel holds beyond is a tail far
  // below (terms under 1e-12 of the largest are left out).
  constexpr int64_t kReach = 32;
  struct TTerm {
    int64_t Offset;
    Complex Value;
  };
  TTerm terms[2 * kReach + 1];
  size_t count = 0;
  // With reach at most N/2 - 1, the offsets stay on distinct bins. For N = 8, reach is 3, and bins
  // 5, 6, 7, 0, 1, 2 and 3 are each read once.
  const int64_t reach = std::min<int64_t>(kReach, AN / 2 - 1);
  double largest = 0.0;
  for (int64_t j = -reach; j <= reach; ++j) {
    // Without a kernel the window is taken as rectangular, a delta at bin 0.
    Complex value = j == 0 ? 1.0 : 0.0;
    if (AKernel) {
      // Negative offsets read the upper bins, where the negative frequencies are stored.
      const TOWRealComplex& k = AKernel[(j + AN) % AN];
      value = {k.Real, k.Imaginary};
    }
    terms[count++] = {j, value};
    largest = std::max(largest, std::abs(value));
  }
  size_t kept = 0;
  int64_t first = 0, last = 0;
  for (size_t t = 0; t < count; ++t) {
    // Written as !(>) so that NaN terms are dropped too. The compaction keeps the offset order, so
    // first <= last.
    if (!(std::abs(terms[t].Value) > 1e-12 * largest)) continue;
    if (kept == 0) first = terms[t].Offset;
    last = terms[t].Offset;
    terms[kept++] = terms[t];
  }
  if (kept == 0) return whole;

  // A tone at APeak + AV reads in bin APeak + d the sum over the kernel's
  // bins j of K(j) D(AV - d + j), D(x) = (1/N) sum over n of e^(2 pi i x n/N):
  // D is needed at AV + m for m from first - 1 to last + 1.
  const double n = static_cast<double>(AN);
  // Holds D for m from first - 1 to last + 1, at most 2 * reach + 3 values.
  Complex unit[2 * kReach + 3];
  auto model = [&](double AV) {
    const double sine = std::sin(pi * AV);
    for (int64_t m = first - 1; m <= last + 1; ++m) {
      const double x = AV + static_cast<double>(m);
      Complex& d = unit[m - first + 1];
      // At an integer x the closed form is 0/0. The sum itself is 1 when x is a multiple of N and
      // 0 otherwise.
      if (std::fabs(sine) < 1e-15 && std::fabs(x - std::nearbyint(x)) < 1e-12) {
        d = static_cast<int64_t>(std::nearbyint(x)) % AN == 0 ? 1.0 : 0.0;
        continue;
      }
      // sin(pi x) = (-1)^m sin(pi AV).
      const double amplitude = (m % 2 == 0 ? sine : -sine) / (n * std::sin(pi * x / n));
      // Closed form of D: amplitude sin(pi x)/(N sin(pi x/N)) with phase pi x (N - 1)/N.
      d = std::polar(amplitude, pi * x * (n - 1) / n);
    }
    Complex centre = 0.0, up = 0.0, down = 0.0;
    for (size_t t = 0; t < kept; ++t) {
      // Maps offset j to the slot of m = j. Bin APeak + 1 needs m = j - 1 and bin APeak - 1 needs
      // m = j + 1, hence at - 1 and at + 1.
      const int64_t at = terms[t].Offset - first + 1;
      centre += terms[t].Value * unit[at];
      up += terms[t].Value * unit[at - 1];    // bin APeak + 1
      down += terms[t].Value * unit[at + 1];  // bin APeak - 1
    }
    const double c = std::abs(centre);
    // The neighbours' difference over the peak: it grows with AV.
    return c > 0.0 ? (std::abs(up) - std::abs(down)) / c : 0.0;
  };

  // The offset where the model meets the measure, within 0.6 bin: false
  // position from the bracket, halving the value kept at an end that stays
  // twice running (Illinois).
  double lo = -0.6, hi = 0.6;
  double atLo = model(lo) - measured, atHi = model(hi) - measured;
  // The model is expected to rise across the bracket. A measure outside [model(-0.6), model(0.6)]
  // returns the whole bin.
  if (atLo > 0.0 || atHi < 0.0) return whole;
  double offset = 0.0;
  int moved = 0;  // the end moved last: -1 the lower, 1 the upper
  // Stops after 64 steps, or once the end values no longer bracket a rise.
  for (int i = 0; i < 64 && atHi > atLo; ++i) {
    // The zero of the straight line through (lo, atLo) and (hi, atHi).
    const double next = (lo * atHi - hi * atLo) / (atHi - atLo);
    const double f = model(next) - measured;
    // Converged when two successive estimates differ by under 1e-12 bin or the model hits the
    // measure exactly; the first estimate is compared with 0.
    const bool done = std::fabs(next - offset) < 1e-12 || f == 0.0;
    offset = next;
    if (done) break;
    if (f < 0.0) {
      lo = next;
      atLo = f;
      // The lower end moved twice running, so the stale upper value is halved to pull the next
      // estimate toward that end.
      if (moved == -1) atHi /= 2;
      moved = -1;
    } else {
      hi = next;
      atHi = f;
      if (moved == 1) atLo /= 2;
      moved = 1;
    }
  }
  constexpr double step = 1.0 / 1048576.0;  // 2^-20 bin
  // For example, offset 0.3 gives 0.3 * 1048576 = 314572.8, which rounds to 314573 and returns
  // whole + 0.30000019.
  return whole + std::nearbyint(offset / step) * step;
}

// ---------------------------------------------------------------------------
// TSLFourierComponent

TSLFourierComponent::TSLFourierComponent(TLockComponent* AOwner) : TSLBasicThreadedFilter(AOwner) {
  // The forward transform of this component is unscaled by default.
  FNormalize = fnNone;
}

// ---------------------------------------------------------------------------
// TSLFourierBaseComponent

TSLFourierBaseComponent::TSLFourierBaseComponent(TLockComponent* AOwner) : TSLFourierComponent(AOwner) {
  // One handler serves every output pin: downstream notifications go to OutputPinOperation.
  const TOWBasicPinNotificationEvent fromDownstream =
      [this](TOWPin& APin, const TGUID& ADataTypeID, TOWNotifyState AState, const TOWOperationRef& AOperation) {
        return OutputPinOperation(APin, ADataTypeID, AOperation, AState);
      };
  FOutputPin = std::make_unique<TSLOWComplexSourcePin>(this, FOutputLock.get(), FInputLock.get(), fromDownstream);
  FSpectrumOutputPin =
      std::make_unique<TSLOWRealSourcePin>(this, FOutputLock.get(), FInputLock.get(), fromDownstream);
  FSpectrumOutputPin->SetName("SpectrumOutputPin");
  FInputPin = std::make_unique<TSLOWRealComplexSinkPin>(this, FInputLock.get(), InputHandler());
  FInputPin->SetIgnoreUpstream(true);
  FFrequencyOutputPin = std::make_unique<TOWRealRangedSourcePin>(this, TOWBasicPinNotificationEvent{},
                                                                 FOutputLock.get(), FInputLock.get());
  FFrequencyOutputPin->SetName("FrequencyOutputPin");
  FOutputPin->AddFunctionSource(*FInputPin);
  FSpectrumOutputPin->AddFunctionSource(*FInputPin);
  FFrequencyOutputPin->AddFunctionSource(*FInputPin);
}

// Each pin is checked first, so a pin that does not exist is skipped.
TSLFourierBaseComponent::~TSLFourierBaseComponent() {
  if (FInputPin) FInputPin->DisconnectAll();
  if (FOutputPin) FOutputPin->DisconnectAll();
  if (FSpectrumOutputPin) FSpectrumOutputPin->DisconnectAll();
  if (FFrequencyOutputPin) FFrequencyOutputPin->DisconnectAll();
}

void TSLFourierBaseComponent::BeforeDestruction() {
  // The links go first, while the component is whole: upstream sends its
  // stop (which releases the frame and the plans), downstream receives ours.
  FInputPin->DisconnectAll();
  FOutputPin->DisconnectAll();
  FSpectrumOutputPin->DisconnectAll();
  FFrequencyOutputPin->DisconnectAll();
  ExecuteStop(*FLock, [this] { ResetTransform(); });
  TSLFourierComponent::BeforeDestruction();
}

bool TSLFourierBaseComponent::SetAlpha(double AValue) {
  // The window is only marked stale here; ApplyWindow recomputes it at the next frame.
  return SetProperty(FAlpha, AValue, [this] { FWindowCalculated = false; });
}

TSLFrequencyEvent TSLFourierBaseComponent::OnFrequencyResult() const {
  TLockSection section = TLockSection::Read(*FLock);
  return FOnFrequencyResult;
}

void TSLFourierBaseComponent::SetOnFrequencyResult(TSLFrequencyEvent AValue) {
  TLockSection section = TLockSection::Write(*FLock);
  // If the write section is not obtained, the handler stays unchanged.
  if (!section) return;
  // The mutex also guards the field against the read in the main-thread callback of ProcessFFT.
  std::lock_guard<std::mutex> guard(FEventMutex);
  FOnFrequencyResult = std::move(AValue);
}

bool TSLFourierBaseComponent::ProcessSuppliedOperation(const TOWOperationRef& AOperation) {
  TRef<ISLData> data = SLOperationData(AOperation);
  if (!data) return false;
  ProcessBuffer(data.As<ISLDataBuffer>());
  // The result is always false, whatever ProcessBuffer did.
  return false;
}

bool TSLFourierBaseComponent::ProcessBuffer(const TRef<ISLDataBuffer>& ABuffer) {
  if (!ABuffer) return false;
  try {
    if (!Ready()) {
      // Idle after a failed set-up: an Order changed since then tries again.
      if (!FSetUpFailed) return false;
      // A failed SetUpFrame records its own order as FCurrentOrder, so this rebuilds only when
      // FOrder has since changed; retrying the same order does nothing.
      CheckOrderChange();
      if (!Ready()) return false;
    }
    const TRef<ISLData> data(ABuffer);
    if (FIsComplex) {
      TRef<TSLComplexBuffer> samples = TSLComplexBuffer::CreateUniversal(data);
      Gather(samples->Read(), samples->GetSize());
    } else {
      TRef<TSLRealBuffer> samples = TSLRealBuffer::CreateUniversal(data);
      Gather(samples->Read(), samples->GetSize());
    }
  } catch (const EOutOfMemory&) {
    // Either failure frees the frame and the plan and marks the set-up failed; a bad_alloc is
    // raised again as EOutOfMemory.
    FailSetUp();
    throw;
  } catch (const std::bad_alloc&) {
    FailSetUp();
    throw EOutOfMemory();
  }
  return false;
}

template <class T>
void TSLFourierBaseComponent::Gather(const T* ASamples, uint32_t ACount) {
  if (!Ready()) return;
  // The order is checked only with an empty frame, so a partly gathered frame is never dropped
  // here.
  if (FBufferLastEndPos == 0) {
    CheckOrderChange();
    if (!Ready()) return;
  }
  uint32_t pos = 0;
  while (pos < ACount) {
    // Read again on each pass, because ProcessFFT may replace the frame buffer.
    T* frame = reinterpret_cast<T*>(FConvertionBuffer->ByteModify());
    const uint32_t n = FConvertionBuffer->GetSize();
    const uint32_t step = FSamplingWindowStep;

    // Reached after a complete frame with a step between 1 and N - 1, which leaves the frame full.
    // For example, N = 8 and step = 2 keep the last 6 samples, so frames start 2 samples apart.
    if (FBufferLastEndPos >= n) {
      // A full overlapping frame: keep its last N - S samples and wait for S new ones.
      if (step == 0 || step >= n) {
        ClearGathering();
        FBufferFilled = true;
        continue;
      }
      MoveSamples(frame + step, frame, n - step);
      FBufferLastEndPos = n - step;
      FSampleOffsetCounter = n - step;
      FNeededSamples = step;
      continue;
    }

    // Reached after a frame with step >= N, which leaves the counter at N. With N = 8 and step =
    // 12, four samples are skipped, so frame starts are 12 apart.
    if (FBufferLastEndPos == 0 && FSampleOffsetCounter > 0) {
      // Between spaced frames: drop samples until the next frame start.
      if (FSampleOffsetCounter < step) {
        const uint32_t skip = std::min(step - FSampleOffsetCounter, ACount - pos);
        FSampleOffsetCounter += skip;
        pos += skip;
        // The buffer ran out mid-skip; the rest of the skip continues with the next buffer.
        if (FSampleOffsetCounter < step) break;
      }
      FSampleOffsetCounter = 0;
      continue;
    }

    // Copies as many samples as fit in the frame or remain in the buffer, whichever is fewer.
    const uint32_t take = std::min(n - FBufferLastEndPos, ACount - pos);
    CopySamples(ASamples + pos, frame + FBufferLastEndPos, take);
    FBufferLastEndPos += take;
    FSampleOffsetCounter += take;
    // Saturates at zero rather than wrapping the unsigned count.
    FNeededSamples = FNeededSamples > take ? FNeededSamples - take : 0;
    pos += take;
    if (FBufferLastEndPos < n) break;

    // A complete frame.  Where the next one starts depends on the step; a
    // new order (CheckOrderChange at the end of ProcessFFT) starts over.
    FBufferFilled = true;
    FNeededSamples = 0;
    // A step of 0 gives contiguous frames with no overlap. A step below N leaves the frame full
    // for the shift at the top of the loop.
    if (step == 0) {
      FBufferLastEndPos = 0;
      FSampleOffsetCounter = 0;
    } else if (step >= n) {
      FBufferLastEndPos = 0;
      FSampleOffsetCounter = n;
    }
    ProcessFFT();
    // A failed set-up inside ProcessFFT, during its order check, ends the gathering.
    if (!Ready()) return;
  }
}

// Explicit instantiations for the two sample kinds.
template void TSLFourierBaseComponent::Gather<double>(const double*, uint32_t);
template void TSLFourierBaseComponent::Gather<TOWRealComplex>(const TOWRealComplex*, uint32_t);

// The base stop runs first. Clearing FSetUpFailed then makes the next start try again from
// scratch.
void TSLFourierBaseComponent::StreamStop() {
  TSLFourierComponent::StreamStop();
  ExecuteStop(*FLock, [this] {
    ResetTransform();
    FSetUpFailed = false;
  });
}

TOWNotifyResult TSLFourierBaseComponent::OutputPinOperation(TOWPin& APin, const TGUID& ADataTypeID,
                                                            const TOWOperationRef& AOperation,
                                                            TOWNotifyState AFlags) {
  // With an input link, downstream notifications are passed upstream; without one, they are
  // handled here.
  if (FInputPin->IsConnected()) return FInputPin->Notify(AOperation);
  return ProcessOperation(APin, ADataTypeID, AOperation, AFlags);
}

void TSLFourierBaseComponent::ResetTransform() {
  FreeFFTSpec();
  ClearGathering();
  FConvertionBufferFilled = false;
  FConvertionBuffer = nullptr;
}

// noexcept because FailSetUp calls it from catch handlers.
void TSLFourierBaseComponent::ClearGathering() noexcept {
  FBufferLastEndPos = 0;
  FNeededSamples = 0;
  FSampleOffsetCounter = 0;
  FBufferFilled = false;
}

// The flag lets ProcessBuffer retry once the Order changes.
void TSLFourierBaseComponent::FailSetUp() noexcept {
  ResetTransform();
  FSetUpFailed = true;
}

// ---------------------------------------------------------------------------
// TSLFourierBase

TSLFourierBase::TSLFourierBase(TLockComponent* AOwner) : TSLFourierBaseComponent(AOwner) {}

// FreeFFTSpec does nothing when no plan exists.
TSLFourierBase::~TSLFourierBase() { FreeFFTSpec(); }

bool TSLFourierBase::SetWindowType(TSLExtendedWindowType AValue) {
  return SetProperty(FWindowType, AValue, [this] { FWindowCalculated = false; });
}

bool TSLFourierBase::SetNumberTerms(uint32_t AValue) {
  return SetPropertyClamped<uint32_t>(FNumberTerms, AValue, 4, 11, [this] { FWindowCalculated = false; });
}

bool TSLFourierBase::SetOrder(int32_t AValue) {
  // Orders 2..30 give N of at least 4, which RefinePeakBin needs.
  return SetPropertyClamped<int32_t>(FOrder, AValue, 2, 30, [this] { FWindowCalculated = false; });
}

bool TSLFourierBase::SetNormalization(TSLFourierNormalization AValue) {
  // The plan is rebuilt only if one exists; a failure leaves the component in the failed set-up
  // state.
  return SetProperty(FNormalize, AValue, [this] {
    if (!FIntState) return;
    FreeFFTSpec();
    try {
      CreateFFTSpec();
    } catch (const EOutOfMemory&) {
      FailSetUp();
      throw;
    } catch (const std::bad_alloc&) {
      FailSetUp();
      throw EOutOfMemory();
    }
  });
}

TOWNotifyResult TSLFourierBase::ProcessOperation(TOWPin& APin, const TGUID& ADataTypeID,
                                                 const TOWOperationRef& AOperation, TOWNotifyState AFlags) {
  (void)APin;
  if (!AOperation) return 0;
  if (auto* start = OWOperationAs<TOWStartSampleRateOperation>(AOperation)) {
    const double rate = start->SampleRate;
    // A set-up failure is held back, so both start notifications still go downstream before it is
    // raised.
    std::exception_ptr failure;
    {
      TLockSection section = TLockSection::Write(*FLock);
      if (section) {
        try {
          // Other data types keep the current stream set-up but still record the rate.
          if (ADataTypeID == IID_IOWSLRealStream) InitStream(false);
          else if (ADataTypeID == IID_IOWSLComplexStream) InitStream(true);
        } catch (const EOutOfMemory&) {
          failure = std::current_exception();
        }
        FSampleRate = rate;
        // Uses FOrder, the requested order, which may differ from the current frame's order.
        FSpectrumBufSize = int32_t((uint32_t(1) << FOrder) / 2);
      }
    }
    // The spectrum pin gets a spectrum start, and the complex output gets a fresh sample-rate
    // start.
    FSpectrumOutputPin->Notify(TOWOperationRef(new TOWStartSpectrumOperation(rate)));
    const TOWNotifyResult result = FOutputPin->Notify(TOWOperationRef(new TOWStartSampleRateOperation(rate)));
    if (failure) std::rethrow_exception(failure);
    return result;
  }
  if (AOperation->IsType<TOWStopOperation>()) {
    // The component resets itself before passing the stop downstream.
    StreamStop();
    FSpectrumOutputPin->Notify(AOperation);
    return FOutputPin->Notify(AOperation);
  }
  if (AOperation->IsType<TOWSuppliedBufferOperation>()) {
    return SuppliedBuffer(AOperation, AFlags) ? nrDataChanged : 0;
  }
  FSpectrumOutputPin->Notify(AOperation);
  return FOutputPin->Notify(AOperation);
}

// ResetTransform frees the plan while FIsComplex still names the kind it was made for.
void TSLFourierBase::InitStream(bool AIsComplex) {
  ResetTransform();
  if (AIsComplex != FIsComplex) FWindowCalculated = false;  // the factors are per kind
  FIsComplex = AIsComplex;
  FSetUpFailed = false;
  std::exception_ptr failure;
  try {
    SetUpFrame(FOrder);
  } catch (const EOutOfMemory&) {
    failure = std::current_exception();
  }
  // StreamStart runs even when the set-up failed.
  StreamStart();
  if (failure) std::rethrow_exception(failure);
}

void TSLFourierBase::SetUpFrame(int32_t AOrder) {
  try {
    // Everything is allocated before any member changes. A failure in this part is still followed
    // by FailSetUp, which resets everything.
    const uint32_t n = uint32_t(1) << AOrder;
    TRef<ISLDataBuffer> frame = FIsComplex ? TRef<ISLDataBuffer>(TSLComplexBuffer::CreateSize(n))
                                           : TRef<ISLDataBuffer>(TSLRealBuffer::CreateSize(n));
    // The transform's copy of the frame: N complex values, or N doubles.
    std::unique_ptr<TOWRealComplex[]> input(new TOWRealComplex[FIsComplex ? n : n / 2 + 1]);
    FreeFFTSpec();
    FConvertionBuffer = frame;
    FTransformInput.swap(input);
    FCurrentOrder = AOrder;
    FSpectrumBufSize = int32_t(n / 2);
    ClearGathering();
    // Must follow the FCurrentOrder assignment, because CreateFFTSpec reads it.
    CreateFFTSpec();
    FConvertionBufferFilled = true;
    FSetUpFailed = false;
  } catch (const EOutOfMemory&) {
    // The failed order is recorded, so CheckOrderChange does not retry it until FOrder changes.
    FCurrentOrder = AOrder;
    FailSetUp();
    throw;
  } catch (const std::bad_alloc&) {
    FCurrentOrder = AOrder;
    FailSetUp();
    throw EOutOfMemory();
  }
}

void TSLFourierBase::CreateFFTSpec() {
  FreeFFTSpec();
  const int flag = FNormalize == fnNormalize       ? IPP_FFT_DIV_FWD_BY_N
                   : FNormalize == fnNormalizeSqrt ? IPP_FFT_DIV_BY_SQRTN
                                                   : IPP_FFT_NODIV_BY_ANY;
  FFTSpec* plan = nullptr;
  const IppStatus status = FIsComplex ? ippsFFTInitAlloc_C_64fc(&plan, FCurrentOrder, flag, ippAlgHintAccurate)
                                      : ippsFFTInitAlloc_R_64f(&plan, FCurrentOrder, flag, ippAlgHintAccurate);
  // FIntState stays null after the free, so a failure leaves no plan.
  if (status != ippStsNoErr || !plan) throw EOutOfMemory();
  FIntState = plan;
}

void TSLFourierBase::FreeFFTSpec() {
  if (!FIntState) return;
  // The free must match the kind at creation; FIsComplex changes only after ResetTransform has
  // freed the plan.
  if (FIsComplex) ippsFFTFree_C_64fc(FIntState);
  else ippsFFTFree_R_64f(FIntState);
  FIntState = nullptr;
}

void TSLFourierBase::ResetTransform() {
  TSLFourierBaseComponent::ResetTransform();
  // Also releases the transform's copy of the frame.
  FTransformInput.reset();
}

void TSLFourierBase::CheckOrderChange() {
  if (FOrder != FCurrentOrder) {
    FWindowCalculated = false;
    // Between spaced frames the skip to the next frame start goes on at the
    // new order, so that frame starts stay SamplingWindowStep apart.
    const uint32_t skipped = FBufferLastEndPos == 0 ? FSampleOffsetCounter : 0;
    const bool filled = FBufferFilled;
    SetUpFrame(FOrder);  // samples gathered at the old order are dropped
    if (skipped > 0) {
      FSampleOffsetCounter = skipped;
      FBufferFilled = filled;
    }
  }
  FCurrentOrder = FOrder;
}

void TSLFourierBase::ProcessFFT() {
  const uint32_t n = FConvertionBuffer->GetSize();
  // The frame is copied because ApplyWindow multiplies in place, and an overlapping frame must
  // keep its raw samples for the shift in Gather.
  void* input = FTransformInput.get();
  if (FIsComplex) {
    CopySamples(reinterpret_cast<const TOWRealComplex*>(FConvertionBuffer->ByteRead()),
                static_cast<TOWRealComplex*>(input), n);
  } else {
    CopySamples(reinterpret_cast<const double*>(FConvertionBuffer->ByteRead()), static_cast<double*>(input), n);
  }
  // Each frame gets a new buffer of N complex bins.
  TRef<TSLComplexBuffer> out = TSLComplexBuffer::CreateSize(n);
  TransformFrame(input, out->Write(), int32_t(n));
  ProcessSpectrum(TRef<ISLComplexBuffer>(out));

  TSLFrequencyEvent event;
  // A copy, so the call below uses one handler even if the field is replaced.
  if (FOnFrequencyResult) event = FOnFrequencyResult;  // a handler may replace the field
  const bool frequencyLinked = FFrequencyOutputPin->IsConnected();
  const bool spectrumLinked = FSpectrumOutputPin->IsConnected();
  if (spectrumLinked || event || frequencyLinked) {
    // Bins 0..N/2 - 1; the N/2 bin is left out.
    const uint32_t half = uint32_t(std::max(FSpectrumBufSize, 0));
    TRef<TSLRealBuffer> magnitudes = TSLRealBuffer::CreateSize(half);
    if (half > 0) {
      ippsMagnitude_64fc(reinterpret_cast<const Ipp64fc*>(out->Read()), magnitudes->Write(), int(half));
      // DC is zeroed before the peak search, so it cannot be chosen.
      if (FIgnoreDC) magnitudes->Write()[0] = 0.0;
    }
    if (event || frequencyLinked) {
      int32_t peak = 0;
      const double largest = half > 0 ? magnitudes->GetMaxIndex(peak) : 0.0;
      const double maxFrequency = FSampleRate / 2;
      double frequency = std::numeric_limits<double>::quiet_NaN();  // no line at all
      if (largest > 0.0) {
        // The tone behind the peak; a neighbour zeroed as DC gives no shape
        // to match.
        const TOWRealComplex* kernel =
            FWindowType != xwtNone && FFreqDomainWindow.size() == size_t(n) ? FFreqDomainWindow.data() : nullptr;
        const double bin =
            FIgnoreDC && peak <= 1 ? double(peak) : RefinePeakBin(out->Read(), int64_t(n), peak, kernel);
        // bin * (rate/2)/(N/2) = bin * rate/N. For example, at 48000 Hz with N = 1024, bin 10.5
        // gives 492.1875 Hz.
        frequency = bin * maxFrequency / half;
      }
      if (event) {
        if (FSynchronize) {
          // Runs on the main thread with this frame's values, if a handler is
          // still assigned then, whether or not a stop holds the component.
          MainThreadNotify().Execute([this, frequency, maxFrequency] {
            TSLFrequencyEvent handler;
            {
              std::lock_guard<std::mutex> guard(FEventMutex);
              handler = FOnFrequencyResult;
            }
            if (handler) handler(this, frequency, maxFrequency);
          });
        } else {
          // Without synchronization the handler runs on the calling thread.
          event(this, frequency, maxFrequency);
        }
      }
      // A frame with no line submits NaN.
      FFrequencyOutputPin->SubmitValueRange(frequency, 0.0, maxFrequency);
    }
    if (spectrumLinked) FSpectrumOutputPin->SubmitBuffer(TRef<ISLData>(magnitudes));
  }
  // The complex spectrum is submitted for every frame, whatever else is linked.
  FOutputPin->SubmitBuffer(TRef<ISLData>(out));
  // Runs after all outputs, so the frame just processed keeps the old order.
  CheckOrderChange();
}

void TSLFourierBase::TransformFrame(void* ASource, POWRealComplex ADestination, int32_t AN) {
  ApplyWindow(ASource, AN);
  IppStatus status;
  if (FIsComplex) {
    status = ippsFFTFwd_CToC_64fc(static_cast<const Ipp64fc*>(ASource), reinterpret_cast<Ipp64fc*>(ADestination),
                                  FIntState, nullptr);
  } else {
    status = ippsFFTFwd_RToCCS_64f(static_cast<const Ipp64f*>(ASource), reinterpret_cast<Ipp64f*>(ADestination),
                                   FIntState, nullptr);
    // The packed CCS output is expanded to all N bins, matching the kernel layout of the window
    // calculator.
    if (status == ippStsNoErr) ippsConjCcs_64fc_I(reinterpret_cast<Ipp64fc*>(ADestination), AN);
  }
  // A transform that found no work memory wrote nothing.
  if (status == ippStsMemAllocErr) throw EOutOfMemory();
}

// Does nothing here; it receives each frame's spectrum before any output does.
void TSLFourierBase::ProcessSpectrum(const TRef<ISLComplexBuffer>& ASpectrum) { (void)ASpectrum; }

void TSLFourierBase::ApplyWindow(void* ASamples, int32_t AN) {
  if (FWindowType == xwtNone) {
    // With no window the samples are left unchanged and the gain is 1.
    FWindowGain = 1.0;
    return;
  }
  const size_t n = size_t(AN);
  const size_t factors = FIsComplex ? FComplexWindow.size() : FRealWindow.size();
  // The window is recomputed when marked stale, or when the kernel or the factors of the current
  // kind do not have N entries.
  if (!FWindowCalculated || FFreqDomainWindow.size() != n || factors != n) {
    // Left false until the calculation succeeds, so an exception brings a fresh attempt at the
    // next frame.
    FWindowCalculated = false;
    FFreqDomainWindow.resize(n);
    void* target;
    if (FIsComplex) {
      FComplexWindow.resize(n);
      target = FComplexWindow.data();
    } else {
      FRealWindow.resize(n);
      target = FRealWindow.data();
    }
    // 2^FCurrentOrder equals AN, because the frame was sized by SetUpFrame(FCurrentOrder).
    SLWindowCalculator::CalculateWindowForMult(FIsComplex, FWindowType, int32_t(FNumberTerms), FAlpha, target,
                                               FCurrentOrder, FWindowGain, FFreqDomainWindow.data());
    FWindowCalculated = true;
    // Counts the recalculations.
    ++FWindowGeneration;
  }
  if (FIsComplex) {
    ippsMul_64fc_I(reinterpret_cast<const Ipp64fc*>(FComplexWindow.data()), static_cast<Ipp64fc*>(ASamples), AN);
  } else {
    ippsMul_64f_I(FRealWindow.data(), static_cast<Ipp64f*>(ASamples), AN);
  }
}

// ---------------------------------------------------------------------------
// TSLFourier

TSLFourier::TSLFourier(TLockComponent* AOwner) : TSLFourierBase(AOwner) { FNormalize = fnNone; }

}  // namespace kv
