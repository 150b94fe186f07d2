// Fourier spectrum component: tone spectra against their closed forms, frame
// starts of the three gathering modes against slices of the input, the peak
// frequency, the main-thread hand-off, order and window changes, stop and
// restart, and the idle state after a frame or plan that cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "components/SLFourier.h"
#include "data/SLExceptions.h"
#include "data/StreamRegistration.h"
#include "platform/MainThread.h"

using namespace kv;

namespace {

using LD = long double;
using CLD = std::complex<LD>;
constexpr LD kFourierPi = std::numbers::pi_v<LD>;

struct FourierOwner : IOWPinOwner {};

// Thread-safe record of what reaches a pin.
struct FourierRecorder {
  std::mutex M;
  std::vector<TOWOperationRef> Ops;
  TOWBasicPinNotificationEvent Handler() {
    return [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
      std::lock_guard<std::mutex> g(M);
      Ops.push_back(AOp);
      return 0;
    };
  }
  template <class T>
  std::vector<T*> All() {
    std::lock_guard<std::mutex> g(M);
    std::vector<T*> r;
    for (auto& o : Ops) {
      if (auto* p = dynamic_cast<T*>(o.get())) r.push_back(p);
    }
    return r;
  }
  std::vector<std::vector<CLD>> Spectra() {
    std::vector<std::vector<CLD>> r;
    for (auto* op : All<TOWSuppliedBufferOperation>()) {
      auto b = op->Value.As<ISLComplexBuffer>();
      std::vector<CLD> v;
      for (uint32_t i = 0; b && i < b->GetSize(); ++i) v.emplace_back(b->Read()[i].Real, b->Read()[i].Imaginary);
      r.push_back(std::move(v));
    }
    return r;
  }
  std::vector<std::vector<double>> Reals() {
    std::vector<std::vector<double>> r;
    for (auto* op : All<TOWSuppliedBufferOperation>()) {
      auto b = op->Value.As<ISLRealBuffer>();
      r.emplace_back(b->Read(), b->Read() + b->GetSize());
    }
    return r;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(M);
    Ops.clear();
  }
};

TOWNotifyResult DirectSubmit(TOWPin& AHandler, const TGUID& AID, const TOWOperationRef& AOp, TOWNotifyState AState) {
  return AHandler.Dispatch(AID, AOp, AState);
}

// The component with a look at its state, and plans that can be made to fail.
class Probe : public TSLFourier {
public:
  using TSLFourier::TSLFourier;
  bool HasPlan() const { return FIntState != nullptr; }
  bool HasFrame() const { return bool(FConvertionBuffer) || FConvertionBufferFilled; }
  double Gain() const { return FWindowGain; }
  // Delivers an operation as the input pin's handler gets it.
  TOWNotifyResult Deliver(const TGUID& AType, const TOWOperationRef& AOp) {
    return ProcessOperation(*FInputPin, AType, AOp, 0);
  }
  std::atomic<bool> FailPlans{false};

protected:
  void CreateFFTSpec() override {
    TSLFourier::CreateFFTSpec();
    if (FailPlans) throw EOutOfMemory();  // a second plan that cannot be made
  }
};

// Unscaled DFT of a slice, bin m at index m.
std::vector<CLD> Dft(const std::vector<CLD>& x) {
  const size_t n = x.size();
  std::vector<CLD> turn(n), r(n);
  for (size_t m = 0; m < n; ++m) turn[m] = std::polar(1.0L, -2 * kFourierPi * LD(m) / LD(n));
  for (size_t m = 0; m < n; ++m) {
    CLD s = 0;
    for (size_t i = 0; i < n; ++i) s += x[i] * turn[(m * i) % n];
    r[m] = s;
  }
  return r;
}

// Σ_{n<N} e^{-i a n}.
CLD Geometric(LD a, int AN) {
  const LD r = std::remainder(a, 2 * kFourierPi);
  if (std::fabs(r) < 1e-15L) return CLD(LD(AN), 0);
  return (CLD(1) - std::polar(1.0L, -a * AN)) / (CLD(1) - std::polar(1.0L, -a));
}

// Σ_{n<N} w(n) e^{-i a n} for the rectangular window or the Hann window
// 0.5 - 0.5 cos(2 pi n/(N-1)).
CLD WindowSum(bool AHann, LD a, int AN) {
  if (!AHann) return Geometric(a, AN);
  const LD b = 2 * kFourierPi / (AN - 1);
  return 0.5L * Geometric(a, AN) - 0.25L * Geometric(a - b, AN) - 0.25L * Geometric(a + b, AN);
}

std::vector<double> Ramp(size_t ACount, uint32_t ASeed) {
  std::mt19937 gen(ASeed);
  std::uniform_real_distribution<double> d(-1000, 1000);
  std::vector<double> v(ACount);
  for (auto& x : v) x = d(gen);
  return v;
}

TRef<ISLData> RealData(const double* AData, size_t ACount) {
  return TRef<ISLData>(TSLRealBuffer::CreateData(AData, uint32_t(ACount)));
}
TRef<ISLData> ComplexData(const TOWRealComplex* AData, size_t ACount) {
  return TRef<ISLData>(TSLComplexBuffer::CreateData(AData, uint32_t(ACount)));
}

class Fourier : public testing::Test {
protected:
  void SetUp() override {
    KvRegisterStreaming();
    SetMainThread();
    F = NewComponent<Probe>();
    Ranged.AddDataType(IID_IOWRealRangedStream, DirectSubmit);
    Ranged.AddStream(IID_IOWRealRangedStream);
    Ranged.SetIgnoreUpstream(true);
    ASSERT_TRUE(F->OutputPin().Connect(Out));
    ASSERT_TRUE(F->SpectrumOutputPin().Connect(Mag));
    ASSERT_TRUE(F->FrequencyOutputPin().Connect(Ranged));
  }
  void TearDown() override {
    Src.DisconnectAll();
    CSrc.DisconnectAll();
    F.reset();
    DrainMainThreadCalls();
  }
  void Start(double ARate = 48000, bool AComplex = false) {
    TSLOWSourcePin& src = AComplex ? static_cast<TSLOWSourcePin&>(CSrc) : Src;
    if (!src.IsLinkedTo(F->InputPin())) {
      ASSERT_TRUE(src.Connect(F->InputPin()));
    }
    src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(ARate)));
  }
  // Feeds the samples in blocks whose sizes cycle through ABlocks.
  void Feed(const std::vector<double>& AData, const std::vector<size_t>& ABlocks) {
    size_t pos = 0, b = 0;
    while (pos < AData.size()) {
      const size_t len = std::min(ABlocks[b++ % ABlocks.size()], AData.size() - pos);
      Src.SubmitBuffer(RealData(AData.data() + pos, len));
      pos += len;
    }
  }
  void FeedComplex(const std::vector<TOWRealComplex>& AData, const std::vector<size_t>& ABlocks) {
    size_t pos = 0, b = 0;
    while (pos < AData.size()) {
      const size_t len = std::min(ABlocks[b++ % ABlocks.size()], AData.size() - pos);
      CSrc.SubmitBuffer(ComplexData(AData.data() + pos, len));
      pos += len;
    }
  }

  FourierOwner O;
  FourierRecorder Up, Spec, Mags, Freqs;
  TSLOWRealSourcePin Src{&O, nullptr, nullptr, Up.Handler()};
  TSLOWComplexSourcePin CSrc{&O, nullptr, nullptr, Up.Handler()};
  TSLOWComplexSinkPin Out{&O, nullptr, Spec.Handler()};
  TSLOWRealSinkPin Mag{&O, nullptr, Mags.Handler()};
  TOWSinkPin Ranged{&O, Freqs.Handler()};
  TComponentPtr<Probe> F;
};

// Expects AGot to be the unwindowed, unscaled DFT of AData[AStart, AStart + N).
void ExpectFrame(const std::vector<CLD>& AGot, const std::vector<CLD>& AData, size_t AStart, const char* AWhat) {
  const size_t n = AGot.size();
  ASSERT_LE(AStart + n, AData.size()) << AWhat;
  const std::vector<CLD> want = Dft(std::vector<CLD>(AData.begin() + long(AStart), AData.begin() + long(AStart + n)));
  for (size_t m = 0; m < n; ++m) {
    ASSERT_NEAR(double(AGot[m].real()), double(want[m].real()), 1e-8) << AWhat << ", frame at " << AStart << ", bin " << m;
    ASSERT_NEAR(double(AGot[m].imag()), double(want[m].imag()), 1e-8) << AWhat << ", frame at " << AStart << ", bin " << m;
  }
}

std::vector<CLD> AsComplex(const std::vector<double>& AData) { return {AData.begin(), AData.end()}; }

}  // namespace

// ---------------------------------------------------------------------------
// Spectra of bin-centred tones.

struct FourierToneCase {
  const char* Name;
  bool Hann;
  bool Complex;
  TSLFourierNormalization Norm;
};

class FourierTone : public Fourier, public testing::WithParamInterface<FourierToneCase> {};

TEST_P(FourierTone, SpectrumAndMagnitudesMatchTheClosedForm) {
  const FourierToneCase c = GetParam();
  const int n = 1024, k = 37;
  const LD amp = 1000, phase = 0.3L;
  F->SetWindowType(c.Hann ? xwtHanning : xwtRect);
  F->SetNormalization(c.Norm);
  Start(48000, c.Complex);
  std::vector<double> real(n);
  std::vector<TOWRealComplex> cplx(n);
  for (int i = 0; i < n; ++i) {
    const LD a = 2 * kFourierPi * k * i / n + phase;
    real[size_t(i)] = double(amp * std::cos(a));
    cplx[size_t(i)] = TOWRealComplex{double(amp * std::cos(a)), double(amp * std::sin(a))};
  }
  if (c.Complex) FeedComplex(cplx, {n});
  else Feed(real, {n});

  const LD scale = c.Norm == fnNormalize ? 1.0L / n : c.Norm == fnNormalizeSqrt ? 1 / std::sqrt(LD(n)) : 1.0L;
  // Real tone: (A/2) e^{i phase} S(2pi(m-k)/N) + (A/2) e^{-i phase} S(2pi(m+k)/N);
  // complex tone: A e^{i phase} S(2pi(m-k)/N) turned by (1 + i): complex frames
  // are multiplied by the factors (w, w), the rectangular window's (1, 1) too.
  std::vector<CLD> want(n);
  for (int m = 0; m < n; ++m) {
    const CLD lo = WindowSum(c.Hann, 2 * kFourierPi * (m - k) / n, n);
    if (c.Complex) {
      want[size_t(m)] = CLD(1, 1) * amp * std::polar(1.0L, phase) * lo;
    } else {
      const CLD hi = WindowSum(c.Hann, 2 * kFourierPi * (m + k) / n, n);
      want[size_t(m)] = amp / 2 * (std::polar(1.0L, phase) * lo + std::polar(1.0L, -phase) * hi);
    }
    want[size_t(m)] *= scale;
  }
  const auto spectra = Spec.Spectra();
  ASSERT_EQ(spectra.size(), 1u);
  ASSERT_EQ(spectra[0].size(), size_t(n));
  const double tol = double(1e-9L * amp * n * scale);
  for (int m = 0; m < n; ++m) {
    ASSERT_NEAR(double(spectra[0][size_t(m)].real()), double(want[size_t(m)].real()), tol) << "bin " << m;
    ASSERT_NEAR(double(spectra[0][size_t(m)].imag()), double(want[size_t(m)].imag()), tol) << "bin " << m;
  }
  const auto mags = Mags.Reals();
  ASSERT_EQ(mags.size(), 1u);
  ASSERT_EQ(mags[0].size(), size_t(n / 2));
  for (int m = 0; m < n / 2; ++m) ASSERT_NEAR(mags[0][size_t(m)], double(std::abs(want[size_t(m)])), tol) << m;
  auto freqs = Freqs.All<TOWRealRangedOperation>();
  ASSERT_EQ(freqs.size(), 1u);
  EXPECT_EQ(freqs[0]->Value, k * 46.875);
  EXPECT_EQ(freqs[0]->Min, 0.0);
  EXPECT_EQ(freqs[0]->Max, 24000.0);
}

INSTANTIATE_TEST_SUITE_P(Tones, FourierTone,
                         testing::Values(FourierToneCase{"RectRealUnscaled", false, false, fnNone},
                                         FourierToneCase{"HannRealDividedByN", true, false, fnNormalize},
                                         FourierToneCase{"RectComplexDividedBySqrtN", false, true, fnNormalizeSqrt},
                                         FourierToneCase{"HannComplexUnscaled", true, true, fnNone}),
                         [](const testing::TestParamInfo<FourierToneCase>& AInfo) { return std::string(AInfo.param.Name); });

// ---------------------------------------------------------------------------
// Gathering.

class FourierFrames : public Fourier, public testing::WithParamInterface<uint32_t> {};

TEST_P(FourierFrames, FrameStartsFollowTheStepWhateverTheBlockSizes) {
  const uint32_t step = GetParam();
  const size_t n = 64, total = 2000;
  F->SetOrder(6);
  F->SetWindowType(xwtNone);
  F->SetSamplingWindowStep(step);
  const std::vector<double> data = Ramp(total, 7);
  const std::vector<CLD> all = AsComplex(data);
  // Consecutive frames start every N samples, spaced and overlapping ones every S.
  const size_t every = step == 0 ? n : step;
  std::vector<size_t> starts;
  for (size_t s = 0; s + n <= total; s += every) starts.push_back(s);

  const std::vector<std::vector<size_t>> patterns = {{1000}, {1}, {4096}, {1000, 1, 4096, 7}, {5, 63, 64, 65}};
  for (const auto& blocks : patterns) {
    SCOPED_TRACE("first block " + std::to_string(blocks[0]) + " of " + std::to_string(blocks.size()));
    Spec.Clear();
    Start();
    Feed(data, blocks);
    Src.Notify(TOWOperationRef(new TOWStopOperation()));
    const auto spectra = Spec.Spectra();
    ASSERT_EQ(spectra.size(), starts.size());
    for (size_t f = 0; f < starts.size(); ++f) {
      ASSERT_EQ(spectra[f].size(), n);
      ExpectFrame(spectra[f], all, starts[f], "real");
    }
  }
  EXPECT_EQ(F->Gain(), 1.0);  // no window: unit gain
}

INSTANTIATE_TEST_SUITE_P(Steps, FourierFrames, testing::Values(0u, 16u, 63u, 64u, 150u),
                         [](const testing::TestParamInfo<uint32_t>& AInfo) {
                           return "Step" + std::to_string(AInfo.param);
                         });

TEST_F(Fourier, ComplexStreamGathersComplexFramesWithoutSymmetry) {
  const size_t n = 32, total = 700;
  F->SetOrder(5);
  F->SetWindowType(xwtNone);
  F->SetSamplingWindowStep(12);
  const auto re = Ramp(total, 3), im = Ramp(total, 4);
  std::vector<TOWRealComplex> data(total);
  std::vector<CLD> all(total);
  for (size_t i = 0; i < total; ++i) {
    data[i] = TOWRealComplex{re[i], im[i]};
    all[i] = CLD(re[i], im[i]);
  }
  Start(8000, true);
  FeedComplex(data, {100, 1, 31, 333});
  const auto spectra = Spec.Spectra();
  ASSERT_EQ(spectra.size(), (total - n) / 12 + 1);
  for (size_t f = 0; f < spectra.size(); ++f) ExpectFrame(spectra[f], all, f * 12, "complex");
  const auto mags = Mags.Reals();
  ASSERT_EQ(mags.size(), spectra.size());
  ASSERT_EQ(mags[0].size(), n / 2);
  for (size_t m = 0; m < n / 2; ++m) EXPECT_NEAR(mags[0][m], double(std::abs(spectra[0][m])), 1e-9);
}

TEST_F(Fourier, StopForwardsAndRestartBeginsANewFirstFrame) {
  F->SetOrder(6);
  F->SetWindowType(xwtNone);
  Start(44100);
  ASSERT_EQ(Spec.All<TOWStartSampleRateOperation>().size(), 1u);
  ASSERT_EQ(Mags.All<TOWStartSpectrumOperation>().size(), 1u);
  EXPECT_EQ(Mags.All<TOWStartSpectrumOperation>()[0]->SampleRate, 44100.0);
  EXPECT_TRUE(Freqs.All<TOWStartOperation>().empty());  // the frequency pin gets no start

  const auto first = Ramp(100, 11);
  Feed(first, {100});  // one frame, 36 samples pending
  ASSERT_EQ(Spec.Spectra().size(), 1u);
  Src.Notify(TOWOperationRef(new TOWStopOperation()));
  EXPECT_EQ(Spec.All<TOWStopOperation>().size(), 1u);
  EXPECT_EQ(Mags.All<TOWStopOperation>().size(), 1u);
  EXPECT_FALSE(F->HasFrame());
  EXPECT_FALSE(F->HasPlan());
  Feed(first, {64});  // stopped: ignored
  EXPECT_EQ(Spec.Spectra().size(), 1u);

  Spec.Clear();
  Start(44100);
  const auto second = Ramp(64, 12);
  Feed(second, {30, 34});
  const auto spectra = Spec.Spectra();
  ASSERT_EQ(spectra.size(), 1u);
  ExpectFrame(spectra[0], AsComplex(second), 0, "after restart");
}

TEST_F(Fourier, OrderChangeTakesEffectAtTheNextFrameBoundary) {
  F->SetOrder(6);
  F->SetWindowType(xwtNone);
  Start();
  const auto data = Ramp(300, 5);
  const auto all = AsComplex(data);
  Feed({data.begin(), data.begin() + 100}, {100});  // frame [0, 64) done, 36 samples of the next pending
  F->SetOrder(5);             // the frame in progress keeps its order
  Feed({data.begin() + 100, data.end()}, {1});
  const auto spectra = Spec.Spectra();
  // [0,64) and [64,128) at 64 points, then 32-point frames from 128 on.
  ASSERT_EQ(spectra.size(), 2u + (300 - 128) / 32);
  ExpectFrame(spectra[0], all, 0, "order 6");
  ExpectFrame(spectra[1], all, 64, "order 6");
  for (size_t f = 2; f < spectra.size(); ++f) {
    ASSERT_EQ(spectra[f].size(), 32u);
    ExpectFrame(spectra[f], all, 128 + 32 * (f - 2), "order 5");
  }
  EXPECT_EQ(Mags.Reals().back().size(), 16u);
}

// Spaced frames start exactly S samples apart across an Order change: the
// frame that starts after the change has the new order, one in progress
// keeps the old.  A new order whose frame outgrows S goes on overlapping.
struct SpacedOrderCase {
  uint32_t Step;
  int32_t From, To;
  size_t At;  // samples fed before the Order write
};
void PrintTo(const SpacedOrderCase& c, std::ostream* AOut) {
  *AOut << "S " << c.Step << ", Order " << c.From << " -> " << c.To << " after " << c.At << " samples";
}

class FourierSpacedOrder : public Fourier, public testing::WithParamInterface<SpacedOrderCase> {};

TEST_P(FourierSpacedOrder, FrameStartsStayStepApartAcrossTheChange) {
  const SpacedOrderCase c = GetParam();
  const size_t total = 5200;
  F->SetWindowType(xwtNone);
  F->SetSamplingWindowStep(c.Step);
  const std::vector<double> data = Ramp(total, 21);
  const std::vector<CLD> all = AsComplex(data);
  std::vector<std::pair<size_t, size_t>> frames;  // start, length
  for (size_t s = 0;; s += c.Step) {
    const size_t n = size_t(1) << (s < c.At ? c.From : c.To);
    if (s + n > total) break;
    frames.emplace_back(s, n);
  }
  for (const std::vector<size_t>& blocks : std::vector<std::vector<size_t>>{{1000}, {1}, {7, 333}}) {
    SCOPED_TRACE("first block " + std::to_string(blocks[0]));
    F->SetOrder(c.From);
    Spec.Clear();
    Start();
    Feed({data.begin(), data.begin() + long(c.At)}, blocks);
    F->SetOrder(c.To);
    Feed({data.begin() + long(c.At), data.end()}, blocks);
    Src.Notify(TOWOperationRef(new TOWStopOperation()));
    const auto spectra = Spec.Spectra();
    ASSERT_EQ(spectra.size(), frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
      ASSERT_EQ(spectra[f].size(), frames[f].second) << "frame " << f;
      ExpectFrame(spectra[f], all, frames[f].first, "spaced");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, FourierSpacedOrder,
                         testing::Values(SpacedOrderCase{1000, 4, 7, 1500},   // during the skip
                                         SpacedOrderCase{1000, 4, 7, 1008},   // during a frame
                                         SpacedOrderCase{1000, 4, 7, 1016},   // as a frame ends
                                         SpacedOrderCase{1000, 7, 4, 2100},   // to a shorter frame
                                         SpacedOrderCase{1000, 4, 10, 1500},  // to overlapping frames
                                         SpacedOrderCase{128, 5, 7, 700}),    // the step equals the new frame
                         [](const testing::TestParamInfo<SpacedOrderCase>& AInfo) {
                           const SpacedOrderCase& c = AInfo.param;
                           return "Step" + std::to_string(c.Step) + "Order" + std::to_string(c.From) + "To" +
                                  std::to_string(c.To) + "At" + std::to_string(c.At);
                         });

TEST_F(Fourier, WindowChangeBetweenFramesAppliesToTheNextFrame) {
  const int n = 64;
  F->SetOrder(6);
  F->SetWindowType(xwtNone);
  Start();
  const auto data = Ramp(2 * n, 9);
  Feed({data.begin(), data.begin() + n}, {n});
  F->SetWindowType(xwtHanning);
  Feed({data.begin() + n, data.end()}, {n});
  const auto spectra = Spec.Spectra();
  ASSERT_EQ(spectra.size(), 2u);
  ExpectFrame(spectra[0], AsComplex(data), 0, "unwindowed");
  std::vector<CLD> windowed(n);
  for (int i = 0; i < n; ++i) windowed[size_t(i)] = data[size_t(n + i)] * (0.5L - 0.5L * std::cos(2 * kFourierPi * i / (n - 1)));
  ExpectFrame(spectra[1], windowed, 0, "Hann");
  EXPECT_NEAR(F->Gain(), std::sqrt(0.375 * (n - 1) / n), 1e-11);
}

TEST_F(Fourier, SettersClampAndDefaults) {
  EXPECT_EQ(F->Order(), 10);
  EXPECT_EQ(F->NumberTerms(), 4u);
  EXPECT_EQ(F->WindowType(), xwtRect);
  EXPECT_EQ(F->Normalization(), fnNone);
  EXPECT_EQ(F->Alpha(), 1.0);
  EXPECT_FALSE(F->IgnoreDC());
  EXPECT_EQ(F->SamplingWindowStep(), 0u);
  EXPECT_TRUE(F->Synchronize());
  const std::pair<int32_t, int32_t> orders[] = {{1, 2}, {-5, 2}, {31, 30}, {12, 12}};
  for (auto [in, out] : orders) {
    F->SetOrder(in);
    EXPECT_EQ(F->Order(), out) << in;
  }
  const std::pair<uint32_t, uint32_t> terms[] = {{3, 4}, {0, 4}, {12, 11}, {7, 7}};
  for (auto [in, out] : terms) {
    F->SetNumberTerms(in);
    EXPECT_EQ(F->NumberTerms(), out) << in;
  }
}

// ---------------------------------------------------------------------------
// Peak frequency.

TEST_F(Fourier, PeakFrequencyReportsTheFirstLargestBinAndHonoursIgnoreDC) {
  F->SetSynchronize(false);
  std::vector<std::pair<double, double>> events;
  std::thread::id caller;
  F->SetOnFrequencyResult([&](TLockComponent* ASender, double AFrequency, double AMax) {
    EXPECT_EQ(ASender, F.get());
    caller = std::this_thread::get_id();
    events.emplace_back(AFrequency, AMax);
  });
  Start(48000);
  // An impulse: every magnitude is 1, the lowest bin wins.
  std::vector<double> impulse(1024, 0.0);
  impulse[0] = 1;
  Feed(impulse, {1024});
  F->SetIgnoreDC(true);
  Feed(impulse, {1024});
  // A large DC level under a tone on bin 100.
  std::vector<double> dc(1024);
  for (int i = 0; i < 1024; ++i) dc[size_t(i)] = 5000 + 10 * std::cos(2 * std::numbers::pi * 100 * i / 1024);
  Feed(dc, {1024});
  F->SetIgnoreDC(false);
  Feed(dc, {1024});
  const std::vector<std::pair<double, double>> want = {{0, 24000}, {46.875, 24000}, {4687.5, 24000}, {0, 24000}};
  EXPECT_EQ(events, want);
  EXPECT_EQ(caller, std::this_thread::get_id());
  const auto ranged = Freqs.All<TOWRealRangedOperation>();
  ASSERT_EQ(ranged.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ranged[i]->Value, want[i].first);
    EXPECT_EQ(ranged[i]->Max, 24000.0);
  }
  EXPECT_EQ(F->FrequencyOutputPin().Value(), 0.0);
  EXPECT_EQ(Mags.Reals()[1][0], 0.0);  // IgnoreDC zeroes bin 0 on the pin too
}

TEST_F(Fourier, SynchronizedFrequencyEventsRunOnTheMainThreadOnePerFrame) {
  F->SetOrder(6);
  struct Call {
    double Frequency, Max;
    std::thread::id Thread;
  };
  std::vector<Call> calls;  // main thread only
  F->SetOnFrequencyResult([&](TLockComponent*, double AFrequency, double AMax) {
    calls.push_back({AFrequency, AMax, std::this_thread::get_id()});
  });
  Start(6400);
  // Three frames with their peaks on bins 3, 7 and 11, fed from another thread.
  std::vector<double> data;
  for (int bin : {3, 7, 11}) {
    for (int i = 0; i < 64; ++i) data.push_back(std::cos(2 * std::numbers::pi * bin * i / 64));
  }
  std::thread producer([&] { Feed(data, {50}); });
  producer.join();
  EXPECT_TRUE(calls.empty());  // queued, not run
  EXPECT_EQ(Freqs.All<TOWRealRangedOperation>().size(), 3u);  // the pin does not wait
  DrainMainThreadCalls();
  ASSERT_EQ(calls.size(), 3u);
  const double want[] = {300, 700, 1100};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].Frequency, want[i]);
    EXPECT_EQ(calls[i].Max, 3200.0);
    EXPECT_EQ(calls[i].Thread, std::this_thread::get_id());
  }
  // A handler removed before the main thread runs is not called.
  std::thread again([&] { Feed({data.begin(), data.begin() + 64}, {64}); });
  again.join();
  F->SetOnFrequencyResult({});
  DrainMainThreadCalls();
  EXPECT_EQ(calls.size(), 3u);
}

// A frame measured before a stop has its event: while another thread's stop
// holds the component (a capture that ends), the main thread still calls
// the handler with that frame's figures.
TEST_F(Fourier, AFrameMeasuredBeforeAStopHasItsEventWhileTheStopHoldsTheComponent) {
  F->SetOrder(6);
  std::vector<double> calls;  // main thread only
  F->SetOnFrequencyResult([&](TLockComponent*, double AFrequency, double) { calls.push_back(AFrequency); });
  Start(6400);
  std::vector<double> frame(64);
  for (int i = 0; i < 64; ++i) frame[size_t(i)] = std::cos(2 * std::numbers::pi * 3 * i / 64);
  std::thread producer([&] { Feed(frame, {64}); });
  producer.join();
  ASSERT_TRUE(calls.empty());  // queued

  std::atomic<bool> held{false}, release{false};
  std::thread stopper([&] {
    TLockSection stop = TLockSection::Stop(F->Lock());
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  DrainMainThreadCalls();
  release = true;
  stopper.join();
  EXPECT_EQ(calls, std::vector<double>{300.0});
}

// The peak frequency is the tone's own, not the centre of its strongest bin:
// tones a known fraction of a bin off the grid (and on it), at three phases,
// read their frequency through each window the component offers.  The
// rectangular window leaves the leakage of the tone's negative-frequency
// image (its sidelobes fall as 1/distance): up to about a hundredth of a bin.
struct TPeakWindow {
  const char* Name;
  TSLExtendedWindowType Type;
  uint32_t Terms;
  double Alpha;
  double ToleranceHz;  // at 46.875 Hz per bin
  bool ExactOnBin;     // no leakage of the image into the neighbours of a tone on a bin
};
void PrintTo(const TPeakWindow& AValue, std::ostream* AOut) { *AOut << AValue.Name; }

class FourierPeak : public Fourier, public testing::WithParamInterface<TPeakWindow> {};

TEST_P(FourierPeak, ReadsTheTonesFrequencyOffTheBinGrid) {
  F->SetSynchronize(false);
  F->SetWindowType(GetParam().Type);
  F->SetNumberTerms(GetParam().Terms);
  F->SetAlpha(GetParam().Alpha);
  std::vector<double> events;
  F->SetOnFrequencyResult([&](TLockComponent*, double AFrequency, double) { events.push_back(AFrequency); });
  Start(48000);
  // 1000 Hz is 21 1/3 bins; 984.375 Hz is bin 21 itself.
  const double tones[] = {1000.0, 997.0, 984.375, 984.375 + 0.49 * 46.875, 7031.25 - 0.25 * 46.875, 12345.6};
  std::vector<double> want;
  for (double f : tones) {
    for (double phase : {0.0, 1.1, -2.4}) {
      std::vector<double> frame(1024);
      for (int i = 0; i < 1024; ++i) frame[size_t(i)] = 4095.0 * std::cos(2 * kFourierPi * f * i / 48000 + phase);
      Feed(frame, {1024});
      want.push_back(f);
    }
  }
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(events[i], want[i], GetParam().ToleranceHz) << "tone " << want[i] << " Hz, phase " << i % 3;
  }
  // A tone on a bin reads exactly that bin where nothing leaks into its
  // neighbours (the cosine sums' sidelobes lie far below a double's
  // precision; the rectangular window's are zero on the bin grid).
  if (GetParam().ExactOnBin) {
    for (size_t i = 6; i < 9; ++i) EXPECT_EQ(events[i], 984.375) << i;
  }
  // The pin carries the same figures.
  const auto ranged = Freqs.All<TOWRealRangedOperation>();
  ASSERT_EQ(ranged.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ranged[i]->Value, events[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FourierPeak,
    // Blackman at Alpha 0.16 (the classic one; the default Alpha 1 makes a
    // window of mean 0 whose largest bin lies off the tone's).
    testing::Values(TPeakWindow{"Rect", xwtRect, 4, 1.0, 0.6, true}, TPeakWindow{"None", xwtNone, 4, 1.0, 0.6, true},
                    TPeakWindow{"Hann", xwtHanning, 4, 1.0, 0.01, false},
                    TPeakWindow{"Hamming", xwtHamming, 4, 1.0, 0.05, false},
                    TPeakWindow{"Bartlett", xwtBartlett, 4, 1.0, 0.01, false},
                    TPeakWindow{"Blackman", xwtBlackman, 4, 0.16, 0.01, false},
                    TPeakWindow{"FlatTop", xwtFlatTop, 4, 1.0, 0.01, false},
                    TPeakWindow{"CosSum4", xwtCosSum, 4, 1.0, 0.01, true},
                    TPeakWindow{"CosSum7", xwtCosSum, 7, 1.0, 0.01, true},
                    TPeakWindow{"CosSum11", xwtCosSum, 11, 1.0, 0.01, true}),
    [](const testing::TestParamInfo<TPeakWindow>& AInfo) { return std::string(AInfo.param.Name); });

// With IgnoreDC, a peak on bin 1 sits beside the zeroed DC bin: what bin 0
// holds is the DC level's, not the tone's shape, so the peak reads its own
// bin (46.875 Hz), never a fraction pulled toward 0 Hz by the DC.  A tone on
// bin 1 over a DC level of 150, at three phases, through the rectangular
// window (the DC alone fills bin 0) and Hann's (bin 0 holds the DC's and the
// tone's spread, which a tone off the grid would also have).
TEST_F(Fourier, WithIgnoreDCAPeakBesideTheZeroedDCReadsItsOwnBin) {
  F->SetSynchronize(false);
  F->SetIgnoreDC(true);
  std::vector<double> events;
  F->SetOnFrequencyResult([&](TLockComponent*, double AFrequency, double) { events.push_back(AFrequency); });
  Start(48000);
  for (TSLExtendedWindowType type : {xwtRect, xwtHanning}) {
    F->SetWindowType(type);
    for (double phase : {0.0, 1.1, -2.4}) {
      std::vector<double> frame(1024);
      for (int i = 0; i < 1024; ++i) frame[size_t(i)] = 150.0 + 1000.0 * std::cos(2 * kFourierPi * i / 1024 + phase);
      events.clear();
      Feed(frame, {1024});
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], 46.875) << "window " << int(type) << ", phase " << phase;
      EXPECT_EQ(Mags.Reals().back()[0], 0.0);
    }
  }
}

// A frame with no line at all (silence) has no peak: the frequency reads NaN,
// on the event and on the pin, not 0 Hz.
TEST_F(Fourier, SilenceHasNoPeakFrequency) {
  F->SetSynchronize(false);
  F->SetWindowType(xwtCosSum);
  F->SetNumberTerms(7);
  std::vector<double> events;
  F->SetOnFrequencyResult([&](TLockComponent*, double AFrequency, double) { events.push_back(AFrequency); });
  Start(48000);
  Feed(std::vector<double>(1024, 0.0), {256});
  // A DC level, unwindowed, with IgnoreDC: nothing is left either.
  F->SetWindowType(xwtRect);
  F->SetIgnoreDC(true);
  Feed(std::vector<double>(1024, 300.0), {1024});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::isnan(events[0]));
  EXPECT_TRUE(std::isnan(events[1]));
  EXPECT_TRUE(std::isnan(F->FrequencyOutputPin().Value()));
}

TEST_F(Fourier, WorkerThreadProcessesFramesWhenThreadingIsOn) {
  F->SetOrder(5);
  F->SetWindowType(xwtNone);
  F->Threading().SetEnabled(true);
  Start();
  const auto data = Ramp(32 * 20, 21);
  Feed(data, {17});
  for (int i = 0; i < 2000 && Spec.Spectra().size() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto spectra = Spec.Spectra();
  ASSERT_EQ(spectra.size(), 20u);
  for (size_t f = 0; f < spectra.size(); ++f) ExpectFrame(spectra[f], AsComplex(data), 32 * f, "worker");
  Src.Notify(TOWOperationRef(new TOWStopOperation()));
}

TEST_F(Fourier, OperationsFromDownstreamTravelUpstream) {
  Start();
  const size_t before = Up.All<TOWQueryStreamOperation>().size();
  Out.Notify(TOWOperationRef(new TOWQueryStreamOperation()));
  Mag.Notify(TOWOperationRef(new TOWQueryStreamOperation()));
  EXPECT_EQ(Up.All<TOWQueryStreamOperation>().size(), before + 2);
}

// ---------------------------------------------------------------------------
// Frames and plans that cannot be made.

TEST_F(Fourier, AStartWhoseFrameCannotBeAllocatedLeavesTheComponentIdleUntilAnOrderChange) {
  F->SetOrder(30);  // 2^30 doubles: beyond what a buffer can hold
  F->SetWindowType(xwtNone);
  Start();  // the failure stays inside the delivery
  EXPECT_FALSE(F->HasFrame());
  EXPECT_FALSE(F->HasPlan());
  EXPECT_EQ(Spec.All<TOWStartSampleRateOperation>().size(), 1u);  // the stream still starts downstream
  const auto data = Ramp(256, 1);
  Feed(data, {100});
  EXPECT_TRUE(Spec.Spectra().empty());

  F->SetOrder(6);  // a later order makes a complete set-up
  Feed(data, {100});
  const auto spectra = Spec.Spectra();
  ASSERT_EQ(spectra.size(), 4u);
  for (size_t f = 0; f < 4; ++f) ExpectFrame(spectra[f], AsComplex(data), 64 * f, "after recovery");
}

TEST_F(Fourier, TheFailureIsRaisedAsOutOfMemoryToADirectCaller) {
  F->SetOrder(30);
  EXPECT_THROW(F->Deliver(IID_IOWSLRealStream, TOWOperationRef(new TOWStartSampleRateOperation(48000))),
               EOutOfMemory);
  EXPECT_FALSE(F->HasFrame());
  EXPECT_FALSE(F->HasPlan());
  EXPECT_EQ(Spec.All<TOWStartSampleRateOperation>().size(), 1u);
  F->SetOrder(6);
  std::vector<double> data(64, 1.0);
  EXPECT_NO_THROW(F->Deliver(IID_IOWSLRealStream, TOWOperationRef(new TOWSuppliedBufferOperation(RealData(data.data(), 64)))));
  EXPECT_EQ(Spec.Spectra().size(), 1u);
}

TEST_F(Fourier, AnOrderThatCannotBeMadeWhileRunningStopsOutputUntilAnotherOrder) {
  F->SetOrder(6);
  F->SetWindowType(xwtNone);
  Start(48000, true);
  std::vector<TOWRealComplex> data(640);
  for (size_t i = 0; i < data.size(); ++i) data[i] = TOWRealComplex{double(i % 13), -double(i % 7)};
  FeedComplex({data.begin(), data.begin() + 64}, {64});
  ASSERT_EQ(Spec.Spectra().size(), 1u);
  F->SetOrder(28);  // 2^28 complex values pass the 32-bit byte range
  FeedComplex({data.begin() + 64, data.begin() + 192}, {64});
  EXPECT_EQ(Spec.Spectra().size(), 1u);
  EXPECT_FALSE(F->HasFrame());
  EXPECT_FALSE(F->HasPlan());
  F->SetOrder(5);
  FeedComplex({data.begin() + 192, data.begin() + 256}, {64});
  const auto spectra = Spec.Spectra();
  ASSERT_EQ(spectra.size(), 3u);
  std::vector<CLD> all(data.size());
  for (size_t i = 0; i < data.size(); ++i) all[i] = CLD(data[i].Real, data[i].Imaginary);
  ExpectFrame(spectra[1], all, 192, "new first frame");
  ExpectFrame(spectra[2], all, 224, "next frame");
}

TEST_F(Fourier, APlanThatCannotBeMadeReleasesEverythingAndStaysIdle) {
  F->SetOrder(6);
  F->SetWindowType(xwtNone);
  F->FailPlans = true;
  Start();
  EXPECT_FALSE(F->HasPlan());  // the plan made before the failing one is gone too
  EXPECT_FALSE(F->HasFrame());
  const auto data = Ramp(128, 2);
  Feed(data, {128});
  EXPECT_TRUE(Spec.Spectra().empty());
  // A restart that succeeds.
  F->FailPlans = false;
  Src.Notify(TOWOperationRef(new TOWStopOperation()));
  Src.Notify(TOWOperationRef(new TOWStartSampleRateOperation(48000)));
  Feed(data, {128});
  ASSERT_EQ(Spec.Spectra().size(), 2u);
  // A normalisation change whose plan fails: idle, raised to the writer.
  F->FailPlans = true;
  EXPECT_THROW(F->SetNormalization(fnNormalize), EOutOfMemory);
  EXPECT_FALSE(F->HasPlan());
  EXPECT_FALSE(F->HasFrame());
  Feed(data, {128});
  EXPECT_EQ(Spec.Spectra().size(), 2u);
  F->FailPlans = false;
  F->SetOrder(5);
  Feed(data, {128});
  const auto spectra = Spec.Spectra();
  ASSERT_EQ(spectra.size(), 6u);
  std::vector<CLD> scaled(32);
  for (size_t i = 0; i < 32; ++i) scaled[i] = data[i] / 32.0L;  // divided by N now
  ExpectFrame(spectra[2], scaled, 0, "normalised");
}

TEST_F(Fourier, ANormalizationChangeWhileAnOrderIsPendingKeepsThePlanOfTheFrame) {
  F->SetOrder(6);
  F->SetWindowType(xwtNone);
  Start();
  const auto data = Ramp(128, 8);
  Feed({data.begin(), data.begin() + 80}, {80});  // 16 samples of the second frame in
  F->SetOrder(5);                                  // pending until that frame is done
  F->SetNormalization(fnNormalize);                // the new plan is still for 64 points
  Feed({data.begin() + 80, data.end()}, {48});
  const auto spectra = Spec.Spectra();
  ASSERT_EQ(spectra.size(), 2u);
  ASSERT_EQ(spectra[1].size(), 64u);
  std::vector<CLD> scaled(64);
  for (size_t i = 0; i < 64; ++i) scaled[i] = data[64 + i] / 64.0L;
  ExpectFrame(spectra[1], scaled, 0, "64-point frame divided by 64");
}
