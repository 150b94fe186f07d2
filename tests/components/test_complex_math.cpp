// Complex arithmetic against std::complex<long double>, the stated edge cases,
// and the text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "components/SLComplexMath.h"

using namespace kv;

namespace {

using LD = long double;
using CLD = std::complex<LD>;

CLD L(const TOWRealComplex& c) { return CLD(c.Real, c.Imaginary); }

// Within a few units in the last place of the result's magnitude.
void ExpectClose(const TOWRealComplex& AGot, CLD AWant, const std::string& AWhat, double ARel = 4e-16) {
  const double tol = double(ARel * std::max<LD>(std::abs(AWant), 1e-300L));
  EXPECT_NEAR(AGot.Real, double(AWant.real()), tol) << AWhat;
  EXPECT_NEAR(AGot.Imaginary, double(AWant.imag()), tol) << AWhat;
}

const std::vector<TOWRealComplex> kValues = {{1.5, -2},   {-0.25, 3.75}, {1e-3, 2e5},
                                             {-7, -0.5},  {3, 4},        {0.1, 0.7}};

class ComplexMath : public testing::Test {
protected:
  TComponentPtr<TComplexMath> M = NewComponent<TComplexMath>();
};

}  // namespace

TEST_F(ComplexMath, ArithmeticMatchesLongDoubleComplex) {
  for (const auto& a : kValues) {
    for (const auto& b : kValues) {
      const std::string w = "(" + M->ComplexToString(a) + ", " + M->ComplexToString(b) + ")";
      ExpectClose(M->Add(a, b), L(a) + L(b), "Add" + w);
      ExpectClose(M->Add(a, b, a), L(a) + L(b) + L(a), "Add3" + w);
      ExpectClose(M->Add(a, b, a, b), L(a) + L(b) + L(a) + L(b), "Add4" + w);
      ExpectClose(M->Subtract(a, b), L(a) - L(b), "Subtract" + w);
      ExpectClose(M->Multiply(a, b), L(a) * L(b), "Multiply" + w);
      ExpectClose(M->Multiply(a, b, a), L(a) * L(b) * L(a), "Multiply3" + w, 1e-15);
      ExpectClose(M->Multiply(a, b, a, b), L(a) * L(b) * L(a) * L(b), "Multiply4" + w, 2e-15);
      ExpectClose(M->Divide(a, b), L(a) / L(b), "Divide" + w);
      if (std::abs(L(b)) > 100) continue;  // the power would overflow
      ExpectClose(M->ComplexPower(a, b), std::exp(L(b) * CLD(std::log(std::abs(L(a))), std::atan(LD(a.Imaginary) / a.Real))),
                  "Power" + w, 1e-13);
    }
    const std::string w = "(" + M->ComplexToString(a) + ")";
    const LD r = -2.75L;
    ExpectClose(M->Add(double(r), a), r + L(a), "Add R" + w);
    ExpectClose(M->Subtract(double(r), a), r - L(a), "Subtract R" + w);
    ExpectClose(M->Multiply(a, double(r)), L(a) * r, "Multiply R" + w);
    ExpectClose(M->Divide(double(r), a), r / L(a), "Divide R" + w);
    ExpectClose(M->Conjugate(a), std::conj(L(a)), "Conjugate" + w);
    ExpectClose(M->Square(a), L(a) * L(a), "Square" + w);
    ExpectClose(M->SquareRoot(a), std::sqrt(L(a)), "SquareRoot" + w);
    ExpectClose(M->ComplexExp(a), std::exp(L(a)), "Exp" + w, 1e-15);
    ExpectClose(M->ComplexTanh(a), std::tanh(L(a)), "Tanh" + w, 1e-14);
    EXPECT_NEAR(M->ComplexAbs(a), double(std::abs(L(a))), 4e-16 * double(std::abs(L(a)))) << w;
    // Arg and Ln take the plain arctangent of Imaginary / Real.
    const LD arg = std::atan(LD(a.Imaginary) / a.Real);
    EXPECT_NEAR(M->Arg(a), double(arg), 4e-16) << w;
    ExpectClose(M->ComplexLn(a), CLD(std::log(std::abs(L(a))), arg), "Ln" + w);
    if (a.Real > 0) {
      ExpectClose(M->ComplexLn(a), std::log(L(a)), "Ln principal" + w, 1e-15);
    }
    // Single-precision parts.
    const TOWRealComplex e = M->expj(a.Real);
    EXPECT_EQ(e.Real, double(float(std::cos(LD(a.Real))))) << w;
    EXPECT_EQ(e.Imaginary, double(float(std::sin(LD(a.Real))))) << w;
    ExpectClose(M->cexp(a), CLD(float(std::cos(LD(a.Imaginary))), float(std::sin(LD(a.Imaginary)))) *
                                std::exp(LD(a.Real)), "cexp" + w, 1e-15);
    const LD abs2 = std::norm(L(a));
    ExpectClose(M->Reflect(a), L(a) / LD(float(abs2)), "Reflect" + w, 1e-15);
  }
}

TEST_F(ComplexMath, SimplePartsAndConversions) {
  const TOWRealComplex c{1.25, -3.5};
  EXPECT_EQ(M->RealPart(c), 1.25);
  EXPECT_EQ(M->ImaginaryPart(c), -3.5);
  EXPECT_EQ(M->Becomes(c), 1.25);
  EXPECT_EQ(M->Becomes(-2.0), (TOWRealComplex{-2.0, 0.0}));
  EXPECT_EQ(M->Complex(0.1f, -0.2f), (TOWRealComplex{double(0.1f), double(-0.2f)}));
  EXPECT_NE(M->Complex(0.1f, 0).Real, 0.1);  // the part arrives in single precision
}

TEST_F(ComplexMath, StatedEdgeCases) {
  const std::pair<TOWRealComplex, TOWRealComplex> roots[] = {
      {{-4, 0}, {0, 2}}, {{-4, -0.0}, {0, 2}}, {{3, 4}, {2, 1}}, {{3, -4}, {2, -1}}};
  for (auto [in, out] : roots) {
    EXPECT_EQ(M->SquareRoot(in), out) << in.Real << ", " << in.Imaginary;
  }
  EXPECT_FALSE(std::signbit(M->SquareRoot({-4, -0.0}).Imaginary));
  EXPECT_NEAR(M->Arg({-1, 1}), -std::numbers::pi / 4, 1e-16);
  EXPECT_EQ(M->expj(0), (TOWRealComplex{1, 0}));
  EXPECT_EQ(M->Reflect({2, 0}), (TOWRealComplex{0.5, 0}));
  const std::vector<TOWRealComplex> p = {{1, 0}, {0, 0}, {1, 0}};
  EXPECT_EQ(M->eval(p, 2, {0, 1}), (TOWRealComplex{0, 0}));
}

TEST_F(ComplexMath, PolynomialAndRationalEvaluation) {
  const std::vector<TOWRealComplex> top = {{1, -1}, {0.5, 2}, {-3, 0.25}, {0.125, 0}};
  const std::vector<TOWRealComplex> bot = {{2, 0}, {0, -1}, {1, 1}};
  const TOWRealComplex z{0.75, -1.5};
  for (int32_t degree = -1; degree < 4; ++degree) {
    CLD want = 0;
    for (int32_t i = 0; i <= degree; ++i) want += L(top[size_t(i)]) * std::pow(L(z), i);
    ExpectClose(M->eval(top, degree, z), want, "eval degree " + std::to_string(degree), 1e-15);
  }
  CLD num = 0, den = 0;
  for (int i = 0; i < 4; ++i) num += L(top[size_t(i)]) * std::pow(L(z), i);
  for (int i = 0; i < 3; ++i) den += L(bot[size_t(i)]) * std::pow(L(z), i);
  ExpectClose(M->evaluate(top, 3, bot, 2, z), num / den, "evaluate", 1e-15);
  // A degree beyond the coefficients is refused, not read.
  EXPECT_THROW(M->eval(top, 4, z), ERangeError);
  EXPECT_THROW(M->evaluate(top, 3, bot, 3, z), ERangeError);
}

TEST_F(ComplexMath, TextForms) {
  const std::pair<TOWRealComplex, const char*> cases[] = {
      {{1.5, -2}, "1.5 - j2"},
      {{0.5, 0.25}, "0.5 + j0.25"},
      {{0, 3}, "j3"},
      {{1e-6, -3}, "-j3"},
      {{2, 1e-6}, "2"},
      {{-9e-6, 9e-6}, "0"},
      {{-123456.789, 0}, "-1.2346E0005"},
      {{0.00012345, -0.5}, "0.00012345 - j0.5"},
      {{5e-5, 0}, "5E-0005"},
  };
  for (auto [c, text] : cases) EXPECT_EQ(M->ComplexToString(c), text) << c.Real << ", " << c.Imaginary;
  EXPECT_EQ(M->ComplexToStringF({3.14159, -2.71828}, ffFixed, 3, 2), "3.14 - j2.72");
  EXPECT_EQ(M->ComplexToStringF({0.001, 0.002}, ffGeneral, 2, 0), "0");  // threshold 10^-2
}

TEST(FloatToStrF, DocumentedForms) {
  struct Case {
    double Value;
    TFloatFormat Format;
    int Precision, Digits;
    const char* Text;
  };
  const Case cases[] = {
      {1234567890.123456789, ffGeneral, 15, 0, "1234567890.12346"},
      {1234567890123456.123, ffGeneral, 15, 0, "1.23456789012346E15"},
      {1e100, ffGeneral, 15, 0, "1E100"},
      {0.0000442615029219009, ffGeneral, 15, 0, "4.42615029219009E-5"},
      {0.000442615029219009, ffGeneral, 15, 0, "0.000442615029219009"},
      {0.0001, ffGeneral, 15, 0, "0.0001"},
      {0.0001 * 0.9999999, ffGeneral, 15, 0, "9.999999E-5"},
      {-18.1, ffGeneral, 15, 0, "-18.1"},
      {0, ffGeneral, 15, 0, "0"},
      {100, ffGeneral, 15, 0, "100"},
      {99999.5, ffGeneral, 5, 2, "1E05"},
      {0.125, ffGeneral, 2, 0, "0.13"},  // ties away from zero
      {-0.125, ffGeneral, 2, 0, "-0.13"},
      {0.1, ffGeneral, 18, 0, "0.100000000000000006"},
      {123.456, ffExponent, 6, 0, "1.23456E+2"},
      {0.00123, ffExponent, 3, 0, "1.23E-3"},
      {-5, ffExponent, 4, 2, "-5.000E+00"},
      {2.5, ffFixed, 15, 0, "3"},
      {-2.5, ffFixed, 15, 0, "-3"},
      {3.14159, ffFixed, 15, 3, "3.142"},
      {-0.001, ffFixed, 15, 2, "0.00"},
      {1.23456789, ffFixed, 4, 6, "1.235000"},
      {123456, ffFixed, 4, 2, "1.235E5"},
      {1234567.891, ffNumber, 15, 2, "1,234,567.89"},
      {-999.5, ffNumber, 15, 0, "-1,000"},
      {std::numeric_limits<double>::quiet_NaN(), ffGeneral, 15, 0, "NAN"},
      {std::numeric_limits<double>::infinity(), ffFixed, 15, 2, "INF"},
      {-std::numeric_limits<double>::infinity(), ffGeneral, 15, 0, "-INF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToStrF(c.Value, c.Format, c.Precision, c.Digits), c.Text)
        << c.Value << " format " << int(c.Format) << " " << c.Precision << "/" << c.Digits;
  }
}
