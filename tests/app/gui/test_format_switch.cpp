// The window on the loopback across switches of the input's width and rate
// with the tone on: no CLIP the signal did not have, and the meters read the
// tone's level again within a second of the new stream.
#include "window_test_support.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>

#include "app/HighPassSections.h"
#include "components/ALPPMMeter.h"
#include "devices/ALAudioIn.h"

namespace kvtest {
namespace {

// Keeps the left channel of the captured stream, start by start, as the
// splitter hands it on (sample values at integer scale); each start opens
// a new generation.
class TCapture : public IOWPinOwner {
public:
  TCapture() {
    FPin = std::make_unique<TSLOWRealSinkPin>(this, nullptr,
                                              [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
                                                Take(AOp);
                                                return TOWNotifyResult(0);
                                              });
  }
  ~TCapture() override { FPin->DisconnectAll(); }
  TSLOWRealSinkPin& Pin() { return *FPin; }
  uint64_t Generation() const { return FGeneration.load(); }
  // Frames since the last start.
  uint64_t Frames() const { return FFrames.load(); }
  // The samples of each start from generation AFirst to ALast, oldest first
  // (empty when ALast is no longer the newest).
  std::vector<std::vector<double>> Starts(uint64_t AFirst, uint64_t ALast) {
    std::lock_guard g(FMutex);
    std::vector<std::vector<double>> r;
    if (FGeneration.load() != ALast) return r;
    for (const auto& [generation, samples] : FStarts)
      if (generation >= AFirst) r.push_back(samples);
    return r;
  }
  // Lets go of the starts before generation AFirst.
  void Forget(uint64_t AFirst) {
    std::lock_guard g(FMutex);
    while (!FStarts.empty() && FStarts.front().first < AFirst) FStarts.pop_front();
  }

private:
  void Take(const TOWOperationRef& AOp) {
    if (!AOp) return;
    if (AOp->IsType<TOWStartOperation>()) {
      std::lock_guard g(FMutex);
      FStarts.emplace_back(FGeneration.load() + 1, std::vector<double>());
      FFrames = 0;
      ++FGeneration;
    } else if (AOp->IsType<TOWSuppliedBufferOperation>()) {
      TRef<ISLData> d = SLOperationData(AOp);
      if (!d) return;
      TRef<ISLRealBuffer> r = TSLRealBuffer::CreateUniversal(d);
      std::lock_guard g(FMutex);
      if (FStarts.empty()) FStarts.emplace_back(FGeneration.load(), std::vector<double>());
      std::vector<double>& samples = FStarts.back().second;
      samples.insert(samples.end(), r->Read(), r->Read() + r->GetSize());
      FFrames += r->GetSize();
    }
  }
  std::atomic<uint64_t> FGeneration{0}, FFrames{0};
  std::mutex FMutex;
  std::deque<std::pair<uint64_t, std::vector<double>>> FStarts;  // under FMutex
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
  explicit TMeterRecorder(const TCapture& ACapture) : FCapture(ACapture) {
    FPin = std::make_unique<TOWSinkPin>(this, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
      if (auto* v = dynamic_cast<TOWRealRangedOperation*>(AOp.get())) {
        std::lock_guard g(FMutex);
        FValues.push_back(TValue{v->Value, v->Min, v->Max, FCapture.Generation(), FCapture.Frames()});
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
  const TCapture& FCapture;
  std::mutex FMutex;
  std::vector<TValue> FValues;
  std::unique_ptr<TOWSinkPin> FPin;
};

constexpr double kTone = 4095.0;  // the tone's peak in 16-bit units
const long double kPi = 3.141592653589793238462643383279502884L;

// A cascade of second-order sections (six values each, b0 b1 b2 a0 a1 a2)
// run over AX from rest in long double, section by section.
std::vector<long double> Cascade(const std::vector<double>& ASections, std::vector<long double> AX) {
  for (size_t s = 0; s + 6 <= ASections.size(); s += 6) {
    const double* q = &ASections[s];
    long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (long double& v : AX) {
      const long double y = (q[0] * v + q[1] * x1 + q[2] * x2 - q[4] * y1 - q[5] * y2) / q[3];
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  return AX;
}

// The meters' DC blocker x[n-1] - x[n-2] + R y[n-1], R = 1 - 40 pi / rate.
std::vector<double> DCBlockerSections(double ARate) {
  return {0.0, 1.0, -1.0, 1.0, -double(1 - 40 * kPi / ARate), 0.0};
}

long double MaxAbs(const std::vector<long double>& AX) {
  long double m = 0;
  for (long double v : AX) m = std::max(m, std::fabs(v));
  return m;
}

// The steady gain of the DC blocker at the tone's 1000 Hz:
// |1 - e^-jw| / |1 - R e^-jw|.
double DCBlockerGain(double ARate) {
  const long double w = 2 * kPi * 1000.0L / ARate;
  const long double r = 1 - 40 * kPi / ARate;
  const std::complex<long double> z = std::polar(1.0L, -w);
  return double(std::abs(1.0L - z) / std::abs(1.0L - r * z));
}

// True when AX is the tone without a break: a sampled sine satisfies
// x[n] - 2 cos(w) x[n-1] + x[n-2] = 0, up to its rounding (a few units of
// the 16-bit tone, AUnit each).
bool UnbrokenTone(const std::vector<double>& AX, double ARate, double AUnit) {
  const long double c = 2 * std::cos(2 * kPi * 1000.0L / ARate);
  for (size_t n = 2; n < AX.size(); ++n) {
    if (std::fabs(AX[n] - c * AX[n - 1] + AX[n - 2]) > 8 * AUnit) return false;
  }
  return !AX.empty();
}

// A peak of APeak sample units on the first meter, in decibels over half full scale.
double Decibels(double APeak, int ABits) { return 20.0 * std::log10(2.0 * APeak / (std::ldexp(1.0, ABits - 1) - 1)); }

class WindowFormatSwitch : public WindowOnFastLoopback {
protected:
  wave::TLoopbackConfig Config() override {
    auto c = WindowOnFastLoopback::Config();
    // An output that holds about 85 ms at 192 kHz rides out the pause of
    // an input restart.
    for (auto& d : c.Outputs) d.BufferFrames = 16384;
    return c;
  }
  void SetUp() override {
    WindowOnFastLoopback::SetUp();
    CreateForm();
    ASSERT_TRUE(WaitFundamental(kToneDb));
    Capture = std::make_unique<TCapture>();
    ASSERT_TRUE(Form->ALAudioIn1->OutputPin().Connect(Capture->Pin()));
    for (int m = 0; m < 2; ++m) {
      Meters[m] = std::make_unique<TMeterRecorder>(*Capture);
      TALPPMMeter* meter = m == 0 ? Form->ALPPMMeter1 : Form->ALPPMMeter2;
      ASSERT_TRUE(meter->OutputPins()[0]->Connect(Meters[m]->Pin()));
    }
  }
  void TearDown() override {
    Meters[0].reset();
    Meters[1].reset();
    Capture.reset();
    WindowOnFastLoopback::TearDown();
  }
  // Waits for ASeconds of the running capture.
  bool WaitStream(double ASeconds, double ARate) {
    const uint64_t g = Capture->Generation(), f = Capture->Frames();
    return ProcessEventsUntil(
        [&] { return Capture->Generation() != g || Capture->Frames() >= f + uint64_t(ASeconds * ARate); }, 20000);
  }
  // Chooses AIndex in the generator's list and lets the played tone settle.
  void SwitchGenerator(TKvComboBox* AList, int AIndex) {
    Choose(AList, AIndex);
    ASSERT_TRUE(Errors.empty());
    ASSERT_TRUE(WaitFundamental(kToneDb));
    ASSERT_TRUE(WaitStream(1.0, 48000));
  }
  // Chooses AIndex in the input's list, now running at ABits and ARate, and
  // checks both meters over 1.6 s of the new stream against the captured
  // signal: the filters and meters run over it in long double give the
  // most each meter may read, besides the peak it held before (taken over
  // in the new full scale).
  void SwitchInput(TKvComboBox* AList, int AIndex, int ABits, double ARate, double AOldFullScale) {
    const double fullScale = std::ldexp(1.0, ABits - 1) - 1;
    for (auto& m : Meters) m->Clear();
    Capture->Forget(Capture->Generation());
    // What the meters hold as the old stream ends: their values now and
    // any the old stream still sends.
    double held1 = Form->ALPPMMeter1->OutputPin(0)->Value();  // decibels: the same in either scale
    double held2 = Form->ALPPMMeter2->OutputPin(0)->Value();
    const uint64_t newStream = Capture->Generation() + 1;
    Choose(AList, AIndex);
    ASSERT_TRUE(Errors.empty());
    // The new stream, or the newest start of it: a loaded machine may make
    // the input lose frames, and the input then starts its stream again
    // (a new generation of the capture).  The stretches before such a start
    // are of the new format but are not judged below, as a tone with a
    // break is not; CLIP is judged over all of them.
    uint64_t generation = 0;
    std::vector<std::vector<double>> starts;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (;;) {
      const auto left = [&] {
        return int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now())
                                           .count()));
      };
      ASSERT_TRUE(ProcessEventsUntil(
          [&] { return Capture->Generation() >= newStream && Capture->Frames() >= uint64_t(1.6 * ARate); }, left()));
      generation = Capture->Generation();
      ProcessEventsFor(100);  // the newest value events reach the window
      // Every block the meters have seen is captured once the next one is.
      const uint64_t seen = Capture->Frames();
      ASSERT_TRUE(ProcessEventsUntil([&] { return Capture->Generation() != generation || Capture->Frames() > seen; },
                                     left()));
      starts = Capture->Starts(newStream, generation);
      if (!starts.empty()) break;
    }
    const std::vector<double>& x = starts.back();
    if (generation != newStream)
      GTEST_LOG_(WARNING) << "the input started its stream again after lost frames (" << generation - newStream
                          << " times): the stretches before are not judged";
    EXPECT_EQ(Form->lblClip->BackgroundColor(), QColor(0x80, 0x80, 0x80)) << "CLIP latched";

    std::vector<TMeterRecorder::TValue> first, second;
    for (const auto& v : Meters[0]->Values()) {
      if (v.Generation == generation) first.push_back(v);
      else if (v.Generation < newStream) held1 = std::max(held1, v.Value);
    }
    for (const auto& v : Meters[1]->Values()) {
      if (v.Generation == generation) second.push_back(v);
      else if (v.Generation < newStream) held2 = std::max(held2, v.Value);
    }
    held2 *= fullScale / AOldFullScale;  // taken over in the new full scale

    // The first meter: the DC blocker over the captured samples, from rest
    // at each start.  The second: the filter pair, the merger's rounding to
    // whole samples, then the DC blocker.  The filter pair starts from rest
    // at the new format.  At a start after lost frames each filter of the
    // pair is built again and warmed with the last three samples it was
    // given (its history), so that it reads the stretch as a filter from
    // rest reads those three samples and then the stretch.  (The meters
    // filter in single precision: a relative 1e-5 and a unit more cover
    // that.)  A meter holds its peak across a start: the peaks of the
    // stretches before the newest start, also the end of one that a value
    // of the next start reports, bound it too.
    const std::vector<double> blocker = DCBlockerSections(ARate);
    const std::vector<double>& filter = kv::app::kHighPassSections;
    constexpr size_t kHistory = 3;
    // AX through one filter of the pair, warmed with the last samples of
    // AGiven (zeros where it holds fewer), and AX added to AGiven.
    const auto warmed = [&](std::vector<long double>& AGiven, const std::vector<long double>& AX) {
      std::vector<long double> in(kHistory, 0.0L);
      for (size_t i = 0; i < kHistory && i < AGiven.size(); ++i) in[kHistory - 1 - i] = AGiven[AGiven.size() - 1 - i];
      in.insert(in.end(), AX.begin(), AX.end());
      AGiven.insert(AGiven.end(), AX.begin(), AX.end());
      std::vector<long double> out = Cascade(filter, in);
      out.erase(out.begin(), out.begin() + long(kHistory));
      return out;
    };
    std::vector<long double> given1, given2;  // what each filter of the pair was given since the new format
    long double peak1 = 0, peak2 = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
      const std::vector<long double> in(starts[k].begin(), starts[k].end());
      const long double p1 = MaxAbs(Cascade(blocker, in));
      std::vector<long double> filtered = warmed(given2, warmed(given1, in));
      for (long double& v : filtered) v = std::nearbyint(v);
      const long double p2 = MaxAbs(Cascade(blocker, filtered));
      if (k + 1 == starts.size()) {
        peak1 = p1;
        peak2 = p2;
      } else {
        held1 = std::max(held1, Decibels(double(p1) * (1 + 1e-5) + 1, ABits));
        held2 = std::max(held2, double(p2));
      }
    }
    const double top1 = std::max(held1, Decibels(double(peak1) * (1 + 1e-5) + 1, ABits));
    const double top2 = std::max(held2, double(peak2)) * (1 + 1e-5) + 1;
    for (const auto& v : first) {
      EXPECT_LE(v.Value, top1) << "first meter, frame " << v.Frames;
      EXPECT_EQ(v.Max, 20.0 * std::log10(2.0));
    }
    for (const auto& v : second) {
      EXPECT_LE(v.Value, top2) << "second meter, frame " << v.Frames;
      EXPECT_EQ(v.Max, fullScale);
    }
    double most = 0;
    for (const auto& v : second) most = std::max(most, v.Value);
    const double unit = ABits == 24 ? 256.0 : 1.0;
    const double level = Decibels(kTone * unit * DCBlockerGain(ARate), ABits);
    GTEST_LOG_(INFO) << ABits << " bits, " << ARate << " Hz: the tone reads " << level << " dB, the first meter at most "
                     << top1 << " dB; the second meter at most " << most << " (held " << held2 << ", filtered peak "
                     << double(peak2) << ")";

    // From a second of the new stream on, the first meter reads the tone:
    // the last value sent before that second, every value after it, and
    // the pin's value now.  Judged where the tone came back unbroken (a
    // loaded machine may leave a gap in what is played).
    if (!UnbrokenTone(x, ARate, unit)) {
      GTEST_LOG_(WARNING) << "the captured tone has a break: its level is not judged";
      return;
    }
    std::vector<double> readings;
    for (const auto& v : first) {
      if (v.Frames < uint64_t(ARate)) readings.assign(1, v.Value);
      else readings.push_back(v.Value);
    }
    readings.push_back(Form->ALPPMMeter1->OutputPin(0)->Value());
    for (double r : readings) EXPECT_NEAR(r, level, 0.05) << ABits << " bits, " << ARate << " Hz";
  }

  std::unique_ptr<TCapture> Capture;
  std::array<std::unique_ptr<TMeterRecorder>, 2> Meters;
};

TEST_F(WindowFormatSwitch, WidthAndRateChangesShowNoClipAndTheTonesLevel) {
  ASSERT_NO_FATAL_FAILURE(SwitchGenerator(Form->cbAudioGenBits, 1));  // the tone at 24 bits
  ASSERT_NO_FATAL_FAILURE(SwitchInput(Form->cbAudioInBits, 1, 24, 48000, 32767));
  ASSERT_NO_FATAL_FAILURE(SwitchInput(Form->cbAudioInBits, 0, 16, 48000, 8388607));
  // Where the loop cannot run at 192 kHz in real time the input loses frames
  // and starts again before 1.6 s of it come whole; the switches above take
  // the same path.
  if (192000 > kRealTimeRates) {
    GTEST_LOG_(INFO) << "the switch to 192 kHz is not made: the loop cannot keep up with it in this build";
    return;
  }
  ASSERT_NO_FATAL_FAILURE(SwitchGenerator(Form->cbAudioGenSampleRate, 3));
  ASSERT_NO_FATAL_FAILURE(SwitchInput(Form->cbAudioInSampleRate, 3, 16, 192000, 32767));
}

}  // namespace
}  // namespace kvtest
