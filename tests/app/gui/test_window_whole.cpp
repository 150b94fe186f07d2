// What the window's figures are made of: only frames captured whole, one
// measurement per channel at a time, and nothing that is not a measurement.
// - Before the first measurement every figure reads "-- dB" and the peak
//   "Max à -- Hz", from the first paint on; never a placeholder or a
//   widget's name.
// - The left channel's peak and its figures come from the same frame: with
//   a signal that turns on and off, a dash never stands beside a figure.
// - A frame that holds a loss of captured frames (frames our input let go
//   while the capture road was held, or frames the device's server dropped)
//   is not measured: its figures never reach the labels, nor its spectrum
//   the scope; the labels keep the newest whole measurement.
#include "window_test_support.h"

#include <QDir>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <numbers>

#include "components/SLBiQuadIir.h"
#include "components/SLNoiseStats.h"
#include "devices/ALAudioIn.h"

namespace kvtest {
namespace {

constexpr int kWholeSignalInput = 1;  // "Loopback In 2": unpaired, fed by the test's signal

// ---------------------------------------------------------------- the signal

// A 1000 Hz tone at AToneDb below full scale on both channels, with white
// noise of ANoiseDb (its power against a full-scale sine's), rounded to the
// capture's width; or silence.  Its delivery can be held: the first call
// for frames from a chosen frame on waits, before it fills them, until
// released (the device delivers nothing meanwhile and reports no failure).
class TTestSignal {
public:
  static constexpr double kToneDb = -20.0;
  static constexpr double kNoiseDb = -90.0;
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  // Tone and silence by turns, APeriod frames each (0: the tone throughout).
  explicit TTestSignal(uint64_t APeriod = 0) : FPeriod(APeriod) {}

  void Fill(const TALWaveFormatExtensible& AFormat, uint64_t AFirst, uint8_t* AOut, size_t AFrames) {
    {
      std::unique_lock lk(FMutex);
      FAsked = std::max(FAsked, AFirst + AFrames);
      if (AFirst >= FHoldFrom) {
        FHoldFrom = kNever;
        FHolding = true;
        FHeldEnd = AFirst + AFrames;
        FCond.notify_all();
        FCond.wait(lk, [&] { return !FHolding; });
      }
    }
    const uint32_t rate = AFormat.Format.nSamplesPerSec;
    const int bytes = AFormat.Format.wBitsPerSample / 8;
    const int channels = AFormat.Format.nChannels;
    const double full = bytes == 3 ? 8388607.0 : 32767.0;
    const double width = std::sqrt(12.0 * std::pow(10.0, kNoiseDb / 10.0) * full * full / 2.0);
    constexpr long double twoPi = 2 * std::numbers::pi_v<long double>;
    for (size_t f = 0; f < AFrames; ++f) {
      const uint64_t n = AFirst + f;
      const bool on = FPeriod == 0 || (n / FPeriod) % 2 == 0;
      const long double cycle = static_cast<long double>((1000 * n) % rate) / rate;
      const long double tone = full * std::pow(10.0L, kToneDb / 20.0L) * std::cos(twoPi * cycle);
      for (int ch = 0; ch < channels; ++ch) {
        double v = 0.0;
        if (on) {
          const double u = static_cast<double>(Mix(n * 2 + static_cast<uint64_t>(ch)) >> 11) / 9007199254740992.0;
          v = std::clamp(std::nearbyint(static_cast<double>(tone) + width * (u - 0.5)), -full, full);
        }
        const auto s = static_cast<int32_t>(v);
        uint8_t* out = AOut + (f * static_cast<size_t>(channels) + static_cast<size_t>(ch)) * static_cast<size_t>(bytes);
        for (int b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>((static_cast<uint32_t>(s) >> (8 * b)) & 0xFF);
      }
    }
  }

  // The end of the frames asked for so far.
  uint64_t FramesAsked() {
    std::lock_guard g(FMutex);
    return FAsked;
  }
  // The first call for frames from AFrame on waits until Release.
  void HoldFrom(uint64_t AFrame) {
    std::lock_guard g(FMutex);
    FHoldFrom = AFrame;
  }
  // Waits until a call waits; answers the end of the frames it was asked for.
  std::optional<uint64_t> WaitHeld(std::chrono::milliseconds ATimeout) {
    std::unique_lock lk(FMutex);
    if (!FCond.wait_for(lk, ATimeout, [&] { return FHolding; })) return std::nullopt;
    return FHeldEnd;
  }
  // Lets the waiting call go on (a hold set meanwhile by HoldFrom stays).
  void Release() {
    {
      std::lock_guard g(FMutex);
      FHolding = false;
    }
    FCond.notify_all();
  }

  // The figures the statistics read of the tone, by its closed form (levels
  // against a full-scale sine's): the fundamental its level; SNR the
  // noise's power, the uniform noise's and the rounding's (a twelfth of a
  // step squared), over the whole band.
  static double FundamentalDb() { return kToneDb; }
  static double SnrDb(int ABits) {
    const double full = ABits == 24 ? 8388607.0 : 32767.0;
    const double width = std::sqrt(12.0 * std::pow(10.0, kNoiseDb / 10.0) * full * full / 2.0);
    return -10.0 * std::log10(2.0 * (width * width / 12.0 + 1.0 / 12.0) / (full * full));
  }

private:
  static uint64_t Mix(uint64_t AX) {
    AX += 0x9E3779B97F4A7C15ull;
    AX = (AX ^ (AX >> 30)) * 0xBF58476D1CE4E5B9ull;
    AX = (AX ^ (AX >> 27)) * 0x94D049BB133111EBull;
    return AX ^ (AX >> 31);
  }

  const uint64_t FPeriod;
  std::mutex FMutex;
  std::condition_variable FCond;
  uint64_t FHoldFrom = kNever;
  bool FHolding = false;
  uint64_t FHeldEnd = 0;
  uint64_t FAsked = 0;
};

// A sink on the sound input's output, after the window's own sinks: counts
// the blocks of the stream since its start and can hold the capture thread
// (the whole capture road) in the block it chooses, until released.
class THoldingSink : public IOWPinOwner {
public:
  THoldingSink()
      : FPin(this, nullptr, [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) {
          Take(AOp);
          return TOWNotifyResult(0);
        }) {}
  ~THoldingSink() override {
    Release();
    FPin.DisconnectAll();
  }
  TALOWAudioSinkPin& Pin() { return FPin; }

  // Holds the capture thread in the next block whose index since the
  // stream's start is odd (the second of a statistics frame of two blocks),
  // or in the ABlocks-th block from now on.
  void HoldAtNextOdd() { Arm([](uint64_t AIndex, uint64_t) { return AIndex % 2 == 1; }); }
  void HoldAfter(uint64_t ABlocks) {
    std::lock_guard g(FMutex);
    const uint64_t at = FSeen + ABlocks;
    FWhen = [at](uint64_t, uint64_t ASeen) { return ASeen == at; };
  }
  bool WaitHeld(std::chrono::milliseconds ATimeout) {
    std::unique_lock lk(FMutex);
    return FCond.wait_for(lk, ATimeout, [&] { return FHolding; });
  }
  void Release() {
    {
      std::lock_guard g(FMutex);
      FHolding = false;
    }
    FCond.notify_all();
  }

private:
  void Arm(std::function<bool(uint64_t, uint64_t)> AWhen) {
    std::lock_guard g(FMutex);
    FWhen = std::move(AWhen);
  }
  void Take(const TOWOperationRef& AOp) {
    if (!AOp) return;
    std::unique_lock lk(FMutex);
    if (dynamic_cast<TOWStartWaveOperation*>(AOp.get())) FIndex = 0;
    if (!AOp->IsType<TOWSuppliedBufferOperation>()) return;
    const uint64_t index = FIndex++;
    ++FSeen;
    if (!FWhen || !FWhen(index, FSeen)) return;
    FWhen = nullptr;
    FHolding = true;
    FCond.notify_all();
    FCond.wait(lk, [&] { return !FHolding; });
  }

  TALOWAudioSinkPin FPin;
  std::mutex FMutex;
  std::condition_variable FCond;
  std::function<bool(uint64_t, uint64_t)> FWhen;
  uint64_t FIndex = 0;  // blocks since the stream's start
  uint64_t FSeen = 0;   // blocks since the sink was made
  bool FHolding = false;
};

// ---------------------------------------------------------------- fixture

class WindowWhole : public WindowOnLoopback {
protected:
  void TearDown() override {
    Signal->HoldFrom(TTestSignal::kNever);
    Signal->Release();
    Holder.Release();
    WindowOnLoopback::TearDown();
  }

  void UseSignal(std::shared_ptr<TTestSignal> ASignal) {
    Signal = std::move(ASignal);
    auto s = Signal;
    Loop->SetInputSignal(kWholeSignalInput, [s](const TALWaveFormatExtensible& AFormat, uint64_t AFirst, uint8_t* AOut,
                                           size_t AFrames) { s->Fill(AFormat, AFirst, AOut, AFrames); });
  }

  std::array<TKvLabel*, 4> Figures(int AChannel) const {
    if (AChannel == 0) return {Form->lblFondamental_L, Form->lblSNR_L, Form->lblTHD_L, Form->lblSINAD_L};
    return {Form->lblFondamental_R, Form->lblSNR_R, Form->lblTHD_R, Form->lblSINAD_R};
  }
  static std::string Text(TKvLabel* ALabel) { return ALabel->text().toStdString(); }
  std::string Texts() const {
    std::string s;
    for (int ch = 0; ch < 2; ++ch)
      for (TKvLabel* l : Figures(ch)) s += "\"" + Text(l) + "\" ";
    return s + "\"" + Text(Form->lblMaxLevelFreq_L) + "\"";
  }

  // Empty when every label shows either dashes or the tone's own figures
  // (fundamental and SNR within a dB and a half of the closed form, the
  // label's rounding included; THD and SINAD as figures), else what does
  // not.
  std::string NotTheTone(int ABits) const {
    std::string why;
    for (int ch = 0; ch < 2; ++ch) {
      const auto l = Figures(ch);
      const std::string f = Text(l[0]);
      if (f == "-- dB") {
        for (TKvLabel* x : l)
          if (Text(x) != "-- dB") why += x->objectName().toStdString() + " \"" + Text(x) + "\" beside a dash; ";
        continue;
      }
      const double fundamental = std::atof(f.c_str()), snr = std::atof(Text(l[1]).c_str());
      if (std::fabs(fundamental - TTestSignal::FundamentalDb()) > 1.5 ||
          std::fabs(snr - TTestSignal::SnrDb(ABits)) > 1.5)
        why += "channel " + std::to_string(ch) + " \"" + f + "\" \"" + Text(l[1]) + "\"; ";
    }
    return why;
  }

  // The window measuring the signal input at ARateIndex of the lists, until
  // the labels read the tone.
  void MeasureTheSignal(int ARateIndex) {
    Choose(Form->lstAudioInDevices, kWholeSignalInput);
    if (Form->cbAudioInSampleRate->currentIndex() != ARateIndex) Choose(Form->cbAudioInSampleRate, ARateIndex);
    ASSERT_TRUE(ProcessEventsUntil([this] { return !Form->ALAudioIn1->Opening(); }, 10000));
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return Text(Form->lblFondamental_L) == "-20 dB" && NotTheTone(16).empty(); }, 20000))
        << Texts();
  }

  // For ADuration after the labels had ASettle to show the newest
  // measurement, at every refresh: what the labels show that is not the
  // tone (dashes are: nothing measured for a second).
  std::string ShownWhileHeld(int ABits, int ASettle, int ADuration) {
    ProcessEventsFor(ASettle);
    std::string why;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ADuration) {
      ProcessEventsFor(40);
      const std::string w = NotTheTone(ABits);
      if (!w.empty() && why.find(w) == std::string::npos) why += w;
    }
    return why;
  }

  std::shared_ptr<TTestSignal> Signal = std::make_shared<TTestSignal>();
  THoldingSink Holder;
};

// A window whose input delivers nothing yet: the wave mapper opens the
// signal input, whose signal is held from its first frame.
class WindowBeforeAnyMeasurement : public WindowWhole {
protected:
  wave::TLoopbackConfig Config() override {
    auto c = WindowWhole::Config();
    c.DefaultInput = kWholeSignalInput;
    return c;
  }
};

// ---------------------------------------------------------------- tests

// From the first paint, and for as long as nothing is measured, every
// figure reads "-- dB" and the peak "Max à -- Hz"; no label ever reads a
// placeholder or its own name.  Once frames come, the left channel's
// figures and its peak come in together.
TEST_F(WindowBeforeAnyMeasurement, TheFiguresReadDashesFromTheFirstPaint) {
  UseSignal(std::make_shared<TTestSignal>());
  Signal->HoldFrom(0);
  CreateForm();
  ASSERT_TRUE(Errors.empty()) << Errors.front();
  const auto placeholders = [&] {
    std::string why;
    for (const auto& [name, label] : Form->Labels()) {
      const QString text = label->text();
      if (text == "xxx" || text == name) why += name.toStdString() + " \"" + text.toStdString() + "\"; ";
    }
    return why;
  };
  const auto dashes = [&] {
    std::string why;
    for (int ch = 0; ch < 2; ++ch)
      for (TKvLabel* l : Figures(ch))
        if (Text(l) != "-- dB") why += l->objectName().toStdString() + " \"" + Text(l) + "\"; ";
    if (Text(Form->lblMaxLevelFreq_L) != "Max à -- Hz") why += "lblMaxLevelFreq_L \"" + Text(Form->lblMaxLevelFreq_L) + "\"";
    return why;
  };
  // The first paint.
  const QImage first = Form->grab().toImage();
  EXPECT_EQ(dashes(), "");
  EXPECT_EQ(placeholders(), "");
  QDir().mkpath(KV_APP_ARTIFACT_DIR);
  EXPECT_TRUE(first.save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-window-first-paint.png"));
  // Nothing measured for a second and a half: still so at every refresh.
  ASSERT_TRUE(Signal->WaitHeld(std::chrono::seconds(10)));
  QElapsedTimer t;
  t.start();
  std::string seen;
  while (t.elapsed() < 1500) {
    ProcessEventsFor(40);
    const std::string why = dashes() + placeholders();
    if (!why.empty() && seen.find(why) == std::string::npos) seen += why;
  }
  EXPECT_EQ(seen, "");
  EXPECT_EQ(Form->LastFigures(0).Count, 0u);
  // The frames come: the figures and the peak of the tone.
  Signal->Release();
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return Text(Form->lblFondamental_L) == "-20 dB" && Text(Form->lblMaxLevelFreq_L) == "Max à 1000 Hz"; },
      20000))
      << Texts();
  EXPECT_EQ(placeholders(), "");
}

// The signal turns on and off every 150 ms: at every moment the labels are
// looked at, the left channel's peak and its figures belong to one frame,
// so the peak reads "Max à -- Hz" exactly when the figures read "-- dB" (a
// frame of silence), and all four figures are dashes or none is.
TEST_F(WindowWhole, TheLeftChannelsPeakAndFiguresComeFromOneMeasurement) {
  UseSignal(std::make_shared<TTestSignal>(7200));
  CreateForm();
  Choose(Form->lstAudioInDevices, kWholeSignalInput);
  ASSERT_TRUE(Errors.empty()) << Errors.front();
  int tone = 0, silence = 0;
  std::string mixed;
  QElapsedTimer t;
  t.start();
  // Looked at between any two events of the window's loop.
  ProcessEventsUntil(
      [&] {
        const auto l = Figures(0);
        const bool peakDash = Text(Form->lblMaxLevelFreq_L) == "Max à -- Hz";
        int dashes = 0;
        for (TKvLabel* x : l) dashes += Text(x) == "-- dB";
        if (Form->LastFigures(0).Count > 0) {
          if ((dashes != 0 && dashes != 4) || (dashes == 4) != peakDash) {
            const std::string now = Texts();
            if (mixed.find(now) == std::string::npos) mixed += now + "; ";
          }
          if (dashes == 0 && !peakDash) ++tone;
          if (dashes == 4 && peakDash) ++silence;
        }
        return t.elapsed() > 4000;
      },
      10000);
  EXPECT_EQ(mixed, "");
  // Both states were seen, again and again.
  EXPECT_GT(tone, 20);
  EXPECT_GT(silence, 20);
}

// Frames our input let go while the capture road was held past the
// device's 40 buffers: at 44100 Hz a frame of the statistics spans two
// blocks, and the road is held so that the first block after the loss is
// the second of its frame, then held again in it, so that in a window that
// measured across the loss that frame would be its newest measurement.
// The labels show the tone's own figures, or dashes, never that frame's.
TEST_F(WindowWhole, FiguresOfAFrameWithFramesOurInputLetGoNeverShow) {
  UseSignal(std::make_shared<TTestSignal>());
  CreateForm();
  ASSERT_TRUE(Form->ALAudioIn1->OutputPin().Connect(Holder.Pin()));
  MeasureTheSignal(0);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(Form->SLNoiseStats1->Order(), 11);  // frames of two blocks
  const uint64_t restarts = Form->ALAudioIn1->RestartsAfterLoss();
  // Held in a block that ends a frame; meanwhile the device fills the 39
  // buffers it holds (0.9 s), then lets frames go.
  Holder.HoldAtNextOdd();
  ASSERT_TRUE(Holder.WaitHeld(std::chrono::seconds(10)));
  ProcessEventsFor(1300);
  // The 39 blocks come, then the first after the loss: held there.
  Holder.HoldAfter(40);
  Holder.Release();
  ASSERT_TRUE(Holder.WaitHeld(std::chrono::seconds(10)));
  EXPECT_EQ(ShownWhileHeld(16, 150, 600), "");
  EXPECT_EQ(Form->ALAudioIn1->RestartsAfterLoss(), restarts + 1);
  Holder.Release();
  EXPECT_GT(Form->ALAudioIn1->OverrunFrames(), 0u);  // (it waits for the capture thread)
  // Measured again after the loss.
  EXPECT_TRUE(ProcessEventsUntil([&] { return Text(Form->lblFondamental_L) == "-20 dB" && NotTheTone(16).empty(); },
                                 20000))
      << Texts();
}

// Frames the device's server dropped in the middle of a block (7 frames: a
// 1000 Hz tone whose SNR reads 90 dB whole reads about 37 dB across such a
// splice): the capture is held where the block would have ended had the
// frames after the loss been joined to those before it, so that in a window
// that measured across the loss that block would be the newest frame of
// the statistics and of the spectrum.  The labels show the tone's own
// figures or dashes, and the scope, with the high-pass off, a spectrum
// whose floor away from the tone is that of the whole frames before.
TEST_F(WindowWhole, FramesWithFramesTheServerDroppedNeverShow) {
  UseSignal(std::make_shared<TTestSignal>());
  CreateForm();
  Form->cbAudioFilterEnabled->setChecked(false);
  ASSERT_FALSE(Form->SLBiQuadIir1_L->Enabled());
  MeasureTheSignal(1);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(Form->SLNoiseStats1->Order(), 10);  // a frame per block
  // The spectrum's floor away from the tone (bins 100..511, above 4.7 kHz):
  // the median magnitude.
  const auto floorOf = [](std::vector<double> AMagnitudes) {
    if (AMagnitudes.size() != 512) return std::nan("");
    std::vector<double> v(AMagnitudes.begin() + 100, AMagnitudes.end());
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  // Whole frames' floors.
  std::vector<double> whole;
  uint64_t serial = Form->SLScope1->Channel(0).Snapshot().Serial;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        const auto s = Form->SLScope1->Channel(0).Snapshot();
        if (s.Serial == serial) return false;
        serial = s.Serial;
        whole.push_back(floorOf(s.Samples));
        return whole.size() >= 5;
      },
      10000));
  std::sort(whole.begin(), whole.end());
  const double wholeFloor = whole[whole.size() / 2];

  // 7 frames lost 300 frames into a block to come; the capture held from
  // where that block would end with the frames after the loss joined.
  const uint64_t restarts = Form->ALAudioIn1->RestartsAfterLoss();
  const uint64_t letGo = Form->ALAudioIn1->OverrunFrames();  // the blocks start at letGo + a multiple of 1024
  const uint64_t blockStart = letGo + ((Signal->FramesAsked() - letGo) / 1024 + 2) * 1024;
  Loop->DropInputFrames(kWholeSignalInput, 7, blockStart + 300);
  Signal->HoldFrom(blockStart + 1024 + 7);
  ASSERT_TRUE(Signal->WaitHeld(std::chrono::seconds(10)));
  EXPECT_EQ(ShownWhileHeld(16, 150, 600), "");
  const double shownFloor = floorOf(Form->SLScope1->Channel(0).Snapshot().Samples);
  EXPECT_LT(20 * std::log10(shownFloor / wholeFloor), 6.0) << shownFloor << " against " << wholeFloor;
  Signal->Release();
  EXPECT_TRUE(ProcessEventsUntil([&] { return Form->ALAudioIn1->RestartsAfterLoss() == restarts + 1; }, 10000));
  EXPECT_TRUE(ProcessEventsUntil([&] { return Text(Form->lblFondamental_L) == "-20 dB" && NotTheTone(16).empty(); },
                                 20000))
      << Texts();
}

}  // namespace
}  // namespace kvtest
