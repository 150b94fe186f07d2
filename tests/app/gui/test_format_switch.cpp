// The window on the loopback across switches of the input's width and rate
// with the tone on: no CLIP the signal did not have, and the meters read the
// tone's level again within a second of the new stream.
#include "window_test_support.h"

#include <array>
#include <atomic>

#include "app/HighPassSections.h"
#include "components/ALPPMMeter.h"
#include "devices/ALAudioIn.h"

namespace kvtest {
namespace {

// Counts the frames of the captured stream since its last start; each start
// opens a new generation.
class TFrameCounter : public IOWPinOwner {
public:
  TFrameCounter() {
    FPin = std::make_unique<TSLOWRealSinkPin>(this, nullptr,
                                              [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
                                                Take(AOp);
                                                return TOWNotifyResult(0);
                                              });
  }
  ~TFrameCounter() override { FPin->DisconnectAll(); }
  TSLOWRealSinkPin& Pin() { return *FPin; }
  uint64_t Generation() const { return FGeneration.load(); }
  uint64_t Frames() const { return FFrames.load(); }

private:
  void Take(const TOWOperationRef& AOp) {
    if (!AOp) return;
    if (AOp->IsType<TOWStartOperation>()) {
      FFrames = 0;
      ++FGeneration;
    } else if (AOp->IsType<TOWSuppliedBufferOperation>()) {
      if (TRef<ISLData> d = SLOperationData(AOp)) FFrames += TSLRealBuffer::CreateUniversal(d)->GetSize();
    }
  }
  std::atomic<uint64_t> FGeneration{0}, FFrames{0};
  std::unique_ptr<TSLOWRealSinkPin> FPin;
};

// Keeps every value a meter's output pin sends, stamped with the capture's
// generation and frame count.
class TMeterRecorder : public IOWPinOwner {
public:
  struct TValue {
    double Value, Min, Max;
    uint64_t Generation, Frames;
  };
  explicit TMeterRecorder(const TFrameCounter& ACounter) : FCounter(ACounter) {
    FPin = std::make_unique<TOWSinkPin>(this, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
      if (auto* v = dynamic_cast<TOWRealRangedOperation*>(AOp.get())) {
        std::lock_guard g(FMutex);
        FValues.push_back(TValue{v->Value, v->Min, v->Max, FCounter.Generation(), FCounter.Frames()});
      }
      return TOWNotifyResult(0);
    });
    FPin->AddDataType(IID_IOWRealRangedStream, [](TOWPin& AHandler, const TGUID& AID, const TOWOperationRef& AOp,
                                                  TOWNotifyState AState) { return AHandler.Dispatch(AID, AOp, AState); });
    FPin->AddStream(IID_IOWRealRangedStream);
    FPin->SetIgnoreUpstream(true);
  }
  ~TMeterRecorder() override { FPin->DisconnectAll(); }
  TOWSinkPin& Pin() { return *FPin; }
  std::vector<TValue> Values() {
    std::lock_guard g(FMutex);
    return FValues;
  }
  void Clear() {
    std::lock_guard g(FMutex);
    FValues.clear();
  }

private:
  const TFrameCounter& FCounter;
  std::mutex FMutex;
  std::vector<TValue> FValues;
  std::unique_ptr<TOWSinkPin> FPin;
};

const double kToneDb = 20.0 * std::log10(4095.0 / 32767.0);
constexpr double kTone = 4095.0;  // the tone's peak in 16-bit units
const long double kPi = 3.141592653589793238462643383279502884L;

// Impulse response, AN samples, of a cascade of second-order sections (six
// values each, b0 b1 b2 a0 a1 a2), in long double, section by section.
std::vector<long double> ImpulseResponse(const std::vector<double>& ASections, size_t AN) {
  std::vector<long double> h(AN, 0.0L);
  h[0] = 1;
  for (size_t s = 0; s + 6 <= ASections.size(); s += 6) {
    const double* q = &ASections[s];
    long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < AN; ++i) {
      const long double y = (q[0] * h[i] + q[1] * x1 + q[2] * x2 - q[4] * y1 - q[5] * y2) / q[3];
      x2 = x1;
      x1 = h[i];
      y2 = y1;
      y1 = y;
      h[i] = y;
    }
  }
  return h;
}

// How a filter answers a tone of unit amplitude and frequency 1000 Hz that
// reaches it at rest: Gain is the steady gain |sum h[k] e^-jwk|, Onset the
// largest output at any phase of the tone, max_n |sum_{k<=n} h[k] e^-jwk|,
// and L1 the sum of |h|, the most a rounding of under one unit per sample
// can add.
struct TToneResponse {
  double Gain, Onset, L1;
};

TToneResponse ToneResponse(const std::vector<double>& ASections, double ARate, size_t AN) {
  const std::vector<long double> h = ImpulseResponse(ASections, AN);
  const long double w = 2 * kPi * 1000.0L / ARate;
  std::complex<long double> sum = 0;
  long double onset = 0, l1 = 0;
  for (size_t k = 0; k < AN; ++k) {
    sum += h[k] * std::polar(1.0L, -w * static_cast<long double>(k));
    onset = std::max(onset, std::abs(sum));
    l1 += std::fabs(h[k]);
  }
  return {double(std::abs(sum)), double(onset), double(l1)};
}

// The first meter's DC blocker x[n-1] - x[n-2] + R y[n-1], R = 1 - 40 pi / rate.
TToneResponse DCBlocker(double ARate) {
  const double r = double(1 - 40 * kPi / ARate);
  return ToneResponse({0.0, 1.0, -1.0, 1.0, -r, 0.0}, ARate, 60000);
}

// The window's filter pair on the filtered road.
TToneResponse FilterPair(double ARate) {
  std::vector<double> q = kv::app::kHighPassSections;
  q.insert(q.end(), kv::app::kHighPassSections.begin(), kv::app::kHighPassSections.end());
  return ToneResponse(q, ARate, 8000);
}

// A peak of APeak sample units on the first meter, in decibels over half full scale.
double Decibels(double APeak, int ABits) { return 20.0 * std::log10(2.0 * APeak / (std::ldexp(1.0, ABits - 1) - 1)); }

class WindowFormatSwitch : public WindowOnLoopback {
protected:
  wave::TLoopbackConfig Config() override {
    auto c = WindowOnLoopback::Config();
    for (auto* side : {&c.Outputs, &c.Inputs}) {
      for (auto& d : *side) d.Rates = {44100, 48000, 96000, 192000};
    }
    // An output that holds about 85 ms at 192 kHz rides out the pause of
    // an input restart.
    for (auto& d : c.Outputs) d.BufferFrames = 16384;
    return c;
  }
  void SetUp() override {
    WindowOnLoopback::SetUp();
    CreateForm();
    ASSERT_TRUE(WaitFundamental(kToneDb));
    Counter = std::make_unique<TFrameCounter>();
    ASSERT_TRUE(Form->ALAudioIn1->OutputPin().Connect(Counter->Pin()));
    for (int m = 0; m < 2; ++m) {
      Meters[m] = std::make_unique<TMeterRecorder>(*Counter);
      TALPPMMeter* meter = m == 0 ? Form->ALPPMMeter1 : Form->ALPPMMeter2;
      ASSERT_TRUE(meter->OutputPins()[0]->Connect(Meters[m]->Pin()));
    }
  }
  void TearDown() override {
    Meters[0].reset();
    Meters[1].reset();
    Counter.reset();
    WindowOnLoopback::TearDown();
  }
  // Waits for ASeconds of the running capture.
  bool WaitStream(double ASeconds, double ARate) {
    const uint64_t g = Counter->Generation(), f = Counter->Frames();
    return ProcessEventsUntil(
        [&] { return Counter->Generation() != g || Counter->Frames() >= f + uint64_t(ASeconds * ARate); }, 20000);
  }
  // Chooses AIndex in the generator's list and lets the played tone settle.
  void SwitchGenerator(TKvComboBox* AList, int AIndex) {
    Choose(AList, AIndex);
    ASSERT_TRUE(Errors.empty());
    ASSERT_TRUE(WaitFundamental(kToneDb));
    ASSERT_TRUE(WaitStream(1.0, 48000));
  }
  // Chooses AIndex in the input's list, now running at ABits and ARate, and
  // checks both meters over 1.6 s of the new stream.
  void SwitchInput(TKvComboBox* AList, int AIndex, int ABits, double ARate, double AOldFullScale) {
    const double fullScale = std::ldexp(1.0, ABits - 1) - 1;
    // The filtered meter's held peak, taken over in the new full scale.
    const double held = Form->ALPPMMeter2->OutputPin(0)->Value() * fullScale / AOldFullScale;
    for (auto& m : Meters) m->Clear();
    const uint64_t generation = Counter->Generation() + 1;
    const uint64_t underruns = Loop->UnderrunFrames(0);
    Choose(AList, AIndex);
    ASSERT_TRUE(Errors.empty());
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return Counter->Generation() == generation && Counter->Frames() >= uint64_t(1.6 * ARate); }, 20000));
    ProcessEventsFor(100);  // the newest value events reach the window

    EXPECT_EQ(Form->lblClip->BackgroundColor(), QColor(0x80, 0x80, 0x80)) << "CLIP latched";
    const double tone = kTone * (ABits == 24 ? 256.0 : 1.0);
    const TToneResponse blocker = DCBlocker(ARate), pair = FilterPair(ARate);
    const double level = Decibels(tone * blocker.Gain, ABits);
    const double top = Decibels(tone * blocker.Onset + blocker.L1, ABits);
    const double filtered = std::max((kTone * pair.Onset + pair.L1) * fullScale / 32767.0, held);
    const auto first = Meters[0]->Values(), second = Meters[1]->Values();
    // A short output would let the tone stop and start again: each start
    // may ring up to the onset bound, so only loose bounds hold then.
    const bool even = Loop->UnderrunFrames(0) == underruns;
    if (!even) GTEST_LOG_(WARNING) << "the output ran short meanwhile: loose bounds only";
    for (const auto& v : first) {
      EXPECT_LE(v.Value, even ? top + 0.01 : level + 1.0) << "frame " << v.Frames << " of stream " << v.Generation;
      EXPECT_EQ(v.Max, 20.0 * std::log10(2.0));
    }
    double most = 0;
    for (const auto& v : second) {
      EXPECT_LE(v.Value, even ? filtered : 4 * filtered) << "frame " << v.Frames << " of stream " << v.Generation;
      EXPECT_EQ(v.Max, fullScale);
      most = std::max(most, v.Value);
    }
    GTEST_LOG_(INFO) << ABits << " bits, " << ARate << " Hz: the tone reads " << level << " dB (at most " << top
                     << "), the filtered signal at most " << most << " of " << filtered;
    if (!even) return;
    // From a second of the new stream on, the first meter reads the tone:
    // the last value sent before that second, every value after it, and
    // the pin's value now.
    std::vector<double> readings;
    for (const auto& v : first) {
      if (v.Generation != generation) continue;
      if (v.Frames < uint64_t(ARate)) readings.assign(1, v.Value);
      else readings.push_back(v.Value);
    }
    readings.push_back(Form->ALPPMMeter1->OutputPin(0)->Value());
    for (double r : readings) EXPECT_NEAR(r, level, 0.05) << ABits << " bits, " << ARate << " Hz";
  }

  std::unique_ptr<TFrameCounter> Counter;
  std::array<std::unique_ptr<TMeterRecorder>, 2> Meters;
};

TEST_F(WindowFormatSwitch, WidthAndRateChangesShowNoClipAndTheTonesLevel) {
  ASSERT_NO_FATAL_FAILURE(SwitchGenerator(Form->cbAudioGenBits, 1));  // the tone at 24 bits
  ASSERT_NO_FATAL_FAILURE(SwitchInput(Form->cbAudioInBits, 1, 24, 48000, 32767));
  ASSERT_NO_FATAL_FAILURE(SwitchInput(Form->cbAudioInBits, 0, 16, 48000, 8388607));
  ASSERT_NO_FATAL_FAILURE(SwitchGenerator(Form->cbAudioGenSampleRate, 3));
  ASSERT_NO_FATAL_FAILURE(SwitchInput(Form->cbAudioInSampleRate, 3, 16, 192000, 32767));
}

}  // namespace
}  // namespace kvtest
