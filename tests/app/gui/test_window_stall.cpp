// The window's figures when the capture stalls: a capture whose device stops
// delivering (as PipeWire's does while its daemon is stopped) brings no
// frame, not even silence; the labels then read dashes once nothing has been
// measured for a second, and the figures come back with the frames.  And the
// labels show the newest measurement: a result measured before the one they
// show never replaces it, whatever order results arrive in.
#include "window_test_support.h"

#include <QDir>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "components/SLNoiseStats.h"

namespace kvtest {
namespace {

constexpr int kStallSignalInput = 1;  // "Loopback In 2": unpaired, fed by the test's signal
constexpr double kStallToneDb = -20.0;
// What the window promises: the labels show a measurement for a second when
// no newer one comes, then dashes.
constexpr std::chrono::milliseconds kPromisedLifetime{1000};

// A 1000 Hz tone at kStallToneDb on both channels, whose delivery can be stopped:
// while stalled, the loopback's capture thread waits inside Fill, so the
// device delivers nothing (and reports no failure) until released.
class TStallableTone {
public:
  void Fill(const TALWaveFormatExtensible& AFormat, uint64_t AFirst, uint8_t* AOut, size_t AFrames) {
    {
      std::unique_lock lk(FMutex);
      FCond.wait(lk, [&] { return !FStalled; });
    }
    const uint32_t rate = AFormat.Format.nSamplesPerSec;
    const int bytes = AFormat.Format.wBitsPerSample / 8;
    const int channels = AFormat.Format.nChannels;
    const double full = bytes == 3 ? 8388607.0 : 32767.0;
    constexpr long double twoPi = 2 * std::numbers::pi_v<long double>;
    for (size_t f = 0; f < AFrames; ++f) {
      const uint64_t n = AFirst + f;
      const long double cycle = static_cast<long double>((1000 * n) % rate) / rate;
      const auto s = static_cast<int32_t>(
          std::nearbyint(full * std::pow(10.0L, kStallToneDb / 20.0L) * std::cos(twoPi * cycle)));
      for (int ch = 0; ch < channels; ++ch) {
        uint8_t* out = AOut + (f * static_cast<size_t>(channels) + static_cast<size_t>(ch)) * static_cast<size_t>(bytes);
        for (int b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>((static_cast<uint32_t>(s) >> (8 * b)) & 0xFF);
      }
    }
  }
  void Stall(bool AStalled) {
    {
      std::lock_guard g(FMutex);
      FStalled = AStalled;
    }
    FCond.notify_all();
  }

private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FStalled = false;
};

// A result as the statistics hand it on, with chosen figures and time of
// measurement.
class TChosenResults : public TSLNoiseStatResults {
public:
  TChosenResults(double AFundamental, double ASNR, double ATHD, double ASINAD, int64_t AMeasuredAt)
      : TSLNoiseStatResults(nullptr, 7) {
    FFundamental = AFundamental;
    Fsnr = ASNR;
    Fthd = ATHD;
    Fsinad = ASINAD;
    SetMeasuredAt(AMeasuredAt);
  }
};

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class WindowOnAStalledCapture : public WindowOnLoopback {
protected:
  void TearDown() override {
    Tone->Stall(false);
    WindowOnLoopback::TearDown();
  }

  // The window measuring the tone input, its labels reading the tone.
  void MeasureTheTone() {
    auto tone = Tone;
    Loop->SetInputSignal(kStallSignalInput, [tone](const TALWaveFormatExtensible& AFormat, uint64_t AFirst, uint8_t* AOut,
                                              size_t AFrames) { tone->Fill(AFormat, AFirst, AOut, AFrames); });
    CreateForm();
    Choose(Form->lstAudioInDevices, kStallSignalInput);
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    ASSERT_TRUE(ProcessEventsUntil([&] { return LabelsRead("-20 dB", "Max à 1000 Hz"); }, 20000))
        << Texts();
  }

  // Stalls the capture; answers when the last result came (no new one for
  // 300 ms, far more than a frame's 21 ms: what was captured before the
  // stall has been measured).
  std::chrono::steady_clock::time_point StallTheCapture() {
    Tone->Stall(true);
    uint64_t count = Form->LastFigures(0).Count;
    auto last = std::chrono::steady_clock::now();
    ProcessEventsUntil(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (Form->LastFigures(0).Count != count) {
            count = Form->LastFigures(0).Count;
            last = now;
          }
          return now - last >= std::chrono::milliseconds(300);
        },
        20000);
    return last;
  }

  // The eight figure labels, left then right.
  std::array<TKvLabel*, 8> FigureLabels() const {
    return {Form->lblFondamental_L, Form->lblSNR_L, Form->lblTHD_L, Form->lblSINAD_L,
            Form->lblFondamental_R, Form->lblSNR_R, Form->lblTHD_R, Form->lblSINAD_R};
  }
  // True when both fundamentals read AFundamental (every figure "-- dB" for
  // a dash) and the peak label AMaxLevel.
  bool LabelsRead(const std::string& AFundamental, const std::string& AMaxLevel) const {
    if (Form->lblMaxLevelFreq_L->text().toStdString() != AMaxLevel) return false;
    const auto l = FigureLabels();
    for (size_t i = 0; i < l.size(); ++i) {
      const std::string text = l[i]->text().toStdString();
      if ((i % 4 == 0 || AFundamental == "-- dB") && text != AFundamental) return false;
    }
    return true;
  }
  std::string Texts() const {
    std::string s;
    for (TKvLabel* l : FigureLabels()) s += "\"" + l->text().toStdString() + "\" ";
    return s + "\"" + Form->lblMaxLevelFreq_L->text().toStdString() + "\"";
  }

  std::shared_ptr<TStallableTone> Tone = std::make_shared<TStallableTone>();
};

// A capture that stalls brings no frame: a second after the last
// measurement every figure reads "-- dB" and the peak "Max à -- Hz", with
// no frame measured meanwhile (the dashes say that nothing is measured, not
// that silence was); back with the frames, the labels read the tone again.
TEST_F(WindowOnAStalledCapture, NoMeasurementForASecondReadsDashes) {
  MeasureTheTone();
  const auto last = StallTheCapture();
  const uint64_t count = Form->LastFigures(0).Count;
  ASSERT_TRUE(ProcessEventsUntil([&] { return LabelsRead("-- dB", "Max à -- Hz"); }, 10000)) << Texts();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last);
  GTEST_LOG_(INFO) << "dashes " << waited.count() << " ms after the last result";
  // Not before a second without a measurement (the last result was seen at
  // most a poll, 20 ms, after it was measured), and within the timer's
  // 100 ms after it, with room for a loaded machine.
  EXPECT_GE(waited, kPromisedLifetime - std::chrono::milliseconds(20));
  EXPECT_LE(waited, kPromisedLifetime + std::chrono::milliseconds(1000));
  EXPECT_EQ(Form->LastFigures(0).Count, count) << "a frame was measured during the stall";
  EXPECT_NEAR(Form->LastFigures(0).Fundamental, kStallToneDb, 0.5);  // the last measurement: the tone, not silence
  ProcessEventsFor(300);
  EXPECT_TRUE(LabelsRead("-- dB", "Max à -- Hz")) << Texts();
  QDir().mkpath(KV_APP_ARTIFACT_DIR);
  EXPECT_TRUE(Form->grab().save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-window-stalled.png"));

  Tone->Stall(false);
  EXPECT_TRUE(ProcessEventsUntil([&] { return LabelsRead("-20 dB", "Max à 1000 Hz"); }, 20000)) << Texts();
}

// The labels show the newest measurement: with the capture stalled, a
// result and then one measured before it reach the handlers of both
// channels from another thread (as from the capture thread); the labels and
// the figures read the newer, from the next display refresh on.
TEST_F(WindowOnAStalledCapture, AResultMeasuredBeforeTheNewestNeverShows) {
  MeasureTheTone();
  StallTheCapture();
  const int64_t now = SteadyNanoseconds();
  const TChosenResults newer(-30.0, 90.0, -100.0, 89.0, now);
  const TChosenResults older(-6.0, 70.0, -80.0, 69.0, now - 5'000'000);  // 5 ms before
  // The left channel's figures come with their frame's peak.
  std::thread capture([&] {
    Form->SLNoiseStats1StatsAvailable(newer);
    Form->SLNoiseStats1FrequencyResult(1500.0, 24000.0);
    Form->SLNoiseStats2StatsAvailable(newer);
    Form->SLNoiseStats1StatsAvailable(older);
    Form->SLNoiseStats1FrequencyResult(500.0, 24000.0);
    Form->SLNoiseStats2StatsAvailable(older);
  });
  capture.join();
  const char* want[8] = {"-30 dB", "90 dB", "-100 dB", "89 dB", "-30 dB", "90 dB", "-100 dB", "89 dB"};
  const auto l = FigureLabels();
  // The texts are applied at the 100 ms refresh: the first one after the
  // results came (bounded well inside the newer result's second of life).
  ProcessEventsUntil([&] { return l[0]->text().toStdString() == want[0] && l[4]->text().toStdString() == want[4]; },
                     600);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(l[i]->text().toStdString(), want[i]) << l[i]->objectName().toStdString();
  EXPECT_EQ(Form->lblMaxLevelFreq_L->text().toStdString(), "Max à 1500 Hz");
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(Form->LastFigures(ch).Fundamental, -30.0);
    EXPECT_EQ(Form->LastFigures(ch).SINAD, 89.0);
  }
  // Still so at the next refreshes, until the newer one grows old.
  ProcessEventsFor(300);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(l[i]->text().toStdString(), want[i]) << l[i]->objectName().toStdString();
  EXPECT_EQ(Form->lblMaxLevelFreq_L->text().toStdString(), "Max à 1500 Hz");
}

}  // namespace
}  // namespace kvtest
