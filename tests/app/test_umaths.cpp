// dBFS helpers and the window's number formatting.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <locale>
#include <string>

#include "app/uFormat.h"
#include "app/uMaths.h"

namespace {

using namespace kv::app;

// Independent closed form: 20 * ln(x / fs) / ln(10) in long double.
double RefDb(long double AFullScale, long double AX) {
  // A zero input is taken as one step of the scale, and the magnitude is used so negative samples
  // read like positive ones: for a full scale of 32768, zero gives 20 log10(1/32768), about
  // -90.309, the value the Position0IsOneStep row quotes.
  if (AX == 0) AX = 1;
  return static_cast<double>(20.0L * std::log(std::fabs(AX) / AFullScale) / std::log(10.0L));
}

struct TDbCase {
  const char* Name;
  double (*Fn)(double);
  double X;
  long double FullScale;
  // A NaN here skips the check against the quoted value; the closed-form check still runs.
  double Spec;  // the value the definition quotes, to 4 decimals
};

class DbFS : public ::testing::TestWithParam<TDbCase> {};

TEST_P(DbFS, MatchesTheClosedForm) {
  const TDbCase& c = GetParam();
  const double v = c.Fn(c.X);
  // The tolerance is absolute, so it only holds for results of moderate size like those in the
  // table.
  EXPECT_NEAR(v, RefDb(c.FullScale, c.X), 1e-12);
  if (!std::isnan(c.Spec)) {
    // The quoted figures are rounded, so they get a looser tolerance than the long double
    // reference.
    EXPECT_NEAR(v, c.Spec, 5e-4);
  }
}

// Each row's Name becomes the test name through the lambda, so names must be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Table, DbFS,
    ::testing::Values(TDbCase{"Position4095", &PositionToDbFS16, 4095, 32768, -18.0639},
                      TDbCase{"Position32768", &PositionToDbFS16, 32768, 32768, 0.0},
                      TDbCase{"Position0IsOneStep", &PositionToDbFS16, 0, 32768, -90.3090},
                      TDbCase{"HalfScalePositive", &SampleToDbFS16, 16384, 32768, -6.0206},
                      TDbCase{"HalfScaleNegative", &SampleToDbFS16, -16384, 32768, -6.0206},
                      TDbCase{"LargestSampleBelowZero", &SampleToDbFS16, 32767, 32768, -0.000265},
                      TDbCase{"Zero24IsOneStep", &SampleToDbFS24, 0, 8388608, -138.4738},
                      TDbCase{"Quarter24", &SampleToDbFS24, -2097152, 8388608, -12.0412}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// NaN and both infinities come out at the one-step level instead of spreading NaN or infinity into
// the display.
TEST(DbFS, FaultingInputsGiveTheLevelOfOneStep) {
  EXPECT_DOUBLE_EQ(SampleToDbFS16(std::nan("")), SampleToDbFS16(0));
  EXPECT_DOUBLE_EQ(SampleToDbFS16(INFINITY), SampleToDbFS16(0));
  EXPECT_DOUBLE_EQ(SampleToDbFS24(-INFINITY), SampleToDbFS24(0));
  // Only finiteness is checked for the subnormal input, not a particular value.
  EXPECT_TRUE(std::isfinite(ValueToDbFS(32768, 1e-320)));  // subnormal: finite, no fault
}

struct TFmtCase {
  const char* Name;
  const char* Pattern;
  double Value;
  const char* Text;
};

class Format : public ::testing::TestWithParam<TFmtCase> {};

TEST_P(Format, WritesThePatternsOfTheWindow) {
  EXPECT_EQ(FormatPattern(GetParam().Pattern, GetParam().Value), GetParam().Text);
}

// Ties round away from zero in both signs (2.5 to 3, -2.5 to -3), a negative that rounds to zero
// loses its minus sign, and NaN is written as "NAN".
INSTANTIATE_TEST_SUITE_P(
    Table, Format,
    ::testing::Values(TFmtCase{"Level", "%.1f dB", -18.063937, "-18.1 dB"},
                      TFmtCase{"FullScale", "%.1f dB", 0.0, "0.0 dB"},
                      TFmtCase{"OneStep", "%.1f dB", -90.308998699, "-90.3 dB"},
                      TFmtCase{"Figure", "%.0f dB", -87.49, "-87 dB"},
                      TFmtCase{"HalfAwayFromZero", "%.0f dB", 2.5, "3 dB"},
                      TFmtCase{"NegativeHalfAwayFromZero", "%.0f dB", -2.5, "-3 dB"},
                      TFmtCase{"DecimalHalf", "%.1f", 0.25, "0.3"},
                      TFmtCase{"SmallNegativeRoundsToZero", "%.0f", -0.4, "0"},
                      TFmtCase{"Sentinel", "%.0f dB", -55555.0, "-55555 dB"},
                      TFmtCase{"Frequency", "Max à %.0f Hz", 984.375, "Max à 984 Hz"},
                      TFmtCase{"Caption", "Activer générateur audio (%d Hz)", 1000, "Activer générateur audio (1000 Hz)"},
                      TFmtCase{"NotANumber", "%.1f", NAN, "NAN"},
                      // Values whose tenths lie just below a half: 0.15 is
                      // 0.14999999999999999445 as a double, 1.45 is
                      // 1.44999999999999995559 (their products by 10 round
                      // to 1.5 and 14.5 in double precision).
                      TFmtCase{"JustBelowAHalf", "%.1f", 0.15, "0.1"},
                      TFmtCase{"NegativeJustBelowAHalf", "%.1f dB", -1.45, "-1.4 dB"},
                      // -18.05 is -18.05000000000000071054: just above.
                      TFmtCase{"NegativeJustAboveAHalf", "%.1f dB", -18.05, "-18.1 dB"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A figure that could not be computed: its pattern with the dash in place of
// the number, the rest of the text as it is.
TEST(Format, PutsATextInPlaceOfTheNumber) {
  // The substitute text takes the place of the whole conversion, precision included, and the text
  // around it is kept.
  EXPECT_EQ(FormatPatternText("%.0f dB", kNoFigureText), "-- dB");
  EXPECT_EQ(FormatPatternText("Max à %.0f Hz", kNoFigureText), "Max à -- Hz");
  EXPECT_EQ(FormatPatternText("Activer générateur audio (%d Hz)", "?"), "Activer générateur audio (? Hz)");
  // A pattern that is only a conversion yields just the substitute text.
  EXPECT_EQ(FormatPatternText("%.1f", "x"), "x");
  EXPECT_EQ(FormatPatternText("no conversion", "x"), "no conversion");
  // A lone percent sign with no conversion after it is not treated as a conversion.
  EXPECT_EQ(FormatPatternText("100 %", "x"), "100 %");
}

// A numeric facet with a decimal comma, as a French locale has.
struct TCommaPunct : std::numpunct<char> {
  // Decimal comma with spaces grouping every three digits, so any use of the process locale would
  // show in the output.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return ' '; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(Format, IgnoresTheProcessLocale) {
  // The global C++ locale is replaced and the previous one is kept so it can be restored at the
  // end; this locale has no name, so the C locale is changed only by the setlocale call below.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new TCommaPunct));
  // setlocale returns null when the locale is not installed, and the C locale then stays as it
  // was.
  const bool french = std::setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr;
  EXPECT_EQ(FormatPattern("%.1f dB", PositionToDbFS16(4095)), "-18.1 dB");
  EXPECT_EQ(FormatPattern("%.0f dB", -87.6), "-88 dB");
  // Neither grouping nor a comma may appear; 1234567.25 is an exact tie in binary and rounds to
  // .3.
  EXPECT_EQ(FormatFixed(1234567.25, 1), "1234567.3");
  // Both locales are put back so later tests see the usual formatting.
  std::setlocale(LC_ALL, "C");
  std::locale::global(saved);
  if (!french) GTEST_LOG_(INFO) << "fr_FR.UTF-8 not installed; checked with a decimal-comma C++ locale";
}

}  // namespace
