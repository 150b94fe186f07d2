// The window's figures of signals whose content is known by construction,
// played into an input of the loopback and chosen in the window's own lists:
// a tone on and off the bin grid, chosen harmonics and white noise of a
// chosen level, at every rate and width the lists offer.  Each figure and
// label is held against the signal's closed form; the peak frequency label
// against the tone's frequency.  Also the statistics settings the window
// makes, and what the labels read on silence.
#include "window_test_support.h"

#include <QDir>
#include <QFontMetrics>

#include <cstdio>
#include <map>
#include <ostream>
#include <set>

#include "components/SLFourier.h"
#include "components/SLNoiseStats.h"
#include "devices/ALAudioIn.h"

namespace kvtest {
namespace {

constexpr int kKnownSignalInput = 1;  // "Loopback In 2": unpaired, fed by the test's signal

// ---------------------------------------------------------------- the signal

// A line of the signal: Num / Den Hz, its peak LevelDb below the full scale of
// the capture's width (a full-scale sine is 0 dB), its phase.
struct TLine {
  int64_t Num, Den;
  double LevelDb, Phase;
};

struct TCase {
  const char* Name;
  int RateIndex;  // in the rate lists
  uint32_t Rate;
  int Bits;
  std::vector<TLine> Lines;  // the fundamental first, then its harmonics
  double NoiseDb;            // the white noise's power against a full-scale sine's
};
void PrintTo(const TCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

double FullScaleOf(int ABits) { return ABits == 24 ? 8388607.0 : 32767.0; }

uint64_t SplitMix(uint64_t AX) {
  AX += 0x9E3779B97F4A7C15ull;
  AX = (AX ^ (AX >> 30)) * 0xBF58476D1CE4E5B9ull;
  AX = (AX ^ (AX >> 27)) * 0x94D049BB133111EBull;
  return AX ^ (AX >> 31);
}

// Width of uniform noise whose power against a full-scale sine's is ADb.
double NoiseWidth(double ADb, double AFullScale) {
  const double variance = std::pow(10.0, ADb / 10.0) * AFullScale * AFullScale / 2.0;
  return std::sqrt(12.0 * variance);
}

// Fills the capture: at frame n, every line A cos(2 pi f n / rate + phase),
// the phase taken exactly from f n mod rate, plus uniform noise (a counter
// hash of n and the channel: each channel its own), rounded to the capture's
// width.  Runs on the loopback's I/O thread.
class TKnownSignal {
public:
  explicit TKnownSignal(const TCase& ACase) : FCase(ACase) {
    for (const TLine& l : FCase.Lines) FAmplitudes.push_back(std::pow(10.0L, l.LevelDb / 20.0L));
  }

  void Fill(const TALWaveFormatExtensible& AFormat, uint64_t AFirst, uint8_t* AOut, size_t AFrames) const {
    const uint32_t rate = AFormat.Format.nSamplesPerSec;
    const int bits = AFormat.Format.wBitsPerSample;
    const int bytes = bits / 8;
    const int channels = AFormat.Format.nChannels;
    const double full = bits == 24 ? 8388607.0 : 32767.0;
    const double width = NoiseWidth(FCase.NoiseDb, full);
    constexpr long double twoPi = 2 * std::numbers::pi_v<long double>;
    for (size_t f = 0; f < AFrames; ++f) {
      const uint64_t n = AFirst + f;
      long double tone = 0;
      for (size_t i = 0; i < FCase.Lines.size(); ++i) {
        const TLine& l = FCase.Lines[i];
        const uint64_t period = static_cast<uint64_t>(l.Den) * rate;
        const long double cycle = static_cast<long double>((static_cast<uint64_t>(l.Num) * n) % period) / period;
        tone += full * FAmplitudes[i] * std::cos(twoPi * cycle + l.Phase);
      }
      for (int ch = 0; ch < channels; ++ch) {
        const double u = static_cast<double>(SplitMix(n * 2 + static_cast<uint64_t>(ch)) >> 11) / 9007199254740992.0;
        const double v = std::clamp(std::nearbyint(static_cast<double>(tone) + width * (u - 0.5)), -full, full);
        auto s = static_cast<int32_t>(v);
        uint8_t* out = AOut + (f * static_cast<size_t>(channels) + static_cast<size_t>(ch)) * static_cast<size_t>(bytes);
        for (int b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>((static_cast<uint32_t>(s) >> (8 * b)) & 0xFF);
      }
    }
  }

private:
  TCase FCase;
  std::vector<long double> FAmplitudes;  // each line's peak against the full scale
};

// ---------------------------------------------------------------- the truth

// What the statistics, as the window sets them, read of the signal, by its
// closed form.  Levels are powers against a full-scale sine's.  The noise:
// the uniform noise's variance plus the rounding's (1/12 of a step squared;
// the noise dithers it), spread evenly over the N bins of a frame.  Each
// line's region spans its bin +-3, widened by the 7-term cosine sum's kernel
// (+-6): 19 bins, and as many mirrored; DC's spans bins -9..9.  Fundamental:
// the tone and the noise in its region; THD: the harmonics and the noise in
// the seven harmonics' regions; SINAD: the whole band's noise and the
// harmonics; SNR: the whole band's noise.
struct TTruth {
  double Value[4];  // fundamental, SNR, THD, SINAD
};

TTruth TruthOf(const TCase& ACase, int32_t AOrder) {
  const int64_t n = int64_t{1} << AOrder;
  const double nd = static_cast<double>(n);
  const double full = FullScaleOf(ACase.Bits);
  const double width = NoiseWidth(ACase.NoiseDb, full);
  const double noise = 2.0 * (width * width / 12.0 + 1.0 / 12.0) / (full * full);
  const double f0 = static_cast<double>(ACase.Lines[0].Num) / static_cast<double>(ACase.Lines[0].Den);
  const double bin = f0 * nd / ACase.Rate;
  std::set<int64_t> harmonicBins;
  for (int h = 2; h <= 8; ++h) {
    const int64_t centre = static_cast<int64_t>(std::nearbyint(h * bin));
    for (int64_t d = -9; d <= 9; ++d) {
      harmonicBins.insert(centre + d);
      harmonicBins.insert(n - centre - d);
    }
  }
  double harmonics = 0;
  for (size_t i = 1; i < ACase.Lines.size(); ++i) harmonics += std::pow(10.0, ACase.Lines[i].LevelDb / 10.0);
  TTruth t{};
  t.Value[0] = 10 * std::log10(std::pow(10.0, ACase.Lines[0].LevelDb / 10.0) + noise * 38.0 / nd);
  t.Value[1] = -10 * std::log10(noise);
  t.Value[2] = 10 * std::log10(harmonics + noise * static_cast<double>(harmonicBins.size()) / nd);
  t.Value[3] = -10 * std::log10(harmonics + noise);
  return t;
}

int32_t OrderOf(uint32_t ARate) { return ARate >= 176400 ? 12 : ARate >= 88200 ? 11 : ARate == 44100 ? 11 : 10; }

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return AValues.empty() ? std::nan("") : AValues[AValues.size() / 2];
}

constexpr double kTolerance[4] = {0.2, 0.5, 0.5, 0.5};

// ---------------------------------------------------------------- fixture

class WindowOnKnownSignals : public WindowOnFastLoopback {
protected:
  // The window measuring the signal input at ARate and ABits, chosen through
  // its lists.
  // On a loaded machine a device may answer later than the wave layer's
  // bound; the choice then takes effect in the background, once it answers.
  void Measure(int ARateIndex, int ABits) {
    const auto taken = [this] {
      ASSERT_TRUE(ProcessEventsUntil([this] { return !Form->ALAudioIn1->Opening(); }, 10000));
    };
    Choose(Form->lstAudioInDevices, kKnownSignalInput);
    taken();
    if (Form->cbAudioInSampleRate->currentIndex() != ARateIndex) Choose(Form->cbAudioInSampleRate, ARateIndex);
    taken();
    const int bitsIndex = ABits == 24 ? 1 : 0;
    if (Form->cbAudioInBits->currentIndex() != bitsIndex) Choose(Form->cbAudioInBits, bitsIndex);
    taken();
  }

  TKvLabel* Label(int AChannel, int AFigure) const {
    const bool left = AChannel == 0;
    switch (AFigure) {
      case 0: return left ? Form->lblFondamental_L : Form->lblFondamental_R;
      case 1: return left ? Form->lblSNR_L : Form->lblSNR_R;
      case 2: return left ? Form->lblTHD_L : Form->lblTHD_R;
      default: return left ? Form->lblSINAD_L : Form->lblSINAD_R;
    }
  }
};

// The statistics (and the spectra) measure with the settings the window's
// definition gives them, at every capture format: seven harmonics, the 7-term
// cosine-sum window with its kernel threshold 0, DC and harmonic widths 3,
// results in the capture thread, and a frame of about 47 Hz bins (21.5 Hz at
// 44.1 kHz).
TEST_F(WindowOnKnownSignals, TheStatisticsMeasureWithTheWindowsSettings) {
  CreateForm();
  const struct {
    int RateIndex;
    uint32_t Rate;
    int Bits;
    int32_t Order;
  } formats[] = {{1, 48000, 16, 10}, {0, 44100, 16, 11}, {2, 96000, 24, 11}, {3, 192000, 24, 12}, {1, 48000, 16, 10}};
  for (const auto& f : formats) {
    SCOPED_TRACE(std::to_string(f.Rate) + " Hz, " + std::to_string(f.Bits) + " bits");
    Measure(f.RateIndex, f.Bits);
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    ASSERT_EQ(Form->ALAudioIn1->AudioFormat().GetSampleRate(), f.Rate);
    const double top = FullScaleOf(f.Bits);
    for (TSLNoiseStats* s : {Form->SLNoiseStats1, Form->SLNoiseStats2}) {
      EXPECT_EQ(s->NumHarmonics(), 7u);
      EXPECT_EQ(s->WindowType(), xwtCosSum);
      EXPECT_EQ(s->NumberTerms(), 7u);
      EXPECT_EQ(s->WindowThreshold(), 0.0);
      EXPECT_EQ(s->DCBinWidth(), 3u);
      EXPECT_EQ(s->HarmonicBinWidth(), 3u);
      EXPECT_EQ(s->Order(), f.Order);
      EXPECT_EQ(s->SynchronizeType(), stNone);
      EXPECT_EQ(s->MaxDataVal(), top);
      EXPECT_EQ(s->MinDataVal(), -top);
      EXPECT_FALSE(s->BinMask().Enabled());
      EXPECT_EQ(s->BinMask().Count(), 0);
      EXPECT_FALSE(s->IgnoreDC());
      EXPECT_EQ(s->SamplingWindowStep(), 0u);
    }
    for (TSLFourier* s : {Form->SLFourier1, Form->SLFourier2}) {
      EXPECT_EQ(s->WindowType(), xwtCosSum);
      EXPECT_EQ(s->NumberTerms(), 7u);
      EXPECT_EQ(s->Order(), 10);
    }
  }
}

class WindowKnownSignal : public WindowOnKnownSignals, public ::testing::WithParamInterface<TCase> {};

// Each figure and label of both channels against the signal's closed form
// (medians of fifteen frames, labels of nine refreshes), and the peak
// frequency label against the tone's frequency.
TEST_P(WindowKnownSignal, FiguresAndLabelsReadWhatTheSignalHolds) {
  const TCase& c = GetParam();
  auto signal = std::make_shared<TKnownSignal>(c);
  Loop->SetInputSignal(kKnownSignalInput, [signal](const TALWaveFormatExtensible& AFormat, uint64_t AFirst, uint8_t* AOut,
                                              size_t AFrames) { signal->Fill(AFormat, AFirst, AOut, AFrames); });
  CreateForm();
  Measure(c.RateIndex, c.Bits);
  ASSERT_TRUE(Errors.empty()) << Errors.front();
  ASSERT_EQ(Form->ALAudioIn1->AudioFormat().GetSampleRate(), c.Rate);
  ASSERT_EQ(Form->ALAudioIn1->AudioFormat().GetBits(), uint32_t(c.Bits));
  ASSERT_EQ(Form->ALAudioIn1->Device().DeviceName(), "Loopback In 2");
  if (c.Rate > kRealTimeRates) return;

  const TTruth truth = TruthOf(c, OrderOf(c.Rate));
  // Frames of the new stream only: the fundamental in place on both channels
  // three frames running.
  uint64_t seen = Form->LastFigures(0).Count;
  int run = 0;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        const auto l = Form->LastFigures(0), r = Form->LastFigures(1);
        if (l.Count == seen) return false;
        seen = l.Count;
        const bool steady = std::fabs(l.Fundamental - truth.Value[0]) < 0.5 &&
                            std::fabs(r.Fundamental - truth.Value[0]) < 0.5;
        run = steady ? run + 1 : 0;
        return run >= 3;
      },
      20000))
      << "fundamental " << Form->LastFigures(0).Fundamental << ", expected " << truth.Value[0];

  // Fifteen frames of figures, and the labels at nine refreshes.  A loaded
  // machine may hold the capture road back until the device's buffers run
  // out: the frames captured meanwhile are lost, and the window measures
  // only frames captured whole, so what the user sees is the signal played.
  std::vector<double> figures[2][4], labels[2][4];
  std::map<std::string, int> peakLabels;  // each reading and its count
  std::string badLabels;
  const uint64_t restartsBefore = Form->ALAudioIn1->RestartsAfterLoss();
  QElapsedTimer sinceLabels;
  sinceLabels.start();
  int frames = 0, refreshes = 0;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        const auto l = Form->LastFigures(0);
        if (l.Count != seen && frames < 15) {
          seen = l.Count;
          ++frames;
          for (int ch = 0; ch < 2; ++ch) {
            const auto f = Form->LastFigures(ch);
            const double v[4] = {f.Fundamental, f.SNR, f.THD, f.SINAD};
            for (int i = 0; i < 4; ++i) figures[ch][i].push_back(v[i]);
          }
        }
        if (sinceLabels.elapsed() >= 110 && refreshes < 9) {
          sinceLabels.restart();
          ++refreshes;
          ++peakLabels[Form->lblMaxLevelFreq_L->text().toStdString()];
          for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 4; ++i) {
              const std::string text = Label(ch, i)->text().toStdString();
              int value = 0;
              char tail[8] = {};
              if (std::sscanf(text.c_str(), "%d %7s", &value, tail) != 2 || std::string(tail) != "dB") {
                badLabels += "\"" + text + "\" ";
                continue;
              }
              labels[ch][i].push_back(value);
            }
          }
        }
        return frames >= 15 && refreshes >= 9;
      },
      20000));
  if (const uint64_t restarts = Form->ALAudioIn1->RestartsAfterLoss() - restartsBefore; restarts > 0)
    GTEST_LOG_(INFO) << "the capture lost frames " << restarts << " times; their frames were not measured";
  EXPECT_EQ(badLabels, "");

  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch == 0 ? "left" : "right");
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(kFigureNames[i]);
      EXPECT_NEAR(Median(figures[ch][i]), truth.Value[i], kTolerance[i]);
      // A label shows its figure to the nearest dB.
      EXPECT_NEAR(Median(labels[ch][i]), truth.Value[i], kTolerance[i] + 0.5);
    }
  }
  GTEST_LOG_(INFO) << "left: fundamental " << Median(figures[0][0]) << " (" << truth.Value[0] << "), SNR "
                   << Median(figures[0][1]) << " (" << truth.Value[1] << "), THD " << Median(figures[0][2]) << " ("
                   << truth.Value[2] << "), SINAD " << Median(figures[0][3]) << " (" << truth.Value[3] << ")";

  // The peak frequency: the tone's own, in most of the refreshes.
  char peak[64];
  std::snprintf(peak, sizeof peak, "Max à %.0f Hz",
                static_cast<double>(c.Lines[0].Num) / static_cast<double>(c.Lines[0].Den));
  std::string readings;
  for (const auto& [text, count] : peakLabels) readings += "\"" + text + "\" x" + std::to_string(count) + " ";
  EXPECT_GT(peakLabels[peak] * 2, refreshes) << readings;
}

// Noise levels keep the rounding of 16-bit captures dithered (the noise's
// standard deviation above a step).  Each harmonic set includes one beyond
// the third, so that a count of harmonics short of seven reads it as noise.
INSTANTIATE_TEST_SUITE_P(
    Signals, WindowKnownSignal,
    ::testing::Values(
        TCase{"Tone1000HzNoise80dB48kHz16Bits", 1, 48000, 16, {{1000, 1, -12.0, 0.3}}, -80.0},
        TCase{"OnBin1031HzHarmonics48kHz16Bits",
              1,
              48000,
              16,
              {{4125, 4, -6.0, 0.0}, {8250, 4, -70.0, 1.0}, {5 * 4125, 4, -76.0, 2.0}},
              -85.0},
        TCase{"Tone997HzNoise100dB48kHz24Bits", 1, 48000, 24, {{997, 1, -20.0, 1.2}}, -100.0},
        TCase{"Tone997HzHarmonics44kHz24Bits",
              0,
              44100,
              24,
              {{997, 1, -18.0, 0.5}, {3 * 997, 1, -90.0, 0.4}, {6 * 997, 1, -96.0, 0.0}},
              -110.0},
        TCase{"Tone1000HzHarmonics96kHz16Bits",
              2,
              96000,
              16,
              {{1000, 1, -3.0, 2.0}, {2000, 1, -75.0, 0.1}, {7000, 1, -80.0, 1.3}},
              -85.0},
        TCase{"Tone997HzHarmonics192kHz24Bits",
              3,
              192000,
              24,
              {{997, 1, -1.0, 0.7}, {4 * 997, 1, -100.0, 0.0}, {8 * 997, 1, -105.0, 0.9}},
              -115.0}),
    [](const ::testing::TestParamInfo<TCase>& AInfo) { return std::string(AInfo.param.Name); });

// Silence (an input nothing plays into): no figure can be computed, and each
// label shows a dash in place of its number, never the level of nothing
// (55555 dB); the labels keep their places.  Back on the tone, the figures
// return.
TEST_F(WindowOnKnownSignals, SilenceReadsDashesNotSentinels) {
  CreateForm();
  Choose(Form->lstAudioInDevices, kKnownSignalInput);  // no signal set: silence
  ASSERT_TRUE(Errors.empty()) << Errors.front();
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        return Form->LastFigures(0).Fundamental == kSLNoLevelDb && Form->LastFigures(1).Fundamental == kSLNoLevelDb &&
               Form->lblMaxLevelFreq_L->text().toStdString() == "Max à -- Hz" &&
               Form->lblSINAD_R->text().toStdString() == "-- dB";
      },
      20000))
      << Form->LastFigures(0).Fundamental << " " << Form->lblMaxLevelFreq_L->text().toStdString();
  ProcessEventsFor(300);
  for (int ch = 0; ch < 2; ++ch) {
    const auto f = Form->LastFigures(ch);
    EXPECT_EQ(f.Fundamental, kSLNoLevelDb);
    EXPECT_EQ(f.SNR, -kSLNoLevelDb);
    EXPECT_EQ(f.THD, kSLNoLevelDb);
    EXPECT_EQ(f.SINAD, -kSLNoLevelDb);
    for (int i = 0; i < 4; ++i) {
      TKvLabel* l = Label(ch, i);
      EXPECT_EQ(l->text().toStdString(), "-- dB") << l->objectName().toStdString();
    }
  }
  EXPECT_EQ(Form->lblMaxLevelFreq_L->text().toStdString(), "Max à -- Hz");
  // Each label where the definition puts it, its text clear of the next
  // caption on its row.
  const struct {
    TKvLabel* Label;
    int X, Y, NextX;
  } places[] = {{Form->lblFondamental_L, 159, 414, 222}, {Form->lblSNR_L, 255, 414, 318},
                {Form->lblTHD_L, 351, 414, 419},         {Form->lblSINAD_L, 463, 414, 521},
                {Form->lblFondamental_R, 159, 433, 222}, {Form->lblSNR_R, 255, 433, 318},
                {Form->lblTHD_R, 351, 433, 419},         {Form->lblSINAD_R, 463, 433, 521},
                {Form->lblMaxLevelFreq_L, 521, 433, 698}};
  for (const auto& p : places) {
    EXPECT_EQ(p.Label->pos(), QPoint(p.X, p.Y)) << p.Label->objectName().toStdString();
    EXPECT_LT(p.X + QFontMetrics(p.Label->font()).horizontalAdvance(p.Label->text()), p.NextX)
        << p.Label->objectName().toStdString();
  }
  QDir().mkpath(KV_APP_ARTIFACT_DIR);
  EXPECT_TRUE(Form->grab().save(QString::fromUtf8(KV_APP_ARTIFACT_DIR) + "/korvelt-window-silence.png"));

  Choose(Form->lstAudioInDevices, 0);  // the loop of the generator's tone
  EXPECT_TRUE(ProcessEventsUntil(
      [&] {
        return Form->lblFondamental_L->text().toStdString() == "-18 dB" &&
               Form->lblMaxLevelFreq_L->text().toStdString() == "Max à 1000 Hz";
      },
      20000))
      << Form->lblFondamental_L->text().toStdString();
}

}  // namespace
}  // namespace kvtest
