// The frame calculation of the noise statistics on plain spectra: closed-form
// levels, reference figures from numpy (data/noise_stats_ref.txt), the zero
// frame, the fractional refinement, the bin mask and the width limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>
#include <vector>

#include "components/SLNoiseStatsCalc.h"
#include "test_noise_stats_support.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr double kSqrt2 = std::numbers::sqrt2;

double CalcDb(double AValue) { return 20.0 * std::log10(AValue); }

// floor(log2(range)): the data bits of a full range.
uint32_t DataBits(double ARange) { return static_cast<uint32_t>(std::floor(std::log2(std::nearbyint(ARange)))); }

// The spur guard each window type keeps around the fundamental.
uint32_t GuardOf(int AWindow) {
  switch (AWindow) {
    case 2: return 40;
    case 3: case 5: return 20;
    case 7: case 8: return 10;
    default: return 0;
  }
}

struct Analysis {
  TSLNoiseStatsEngine Engine;
  std::vector<TOWRealComplex> Kernel;
  double Gain = 1.0;
  TSLNoiseStatsSettings Settings;

  // Rectangular (impulse kernel) or a windowed set-up from the reference
  // window factors.
  Analysis(int AWindow, int64_t AN, double AThreshold) {
    Engine.Allocate(AN);
    if (AWindow == rwRect) {
      Kernel.assign(static_cast<size_t>(AN), TOWRealComplex{0.0, 0.0});
      Kernel[0] = {1.0, 0.0};
      Gain = 1.0;
    } else {
      Kernel = AWindow == rwCosSum7 ? RefCosSum7Kernel(AN) : RefDft(RefWindowFactors(AWindow, AN), 1.0L / AN);
      long double sum = 0;
      for (const auto& k : Kernel) sum += static_cast<long double>(k.Real) * k.Real + static_cast<long double>(k.Imaginary) * k.Imaginary;
      Gain = static_cast<double>(std::sqrt(sum));
    }
    Engine.SetKernel(Kernel.data(), AThreshold);
    Settings.GuardWidth = GuardOf(AWindow);
    Settings.Refine = AWindow > rwRect;
  }

  TSLNoiseStatResults Run(const std::vector<TOWRealComplex>& ASpectrum, double AMean = 0.0) {
    TSLNoiseStatResults r(nullptr, Settings.NumHarmonics);
    Engine.Calculate(ASpectrum.data(), Kernel.data(), Gain, AMean, Settings, r);
    return r;
  }
};

// A spectrum of on-bin cosines written directly: amplitude A on bin k reads
// A / (sqrt 2 * full scale) at k and at its mirror.
std::vector<TOWRealComplex> OnBinSpectrum(int64_t AN, const std::vector<Tone>& ATones, double AFullScale) {
  std::vector<TOWRealComplex> x(static_cast<size_t>(AN), TOWRealComplex{0.0, 0.0});
  for (const Tone& t : ATones) {
    const auto k = static_cast<int64_t>(t.Bin);
    const double m = t.Amplitude / (kSqrt2 * AFullScale);
    const TOWRealComplex z{m * std::cos(t.Phase), m * std::sin(t.Phase)};
    x[k].Real += z.Real;
    x[k].Imaginary += z.Imaginary;
    x[(AN - k) % AN].Real += z.Real;
    x[(AN - k) % AN].Imaginary -= z.Imaginary;
  }
  return x;
}

}  // namespace

TEST(NoiseStatsHelpers, FoldFrequencyLevelAndPhase) {
  EXPECT_DOUBLE_EQ(FoldFrequency(1024, 300), 0.29296875);
  EXPECT_DOUBLE_EQ(FoldFrequency(1024, 700), 0.31640625);  // alias of bin 324
  EXPECT_DOUBLE_EQ(FoldFrequency(1024, 1024), 0.0);
  EXPECT_DOUBLE_EQ(FoldFrequency(1024, 1500), 476.0 / 1024);  // past the sample rate: bin 476
  EXPECT_EQ(LevelToDb(0.0), 55555.0);
  EXPECT_EQ(LevelToDb(-1.0), 55555.0);
  EXPECT_DOUBLE_EQ(LevelToDb(0.1), -20.0);
  EXPECT_EQ(BinPhase({0.0, 5.0}), 0.0);
  EXPECT_DOUBLE_EQ(BinPhase({-1.0, 1.0}), -std::numbers::pi / 4);
}

// Bins of a 1024-point rectangular frame outside the SNR's regions with the
// default widths (3) and five harmonics of bin 64: DC marks bins 0..3 and
// their mirrors (7 bins), the fundamental and each harmonic 7 bins and their
// 7 mirrors.
constexpr double kRectNoiseBins = 1024 - 7 - 14 - 5 * 14;

// Closed forms with the rectangular window: a tone A on bin 64, its second
// harmonic at 1 % on bin 128, two noise tones B on bins 200 and 300.  SNR's
// noise is the whole band's: the noise found, per bin outside the regions,
// times all 1024 bins.
TEST(NoiseStatsCalc, RectangularClosedForms) {
  const int64_t n = 1024;
  const double fs = 32767.0, a = 20000.0, b = 30.0;
  Analysis an(rwRect, n, 0.0);
  const auto x = OnBinSpectrum(n, {{64, a, 0.4}, {128, 0.01 * a, -1.0}, {200, b, 0.0}, {300, b, 2.0}}, fs);
  const TSLNoiseStatResults r = an.Run(x, 12.5);

  EXPECT_EQ(r.FundBin(), 64u);
  EXPECT_EQ(r.FundBinFractional(), 64.0);
  EXPECT_NEAR(r.Fundamental(), CalcDb(a / fs), 1e-9);
  EXPECT_NEAR(r.THD(), CalcDb(0.01 * a / fs), 1e-9);
  EXPECT_NEAR(r.THD() - r.Fundamental(), -40.0, 1e-9);
  const double wholeBand = std::sqrt(1024.0 / kRectNoiseBins);
  EXPECT_NEAR(r.SNR(), -CalcDb(kSqrt2 * b / fs * wholeBand), 1e-9);
  EXPECT_NEAR(r.IntNoiseFloor(), CalcDb(kSqrt2 * b / fs * wholeBand), 1e-9);
  // SINAD: the whole band's noise as SNR counts it, and the harmonic's power
  // less the noise's density over the 70 bins of the harmonics' regions.
  const double noise = 2 * b * b / (fs * fs), density = noise / kRectNoiseBins;
  const double sinad = -10 * std::log10(density * 1024 + (0.01 * a * 0.01 * a / (fs * fs) - density * 70));
  EXPECT_NEAR(r.SINAD(), sinad, 1e-9);
  EXPECT_NEAR(r.ENOB(), (sinad - 1.76) / 6.02, 1e-9);
  EXPECT_NEAR(r.AvgNoise(), CalcDb(kSqrt2 * b / fs * wholeBand / std::sqrt(512.0)), 1e-9);
  ASSERT_EQ(r.NumHarmonics(), 5u);
  EXPECT_EQ(r.GetHarmonicBin(0), 128u);
  EXPECT_EQ(r.GetHarmonicBin(4), 384u);
  EXPECT_NEAR(r.GetHarmonic(0), CalcDb(0.01 * a / fs) - CalcDb(kSqrt2) + 3.01, 1e-9);
  EXPECT_EQ(r.SFDRBin(), 128u);  // the largest spur is the harmonic
  EXPECT_NEAR(r.SFDR(), r.GetHarmonic(0), 1e-12);
  EXPECT_EQ(r.DataMean(), -12.5);
  EXPECT_EQ(r.DCDataOffset(), -12.5);  // on the bin grid nothing leaks into DC
  EXPECT_THROW(r.GetHarmonic(5), ERangeError);
  EXPECT_THROW(r.GetHarmonicBin(5), ERangeError);
}

// A full-scale cosine on a bin reads 0 dB whatever its phase.
TEST(NoiseStatsCalc, FullScaleSineReadsZeroDb) {
  for (double phase : {0.0, 1.0, -2.5}) {
    Analysis an(rwRect, 256, 0.0);
    const TSLNoiseStatResults r = an.Run(OnBinSpectrum(256, {{17, 32767.0, phase}}, 32767.0));
    EXPECT_NEAR(r.Fundamental(), 0.0, 1e-12) << phase;
  }
}

TEST(NoiseStatsCalc, ZeroFrame) {
  Analysis an(rwRect, 1024, 0.0);
  const TSLNoiseStatResults r = an.Run(std::vector<TOWRealComplex>(1024, TOWRealComplex{0.0, 0.0}));
  EXPECT_EQ(r.Fundamental(), 55555.0);
  EXPECT_EQ(r.SINAD(), -55555.0);
  EXPECT_EQ(r.ENOB(), -9228.697674418605);
  EXPECT_EQ(r.THD(), 55555.0);
  EXPECT_EQ(r.SNR(), -55555.0);
  EXPECT_EQ(r.IntNoiseFloor(), 55555.0);
  EXPECT_EQ(r.AvgNoise(), 0.0);
  EXPECT_EQ(r.SFDR(), 55558.01);
  for (uint32_t i = 0; i < r.NumHarmonics(); ++i) EXPECT_EQ(r.GetHarmonic(i), 55558.01);
  EXPECT_EQ(r.FundBin(), 4u);  // DCBinWidth + 1
  EXPECT_EQ(r.FundBinFractional(), 4.0);
  EXPECT_EQ(r.GetHarmonicBin(0), 8u);
}

// A frame of silence leaves every figure without a level: each is told
// apart from a measured one (the window shows a dash for it), and measured
// figures, however large, are not.
TEST(NoiseStatsCalc, FiguresWithoutALevelAreTold) {
  Analysis an(rwRect, 1024, 0.0);
  const TSLNoiseStatResults r = an.Run(std::vector<TOWRealComplex>(1024, TOWRealComplex{0.0, 0.0}));
  for (double v : {r.Fundamental(), r.SNR(), r.THD(), r.SINAD(), r.IntNoiseFloor(), r.SFDR(), r.GetHarmonic(0)})
    EXPECT_FALSE(SLFigureKnown(v)) << v;
  const TSLNoiseStatResults t = an.Run(OnBinSpectrum(1024, {{64, 4095.0, 0.0}, {128, 1.0, 0.0}, {200, 1e-3, 0.0}}, 32767.0));
  for (double v : {t.Fundamental(), t.SNR(), t.THD(), t.SINAD(), t.SFDR()}) EXPECT_TRUE(SLFigureKnown(v)) << v;
  for (double v : {0.0, -18.06, 55554.0, -55556.0, 55558.0}) EXPECT_TRUE(SLFigureKnown(v)) << v;
}

// Every figure of the numpy reference cases.
class NoiseStatsReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(NoiseStatsReference, MatchesNumpy) {
  const RefCase& c = GetParam();
  const auto n = static_cast<int64_t>(c.Param("n"));
  const int window = static_cast<int>(c.Param("window"));
  const double lo = c.Param("min"), hi = c.Param("max");
  const double threshold = window == rwRect || window == rwCosSum7 ? 0.0 : 1e-5;
  Analysis an(window, n, threshold);
  an.Settings.NumHarmonics = static_cast<uint32_t>(c.Param("harmonics"));
  an.Settings.DCBinWidth = static_cast<uint32_t>(c.Param("dcwidth"));
  an.Settings.HarmonicBinWidth = static_cast<uint32_t>(c.Param("harmwidth"));
  an.Settings.NumDataBits = DataBits(hi - lo);

  const std::vector<double> frame = c.Frame();
  long double sum = 0;
  for (double v : frame) sum += v;
  const double mean = static_cast<double>(sum / n);
  const auto spectrum = RefSpectrum(frame, RefWindowFactors(window, n), (hi - lo) / 2);
  const TSLNoiseStatResults r = an.Run(spectrum, mean);

  EXPECT_NEAR(r.FundBinFractional(), c.Value("FundBinFractional"), 1e-12);
  EXPECT_EQ(r.FundBin(), c.Value("FundBin"));
  EXPECT_EQ(r.SFDRBin(), c.Value("SFDRBin"));
  const auto& bins = c.Values.at("HarmonicBins");
  const auto& levels = c.Values.at("Harmonics");
  ASSERT_EQ(r.NumHarmonics(), bins.size());
  for (uint32_t i = 0; i < r.NumHarmonics(); ++i) {
    EXPECT_EQ(r.GetHarmonicBin(i), bins[i]) << i;
    EXPECT_NEAR(r.GetHarmonic(i), levels[i], 1e-6) << i;
  }
  for (const char* key : {"Fundamental", "SINAD", "ENOB", "THD", "SNR", "IntNoiseFloor", "AvgNoise", "SFDR"})
    EXPECT_NEAR((key == std::string("Fundamental")) ? r.Fundamental()
                : (key == std::string("SINAD"))     ? r.SINAD()
                : (key == std::string("ENOB"))      ? r.ENOB()
                : (key == std::string("THD"))       ? r.THD()
                : (key == std::string("SNR"))       ? r.SNR()
                : (key == std::string("IntNoiseFloor")) ? r.IntNoiseFloor()
                : (key == std::string("AvgNoise"))  ? r.AvgNoise()
                                                    : r.SFDR(),
                c.Value(key), 1e-7)
        << key;
  EXPECT_NEAR(r.DataMean(), c.Value("DataMean"), 1e-9);
  EXPECT_NEAR(r.DCDataOffset(), c.Value("DCDataOffset"), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoiseStatsReference, ::testing::ValuesIn(LoadRefCases()),
                         [](const ::testing::TestParamInfo<RefCase>& AInfo) { return AInfo.param.Name; });

TEST(NoiseStatsReferenceData, Present) { EXPECT_GE(LoadRefCases().size(), 10u); }

// The reference case known by construction holds the signal's closed form,
// so the generator's definition is checked, not only the code against it: a
// -6 dBFS tone on bin 64 of a rectangular 1024-point frame, harmonics on
// bins 128 and 192 at -70 and -80 dBFS, and -100 dBFS of noise white by
// construction (every bin holds p = 1e-10 / 1024 of a full-scale sine's
// power).  Regions: DC's bins 0..3 and the fundamental's 61..67, each with
// their mirrors (7 and 14 bins), and five harmonics' (14 bins each).
// Fundamental: the tone and its region's noise; SNR: the noise of all 1024
// bins; THD: the harmonics and their regions' noise; SINAD: all the noise
// and the harmonics.
TEST(NoiseStatsReferenceData, TheCaseKnownByConstructionHoldsItsClosedForm) {
  const RefCase* known = nullptr;
  const std::vector<RefCase> cases = LoadRefCases();
  for (const RefCase& c : cases)
    if (c.Name == "rect_known_white") known = &c;
  ASSERT_NE(known, nullptr);
  ASSERT_EQ(known->Param("window"), rwRect);
  ASSERT_EQ(known->Param("n"), 1024);
  ASSERT_EQ(known->Param("harmonics"), 5);
  ASSERT_EQ(known->Param("white"), -100.0);
  const double p = 1e-10 / 1024, tone = std::pow(10.0, -0.6), h2 = 1e-7, h3 = 1e-8;
  auto db = [](double APower) { return 10 * std::log10(APower); };
  const double sinad = -db(1024 * p + h2 + h3);
  const struct {
    const char* Key;
    double Value;
  } truth[] = {{"Fundamental", db(tone + 14 * p)},
               {"SNR", 100.0},
               {"IntNoiseFloor", -100.0},
               {"AvgNoise", db(1024 * p / 512)},
               {"THD", db(h2 + h3 + 5 * 14 * p)},
               {"SINAD", sinad},
               {"ENOB", (sinad - 1.76) / 6.02},
               {"SFDR", db(h2 / 2 + p) + 3.01},
               {"DataMean", -32767 * std::sqrt(p / 2)}};
  for (const auto& t : truth) EXPECT_NEAR(known->Value(t.Key), t.Value, 1e-6) << t.Key;
  const double harmonics[] = {db(h2 / 2 + p) + 3.01, db(h3 / 2 + p) + 3.01, db(p) + 3.01, db(p) + 3.01, db(p) + 3.01};
  ASSERT_EQ(known->Values.at("Harmonics").size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(known->Values.at("Harmonics")[i], harmonics[i], 1e-6) << i;
  EXPECT_EQ(known->Value("FundBin"), 64);
  EXPECT_EQ(known->Value("SFDRBin"), 128);
  // SINAD at 69.58 dB, below SNR by what the harmonics add.
  EXPECT_NEAR(sinad, 69.58, 0.01);
}

// SINAD never reads above SNR, and equals it where nothing but noise lies
// in the harmonics' regions: spectra of noise white by construction (every
// bin of the same power, random phases) alone and under a tone, and with
// harmonics of known power, against the closed form.  Rectangular frames of
// 1024 bins, five harmonics: the regions' noise counts at its density, so
// SNR reads the noise of all 1024 bins whatever the regions take.
TEST(NoiseStatsCalc, SINADCountsTheWholeBandsNoiseAndTheHarmonics) {
  const int64_t n = 1024;
  const double fs = 32767.0;
  const struct {
    const char* Name;
    double NoiseDb;
    std::vector<Tone> Tones;  // on bins, amplitudes in full-scale units
    double Harmonics;         // their power, the fundamental's excepted
  } cases[] = {
      {"white noise alone", -100.0, {}, 0.0},
      {"tone in white noise", -90.0, {{64, 0.5 * fs, 0.3}}, 0.0},
      {"harmonics at -70 and -80 dBFS in -100 dBFS noise", -100.0,
       {{64, 0.5 * fs, 0.3}, {128, fs * 1e-3 * std::sqrt(0.1), 1.1}, {192, fs * 1e-4, -0.7}}, 1e-7 + 1e-8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const double p = std::pow(10.0, c.NoiseDb / 10.0) / static_cast<double>(n);
    std::vector<TOWRealComplex> x = OnBinSpectrum(n, c.Tones, fs);
    // Noise of power p on every bin, its own phase on each, a quarter turn
    // from a tone's on the tone's bin.
    uint32_t s = 4242;
    for (int64_t k = 0; k <= n / 2; ++k) {
      s = 1664525u * s + 1013904223u;
      double phase = 2 * std::numbers::pi * s / 4294967296.0;
      for (const Tone& t : c.Tones)
        if (t.Bin == static_cast<double>(k)) phase = t.Phase + std::numbers::pi / 2;
      if (k == 0 || k == n / 2) phase = 0.0;  // bins of a real signal that have no mirror
      const TOWRealComplex z{std::sqrt(p) * std::cos(phase), std::sqrt(p) * std::sin(phase)};
      x[k].Real += z.Real;
      x[k].Imaginary += z.Imaginary;
      if (k != 0 && k != n / 2) {
        x[n - k].Real += z.Real;
        x[n - k].Imaginary -= z.Imaginary;
      }
    }
    Analysis an(rwRect, n, 0.0);
    const TSLNoiseStatResults r = an.Run(x);
    const double snr = -10 * std::log10(p * n), sinad = -10 * std::log10(p * n + c.Harmonics);
    EXPECT_NEAR(r.SNR(), snr, 1e-9);
    EXPECT_NEAR(r.SINAD(), sinad, 1e-9);
    EXPECT_LE(r.SINAD(), r.SNR());
    if (c.Harmonics > 0) {
      EXPECT_NEAR(r.THD(), 10 * std::log10(c.Harmonics + 5 * 14 * p), 1e-9);
    }
  }
}

// 1 % second harmonic of a tone off the bin grid, Hann window: the harmonic's
// level sits 40 dB below the fundamental's (both regions take in the
// window's leakage).
TEST(NoiseStatsCalc, OnePercentHarmonicUnderHann) {
  const int64_t n = 1024;
  for (double bin : {41.3, 60.75, 100.5}) {
    Analysis an(rwHann, n, 1e-5);
    const auto x = MakeFrame(n, {{bin, 16000.0, 0.7}, {2 * bin, 160.0, 0.2}}, 0.0, 0.0, 0, false);
    const TSLNoiseStatResults r = an.Run(RefSpectrum(x, RefWindowFactors(rwHann, n), 32767.0));
    EXPECT_NEAR(r.Fundamental(), CalcDb(16000.0 / 32767.0), 0.01) << bin;
    EXPECT_NEAR(r.THD() - r.Fundamental(), -40.0, 0.01) << bin;
  }
}

// The refinement puts the fundamental within one step 1/U of a tone off the
// grid, on the grid of steps, inside (-0.5, 0.5] of the whole bin.
TEST(NoiseStatsCalc, RefinementRecoversFractionalBins) {
  const int64_t n = 1024;
  for (uint32_t harmonics : {5u, 7u}) {
    const double u = 4.0 * harmonics;
    for (double frac = 0.0; frac < 1.0; frac += 0.05) {
      const double bin = 41.0 + frac;
      Analysis an(rwHann, n, 1e-5);
      an.Settings.NumHarmonics = harmonics;
      const auto x = MakeFrame(n, {{bin, 12000.0, 0.3}}, 0.0, 0.0, 0, false);
      const TSLNoiseStatResults r = an.Run(RefSpectrum(x, RefWindowFactors(rwHann, n), 32767.0));
      const double part = r.FundBinFractional() - std::round(r.FundBinFractional() - 1e-9);
      EXPECT_NEAR(r.FundBinFractional(), bin, 1.0 / u) << harmonics << " " << bin;
      EXPECT_NEAR(part * u, std::nearbyint(part * u), 1e-9) << bin;
      EXPECT_GT(part, -0.5);
      EXPECT_LE(part, 0.5);
    }
  }
}

// The same through the 7-term cosine sum (its kernel's 13 bins, threshold
// 0), the main window's statistics window: a quantised tone at every tenth
// of a bin, with a small second tone far off so that the spur's bin stays
// beyond the kernel's width.
TEST(NoiseStatsCalc, RefinementRecoversFractionalBinsThroughTheCosineSum) {
  const int64_t n = 1024;
  const double u = 28.0;  // 4 x 7 harmonics
  for (double frac = 0.0; frac < 1.0; frac += 0.1) {
    const double bin = 21.0 + frac;
    Analysis an(rwCosSum7, n, 0.0);
    an.Settings.NumHarmonics = 7;
    const auto x = MakeFrame(n, {{bin, 4095.0, 0.3}, {300.0, 3.0, 1.0}}, 0.0, 0.0, 0, true);
    const TSLNoiseStatResults r = an.Run(RefSpectrum(x, RefWindowFactors(rwCosSum7, n), 32767.0));
    EXPECT_EQ(r.SFDRBin(), 300u) << bin;
    EXPECT_NEAR(r.FundBinFractional(), bin, 1.0 / u) << bin;
    const double part = r.FundBinFractional() - std::round(r.FundBinFractional() - 1e-9);
    EXPECT_NEAR(part * u, std::nearbyint(part * u), 1e-9) << bin;
  }
}

// Refinement given up: a kernel mask wider than the spur's bin (threshold 0
// keeps every Hann kernel bin), and an empty kernel mask (threshold above
// every kernel bin) which has no neighbourhood to match.
TEST(NoiseStatsCalc, RefinementGivenUpKeepsWholeBin) {
  const int64_t n = 512;
  const auto x = MakeFrame(n, {{30.4, 10000.0, 0.0}}, 0.0, 2.0, 5, true);
  for (double threshold : {0.0, 10.0}) {
    Analysis an(rwHann, n, threshold);
    const TSLNoiseStatResults r = an.Run(RefSpectrum(x, RefWindowFactors(rwHann, n), 32767.0));
    EXPECT_EQ(r.FundBinFractional(), 30.0) << threshold;
  }
}

// A kernel of one bin (the unit impulse a window the calculator refuses
// leaves behind) gives every offset the same score: the whole bin stays, and
// the DC offset is the frame's own (no leakage correction).  A third of a
// bin above bin 341 would otherwise read 341.5.
TEST(NoiseStatsCalc, OneBinKernelIsNotRefined) {
  const int64_t n = 1024;
  const auto x = MakeFrame(n, {{341.0 + 1.0 / 3.0, 12000.0, 0.6}}, 2.75, 0.0, 0, true);
  long double sum = 0;
  for (double v : x) sum += v;
  const double mean = static_cast<double>(sum / n);
  Analysis an(rwRect, n, 1e-5);
  an.Settings.Refine = true;  // as for every type above the rectangular one
  const TSLNoiseStatResults r = an.Run(RefSpectrum(x, RefWindowFactors(rwRect, n), 32767.0), mean);
  EXPECT_EQ(r.FundBinFractional(), 341.0);
  EXPECT_EQ(r.DataMean(), -mean);
  EXPECT_EQ(r.DCDataOffset(), -mean);
}

// Widths beyond the spectrum: the fundamental is still searched inside
// bins 1..N/2-1, and no region reaches outside the spectrum.
TEST(NoiseStatsCalc, WidthsAreLimitedToTheSpectrum) {
  struct Case {
    int64_t N;
    uint32_t DC, Harmonic;
    uint32_t FundBin;
  };
  for (const Case& c : {Case{1024, 600, 3, 511}, Case{1024, 510, 3, 511}, Case{1024, 3, 0xFFFFFFFFu, 100},
                        Case{4, 5, 0xFFFFFFFFu, 1}, Case{8, 0xFFFFFFFFu, 2, 3}}) {
    for (int window : {rwRect, rwHann}) {
      Analysis an(window, c.N, window == rwRect ? 0.0 : 1e-5);
      an.Settings.DCBinWidth = c.DC;
      an.Settings.HarmonicBinWidth = c.Harmonic;
      const auto x = MakeFrame(c.N, {{std::min(100.0, c.N / 2.0 - 1), 1000.0, 0.0}}, 0.0, 1.0, 3, true);
      const TSLNoiseStatResults r = an.Run(RefSpectrum(x, RefWindowFactors(window, c.N), 32767.0));
      EXPECT_EQ(r.FundBin(), c.FundBin) << c.N << " " << c.DC << " " << c.Harmonic << " window " << window;
      EXPECT_LE(r.SFDRBin(), c.N / 2 - 1);
      for (uint32_t i = 0; i < r.NumHarmonics(); ++i) EXPECT_LE(r.GetHarmonicBin(i), c.N / 2);
    }
  }
}

// Bin mask: the named bin (a spur on bin 250) is replaced by the RMS of the
// unguarded bins 1..N/2-1 outside the mask, computed here from the count of
// guarded bins: DC 1..3, the fundamental 61..67 and five harmonics of 7 bins.
TEST(NoiseStatsCalc, BinMaskReplacesNamedBins) {
  const int64_t n = 1024;
  const double fs = 32767.0, a = 20000.0, b = 30.0, spur = 900.0;
  Analysis an(rwRect, n, 0.0);
  const auto x = OnBinSpectrum(n, {{64, a, 0.0}, {200, b, 0.0}, {300, b, 1.0}, {250, spur, 0.5}}, fs);
  TSLNoiseStatResults r(nullptr, an.Settings.NumHarmonics);
  an.Engine.LoadSpectrum(x.data());
  an.Engine.Locate(an.Settings, an.Kernel.data(), 0.0, r);
  std::vector<uint8_t> mask(n / 2, 0);
  mask[250] = 1;
  mask[2] = 1;  // guarded (DC): left alone
  an.Engine.ApplyBinMask(mask.data(), n / 2);
  an.Engine.Levels(an.Settings, 1.0, r);

  const double count = 511 - 1 - 3 - 7 - 5 * 7;
  const double value2 = (b / (kSqrt2 * fs)) * (b / (kSqrt2 * fs)) * 2 / count;
  EXPECT_NEAR(an.Engine.Spectrum()[250].Real, std::sqrt(value2), 1e-15);
  EXPECT_EQ(an.Engine.Spectrum()[250].Imaginary, 0.0);
  EXPECT_NEAR(an.Engine.Spectrum()[n - 250].Real, std::sqrt(value2), 1e-15);
  const double noise2 = 2 * (b / fs) * (b / fs) + 2 * value2;  // two noise tones and the replaced pair
  EXPECT_NEAR(r.SNR(), -10 * std::log10(noise2 * 1024.0 / kRectNoiseBins), 1e-9);
}

// Search rules: equal peaks go to the lower bin (fundamental and spur); the
// spur is searched outside the window's guard around the fundamental, the
// guard cut at bin 0 for a fundamental close to DC.
TEST(NoiseStatsCalc, FundamentalAndSpurSearch) {
  struct Case {
    int Window;
    std::vector<Tone> Tones;
    uint32_t FundBin, SpurBin;
  };
  const std::vector<Case> cases = {
      {rwRect, {{50, 1000, 0}, {80, 1000, 1}, {120, 10, 0}}, 50, 80},
      {rwRect, {{50, 1000, 0}, {53, 500, 0}, {54, 20, 0}}, 50, 54},   // rectangular guard: 3 bins
      {rwHann, {{10, 1000, 0}, {18, 500, 0}, {25, 20, 0}}, 10, 25},   // Hann guard cut to 10: bins 0..20
      {rwHann, {{60, 1000, 0}, {79, 500, 0}, {81, 20, 0}, {90, 20, 0}}, 60, 81},
  };
  for (const Case& c : cases) {
    Analysis an(c.Window, 512, c.Window == rwRect ? 0.0 : 1e-5);
    an.Settings.Refine = false;
    const TSLNoiseStatResults r = an.Run(OnBinSpectrum(512, c.Tones, 32767.0));
    EXPECT_EQ(r.FundBin(), c.FundBin);
    EXPECT_EQ(r.SFDRBin(), c.SpurBin);
  }
}

// An engine kept from frame to frame (as a component keeps it) answers every
// frame bit for bit as a fresh engine does: across a fundamental that stays
// and that moves, a window rewritten in the same kernel buffer, another
// threshold, no kernel at all and another number of harmonics.
TEST(NoiseStatsCalc, KeptEngineAnswersEveryFrameAsAFreshOne) {
  const int64_t n = 256;
  const std::vector<TOWRealComplex> hann = RefDft(RefWindowFactors(rwHann, n), 1.0L / n);
  const std::vector<TOWRealComplex> hamming = RefDft(RefWindowFactors(rwHamming, n), 1.0L / n);
  struct Frame {
    double Bin;
    const std::vector<TOWRealComplex>* Window;  // nil: no kernel
    double Threshold;
    uint32_t Harmonics;
  } frames[] = {
      {20.3, &hann, 1e-5, 5},    {20.3, &hann, 1e-5, 5},    {20.3, &hann, 1e-5, 5},
      {21.7, &hann, 1e-5, 5},    {33.1, &hann, 1e-5, 5},    {33.1, &hann, 1e-5, 7},
      {33.1, &hamming, 1e-5, 7}, {33.1, &hamming, 1e-5, 7}, {33.1, &hamming, 0.3, 7},
      {12.5, &hann, 1e-5, 7},    {12.5, nullptr, 1e-5, 7},  {12.5, &hann, 1e-5, 7},
      {12.5, &hann, 1e-5, 7},
  };
  TSLNoiseStatsEngine kept;
  kept.Allocate(n);
  std::vector<TOWRealComplex> kernel(static_cast<size_t>(n));  // one buffer, rewritten in place
  uint32_t seed = 3;
  for (size_t f = 0; f < std::size(frames); ++f) {
    SCOPED_TRACE(f);
    const Frame& fr = frames[f];
    if (fr.Window) kernel = *fr.Window;
    const TOWRealComplex* k = fr.Window ? kernel.data() : nullptr;
    TSLNoiseStatsSettings settings;
    settings.NumHarmonics = fr.Harmonics;
    settings.GuardWidth = 20;
    settings.Refine = true;
    const auto x = MakeFrame(n, {{fr.Bin, 9000.0, 0.4}, {2 * fr.Bin, 90.0, 0.1}}, 3.0, 4.0, seed++, true);
    const auto spectrum = RefSpectrum(x, RefWindowFactors(fr.Window == &hamming ? rwHamming : rwHann, n), 32767.0);

    TSLNoiseStatResults a(nullptr, fr.Harmonics), b(nullptr, fr.Harmonics);
    kept.SetKernel(k, fr.Threshold);
    kept.Calculate(spectrum.data(), k, 0.6, 1.5, settings, a);
    TSLNoiseStatsEngine fresh;
    fresh.Allocate(n);
    fresh.SetKernel(k, fr.Threshold);
    fresh.Calculate(spectrum.data(), k, 0.6, 1.5, settings, b);

    EXPECT_EQ(kept.KernelMask(), fresh.KernelMask());
    const double va[] = {a.FundBinFractional(), a.Fundamental(), a.SINAD(), a.SNR(),  a.THD(),
                         a.ENOB(),              a.AvgNoise(),    a.SFDR(),  a.DCDataOffset()};
    const double vb[] = {b.FundBinFractional(), b.Fundamental(), b.SINAD(), b.SNR(),  b.THD(),
                         b.ENOB(),              b.AvgNoise(),    b.SFDR(),  b.DCDataOffset()};
    EXPECT_EQ(0, std::memcmp(va, vb, sizeof va));
    for (uint32_t h = 0; h < fr.Harmonics; ++h) {
      EXPECT_EQ(a.GetHarmonicBin(h), b.GetHarmonicBin(h));
      EXPECT_EQ(a.GetHarmonic(h), b.GetHarmonic(h));
    }
  }
}
