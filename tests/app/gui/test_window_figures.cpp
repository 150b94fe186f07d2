// The window's figures of a perfect loop at every rate and width it offers:
// one window on the loopback pair, taken through its own format handlers,
// reads at each format what the captured tone truly holds (the reference
// data of data/gen_loop_figures.py), in its figures and in its labels.
#include "window_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "components/SLBiQuadIir.h"
#include "components/SLNoiseStats.h"
#include "devices/ALAudioIn.h"

namespace kvtest {
namespace {

class WindowFiguresOnLoopback : public WindowOnFastLoopback {};

// The script that writes the loop's truth also measures, with the same
// definition, a signal whose truth is known by construction (its lines
// "known <figure> <value>"): a -6 dBFS tone, harmonics at -70 and -80 dBFS
// and -100 dBFS of white noise.  Its figures are held against the signal's
// closed form, so that the truth the window is held against is itself
// checked: fundamental -6 dB, SNR 100 dB, THD the two harmonics, SINAD the
// noise and the harmonics (the noise in the lines' bands, under 1e-11 of a
// full-scale sine's power, aside).  The noise's reading varies by some
// hundredths of a dB with its random phases.
TEST(LoopFiguresReference, TheSignalKnownByConstructionReadsItsClosedForm) {
  std::ifstream in(SourceRelative(__FILE__, "data/loop_figures_ref.txt"));
  std::map<std::string, double> known;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string tag, name;
    double value = 0;
    if (ss >> tag >> name >> value && tag == "known") known[name] = value;
  }
  const struct {
    const char* Name;
    double Truth, Tolerance;
  } truth[] = {{"Fundamental", -6.0, 0.001},
               {"SNR", 100.0, 0.05},
               {"THD", 10 * std::log10(1e-7 + 1e-8), 0.001},
               {"SINAD", -10 * std::log10(1e-10 + 1e-7 + 1e-8), 0.002}};
  for (const auto& t : truth) {
    ASSERT_EQ(known.count(t.Name), 1u) << t.Name;
    EXPECT_NEAR(known[t.Name], t.Truth, t.Tolerance) << t.Name;
  }
}

TEST_F(WindowFiguresOnLoopback, EveryRateAndWidthReadsWhatTheLoopHolds) {
  CreateForm();
  TBlockRecorder left;
  ASSERT_TRUE(Form->ALChannelSplitter1->OutputPins()[0]->Connect(left.Pin()));
  // Each step changes one thing of the format, both ways.
  const struct {
    int RateIndex;
    uint32_t Rate;
    int Bits;
    int32_t Order;  // the statistics' frame: 2^Order points
  } table[] = {{1, 48000, 16, 10},  {1, 48000, 24, 10},  {0, 44100, 24, 11}, {0, 44100, 16, 11},
               {2, 96000, 16, 11},  {2, 96000, 24, 11},  {3, 192000, 24, 12}, {3, 192000, 16, 12}};
  for (const auto& c : table) {
    const std::string what = std::to_string(c.Rate) + " Hz, " + std::to_string(c.Bits) + " bits";
    SCOPED_TRACE(what);
    const int bitsIndex = c.Bits == 24 ? 1 : 0;
    if (Form->cbAudioGenSampleRate->currentIndex() != c.RateIndex) Choose(Form->cbAudioGenSampleRate, c.RateIndex);
    if (Form->cbAudioGenBits->currentIndex() != bitsIndex) Choose(Form->cbAudioGenBits, bitsIndex);
    if (Form->cbAudioInSampleRate->currentIndex() != c.RateIndex) Choose(Form->cbAudioInSampleRate, c.RateIndex);
    if (Form->cbAudioInBits->currentIndex() != bitsIndex) Choose(Form->cbAudioInBits, bitsIndex);
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    ASSERT_EQ(Form->ALAudioIn1->AudioFormat().GetSampleRate(), c.Rate);
    ASSERT_EQ(Form->ALAudioIn1->AudioFormat().GetBits(), uint32_t(c.Bits));
    EXPECT_EQ(Form->SLNoiseStats1->Order(), c.Order);
    EXPECT_EQ(Form->SLNoiseStats2->Order(), c.Order);

    if (c.Rate > kRealTimeRates) continue;
    // Figures and labels read what the captured tone truly holds, and the
    // captured samples are the generator's tone.
    EXPECT_EQ(SteadyTruthMismatch(*Form, left, c.Rate, c.Bits), "");
    const auto l = Form->LastFigures(0);
    GTEST_LOG_(INFO) << what << ": fundamental " << l.Fundamental << ", SNR " << l.SNR << ", THD " << l.THD
                     << ", SINAD " << l.SINAD;
    // The peak frequency: the tone's own (the centre of its strongest bin
    // reads 984 Hz at 48, 96 and 192 kHz, 991 Hz at 44.1 kHz).
    EXPECT_EQ(Form->lblMaxLevelFreq_L->text().toStdString(), "Max à 1000 Hz");
  }
  left.Pin().DisconnectAll();
}

// The spectrum with the high-pass off shows what the loop holds: at 48 kHz
// the generator's tone repeats every 48 samples, so the signal has lines at
// multiples of 1000 Hz only; away from them (farther than the window's main
// lobe, 8 bins) the spectrum reads below -140 dBFS, the bottom of the
// logarithmic axis.  The Hann window's skirt drew a floor near -100 dBFS
// there.
TEST_F(WindowFiguresOnLoopback, TheSpectrumShowsOnlyTheLinesTheLoopHolds) {
  CreateForm();
  Form->cbAudioFilterEnabled->setChecked(false);
  ASSERT_FALSE(Form->SLBiQuadIir1_L->Enabled());
  ASSERT_TRUE(WaitFundamental(20.0 * std::log10(4095.0 / 32767.0)));
  auto db = [&](double AMagnitude) {
    std::string label;
    Form->SLScope1YAxisCustomLabel(AMagnitude, label);
    return std::atof(label.c_str());
  };
  // Frames gathered across the switch hold filtered samples: wait until
  // three successive spectra agree at the tone's bin.  A loop that misses its
  // time (a loaded machine) spoils a frame now and then: up to four tries.
  std::vector<double> spectrum;
  std::string why;
  int checked = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint64_t seen = Form->SLScope1->Channel(0).Snapshot().Serial;
    double previous = 0;
    int steady = 0;
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
          const auto s = Form->SLScope1->Channel(0).Snapshot();
          if (s.Samples.size() != 512 || s.Serial == seen) return false;
          seen = s.Serial;
          spectrum = s.Samples;
          const double tone = db(spectrum[21]);
          steady = std::fabs(tone - previous) <= 0.1 ? steady + 1 : 0;
          previous = tone;
          return steady >= 2;
        },
        20000));
    why.clear();
    checked = 0;
    for (int k = 0; k < 512; ++k) {
      const double line = std::nearbyint(k / (1000.0 * 1024.0 / 48000.0));  // nearest multiple of 1000 Hz
      if (std::fabs(k - line * 1000.0 * 1024.0 / 48000.0) <= 8.0) continue;
      ++checked;
      const double level = db(spectrum[size_t(k)]);
      if (level >= -140.0) why += "bin " + std::to_string(k) + ": " + std::to_string(level) + " dBFS; ";
    }
    if (why.empty()) break;
  }
  EXPECT_EQ(why, "");
  EXPECT_GT(checked, 80);
  // The tone's own bin reads its level, less under 0.3 dB for a third of a
  // bin off the grid.
  EXPECT_NEAR(db(spectrum[21]), 20.0 * std::log10(4095.0 / 32768.0), 0.3);
}

}  // namespace
}  // namespace kvtest
