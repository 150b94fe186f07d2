/*
 * Formats doubles as text independently of the locale and carries out TComplexMath's complex
 * arithmetic. FloatToStrF turns the value into an exact decimal digit string with an exponent,
 * rounds that string to the digits wanted, and then lays it out in general, exponent or fixed
 * form. The basic complex operations widen each double part to long double and round back to
 * double in Make. The elementary functions are built from ComplexAbs, Arg, Multiply and Divide,
 * and ComplexToStringF formats each part through FloatToStrF.
 */
#include "components/SLComplexMath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/SLExceptions.h"

namespace kv {

// ---------------------------------------------------------------------------
// Float formatting.

namespace {

using Ext = long double;

// |value| = 0.Digits × 10^Exponent; Digits has no leading or trailing zeros
// and is empty for zero.
struct TDecimal {
  bool Negative = false;
  std::string Digits;
  // For example, 123.45 is Digits "12345" with Exponent 3, and 0.0012 is Digits "12" with Exponent
  // -2.
  int Exponent = 0;
};

// Run after every change to Digits so that the no-trailing-zero rule holds; an all-zero result
// also resets Exponent, so zero has only one form.
void StripTrailingZeros(TDecimal& AValue) {
  while (!AValue.Digits.empty() && AValue.Digits.back() == '0') AValue.Digits.pop_back();
  if (AValue.Digits.empty()) AValue.Exponent = 0;
}

// The decimal expansion of a finite double, to 121 significant digits (120
// after the point).
TDecimal ExactDecimal(double AValue) {
  TDecimal d;
  d.Negative = std::signbit(AValue);
  // Both zeros return empty Digits, but the sign bit is kept for -0.0.
  if (AValue == 0.0) return d;
  char buffer[160];
  // One digit, the point, 120 decimals and an exponent of at most three digits fit in the 160
  // bytes.
  std::snprintf(buffer, sizeof buffer, "%.120e", std::fabs(AValue));  // "d.ddd...e+XX"
  const char* e = std::strchr(buffer, 'e');
  d.Digits.push_back(buffer[0]);
  // Joins the leading digit with those after the point, skipping the '.' at buffer[1].
  d.Digits.append(buffer + 2, size_t(e - (buffer + 2)));
  // This converts d.ddd×10^e into 0.dddd×10^(e+1); for example, 1.5e+02 (150) gives Digits "15"
  // with Exponent 3.
  d.Exponent = std::atoi(e + 1) + 1;
  StripTrailingZeros(d);
  return d;
}

// Keeps ACount significant digits, a dropped half or more rounding away
// from zero.
void RoundDigits(TDecimal& AValue, int ACount) {
  // A negative count drops every digit, so the value becomes zero.
  if (ACount < 0) {
    AValue.Digits.clear();
    AValue.Exponent = 0;
    return;
  }
  if (int(AValue.Digits.size()) <= ACount) return;
  // Only the first dropped digit decides: "1249" at 2 digits stays "12", while "125" becomes "13".
  const bool up = AValue.Digits[size_t(ACount)] >= '5';
  AValue.Digits.resize(size_t(ACount));
  if (up) {
    int i = ACount - 1;
    while (i >= 0 && AValue.Digits[size_t(i)] == '9') AValue.Digits[size_t(i--)] = '0';
    // A carry that runs past the first digit adds a leading 1 and raises the exponent. For
    // example, 0.996 at 2 digits goes from "99" to "00", then to "100" with Exponent 1, and is
    // stripped to "1".
    if (i < 0) {
      AValue.Digits.insert(AValue.Digits.begin(), '1');
      ++AValue.Exponent;
    } else {
      ++AValue.Digits[size_t(i)];
    }
  }
  StripTrailingZeros(AValue);
}

// Zero-pads the magnitude to AMinDigits; a minus sign is always written, a plus only with
// AAlwaysSign. For example, (5, 3, true) gives "+005" and (-12, 0, false) gives "-12".
std::string ExponentText(int AExponent, int AMinDigits, bool AAlwaysSign) {
  std::string digits = std::to_string(std::abs(AExponent));
  if (int(digits.size()) < AMinDigits) digits.insert(0, size_t(AMinDigits) - digits.size(), '0');
  if (AExponent < 0) return "-" + digits;
  return AAlwaysSign ? "+" + digits : digits;
}

// d.ddd (trailing zeros gone) "E" exponent.
std::string ScientificGeneral(const TDecimal& AValue, int ADigits) {
  std::string s = AValue.Digits.substr(0, 1);
  if (AValue.Digits.size() > 1) s.append(1, '.').append(AValue.Digits, 1);
  // Exponent - 1 moves from the 0.ddd form to d.ddd, so Digits "15" with Exponent 3 and ADigits 0
  // gives "1.5E2".
  s.append(1, 'E').append(ExponentText(AValue.Exponent - 1, ADigits, false));
  return s;
}

std::string FixedDigits(const TDecimal& AValue, int ADecimals, bool AThousands) {
  std::string integer, fraction;
  // The first Exponent digits form the integer part, padded with zeros when Digits runs out. When
  // Exponent is 0 or less the loop adds nothing and the integer part becomes "0".
  for (int i = 0; i < AValue.Exponent; ++i) {
    integer.push_back(size_t(i) < AValue.Digits.size() ? AValue.Digits[size_t(i)] : '0');
  }
  if (integer.empty()) integer.push_back('0');
  for (int i = 0; i < ADecimals; ++i) {
    const int index = AValue.Exponent + i;
    // A negative index stands for a zero between the point and the first digit: Digits "12" with
    // Exponent -2 and 4 decimals gives "0012".
    fraction.push_back(index >= 0 && size_t(index) < AValue.Digits.size() ? AValue.Digits[size_t(index)] : '0');
  }
  if (AThousands) {
    // Separators are inserted from the right, so 1234567 becomes 1,234,567.
    for (int pos = int(integer.size()) - 3; pos > 0; pos -= 3) integer.insert(size_t(pos), 1, ',');
  }
  if (ADecimals > 0) integer.append(1, '.').append(fraction);
  return integer;
}

}  // namespace

std::string FloatToStrF(double AValue, TFloatFormat AFormat, int32_t APrecision, int32_t ADigits) {
  if (std::isnan(AValue)) return "NAN";
  if (std::isinf(AValue)) return AValue < 0 ? "-INF" : "INF";
  const int precision = std::clamp(APrecision, 1, 18);
  TDecimal d = ExactDecimal(AValue);
  std::string body;
  switch (AFormat) {
    case ffGeneral: {
      RoundDigits(d, precision);
      if (d.Digits.empty()) return "0";
      // For example, with precision 5 and ADigits 0, 123456 rounds to "12346" with Exponent 6 and
      // prints "1.2346E5". At the lower end, 0.0001 has Exponent -3 and stays fixed, while 0.00009
      // has Exponent -4 and goes scientific.
      if (d.Exponent > precision || d.Exponent < -3) {
        body = ScientificGeneral(d, std::clamp(ADigits, 0, 4));
      } else if (d.Exponent <= 0) {
        // Digits "12" with Exponent -1 gives "0.012".
        body = "0." + std::string(size_t(-d.Exponent), '0') + d.Digits;
      } else {
        // The decimals are the digits left after the integer part, so 12.5 prints "12.5" and 1200
        // (Digits "12", Exponent 4) prints "1200".
        const int decimals = std::max(0, int(d.Digits.size()) - d.Exponent);
        body = FixedDigits(d, decimals, false);
      }
      break;
    }
    case ffExponent: {
      RoundDigits(d, precision);
      const int exponent = d.Digits.empty() ? 0 : d.Exponent - 1;
      std::string digits = d.Digits;
      // The digits are padded back to exactly precision with zeros, so 1.5 at precision 4 with
      // ADigits 0 gives "1.500E+0"; zero uses exponent 0.
      digits.resize(size_t(precision), '0');
      body = digits.substr(0, 1);
      if (precision > 1) body.append(1, '.').append(digits, 1);
      body.append(1, 'E').append(ExponentText(exponent, std::clamp(ADigits, 0, 4), true));
      break;
    }
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
      const int decimals = std::clamp(ADigits, 0, 18);
      if (d.Exponent > precision) {
        RoundDigits(d, precision);
        body = ScientificGeneral(d, 0);
      } else {
        // Rounds at the last decimal shown, but never past precision significant digits. For
        // example, 0.006 with 2 decimals rounds at count 0, where the dropped 6 carries into
        // Digits "1" with Exponent -1, printing "0.01". A negative count, as for 0.0004, gives
        // "0.00".
        RoundDigits(d, std::min(precision, d.Exponent + decimals));
        body = FixedDigits(d, decimals, AFormat != ffFixed);
      }
      break;
    }
  }
  // A value that rounds to zero shows no sign.
  return d.Negative && !d.Digits.empty() ? "-" + body : body;
}

// ---------------------------------------------------------------------------
// TComplexMath

namespace {
// The extended results are rounded to double here, one part at a time.
TOWRealComplex Make(Ext ARe, Ext AIm) { return TOWRealComplex{double(ARe), double(AIm)}; }
}  // namespace

TComplexMath::TComplexMath(TLockComponent* AOwner) : TLockComponent(AOwner) {}

TOWRealComplex TComplexMath::Add(const TOWRealComplex& C1, const TOWRealComplex& C2) const {
  return Make(Ext(C1.Real) + C2.Real, Ext(C1.Imaginary) + C2.Imaginary);
}

TOWRealComplex TComplexMath::Add(const TOWRealComplex& C1, const TOWRealComplex& C2,
                                 const TOWRealComplex& C3) const {
  return Make(Ext(C1.Real) + C2.Real + C3.Real, Ext(C1.Imaginary) + C2.Imaginary + C3.Imaginary);
}

TOWRealComplex TComplexMath::Add(const TOWRealComplex& C1, const TOWRealComplex& C2, const TOWRealComplex& C3,
                                 const TOWRealComplex& C4) const {
  return Make(Ext(C1.Real) + C2.Real + C3.Real + C4.Real,
              Ext(C1.Imaginary) + C2.Imaginary + C3.Imaginary + C4.Imaginary);
}

TOWRealComplex TComplexMath::Add(double R, const TOWRealComplex& C) const {
  return Make(Ext(R) + C.Real, C.Imaginary);
}

TOWRealComplex TComplexMath::Subtract(const TOWRealComplex& C1, const TOWRealComplex& C2) const {
  return Make(Ext(C1.Real) - C2.Real, Ext(C1.Imaginary) - C2.Imaginary);
}

TOWRealComplex TComplexMath::Subtract(double R, const TOWRealComplex& C) const {
  return Make(Ext(R) - C.Real, -Ext(C.Imaginary));
}

TOWRealComplex TComplexMath::Multiply(const TOWRealComplex& C1, const TOWRealComplex& C2) const {
  const Ext a = C1.Real, b = C1.Imaginary, c = C2.Real, d = C2.Imaginary;
  // (a+bi)(c+di) = (ac-bd) + (ad+bc)i, with all four products formed in long double.
  return Make(a * c - b * d, a * d + c * b);
}

TOWRealComplex TComplexMath::Multiply(const TOWRealComplex& C1, const TOWRealComplex& C2,
                                      const TOWRealComplex& C3) const {
  return Multiply(Multiply(C1, C2), C3);
}

TOWRealComplex TComplexMath::Multiply(const TOWRealComplex& C1, const TOWRealComplex& C2, const TOWRealComplex& C3,
                                      const TOWRealComplex& C4) const {
  return Multiply(Multiply(Multiply(C1, C2), C3), C4);
}

TOWRealComplex TComplexMath::Multiply(const TOWRealComplex& C, double R) const {
  return Make(Ext(C.Real) * R, Ext(C.Imaginary) * R);
}

TOWRealComplex TComplexMath::Divide(const TOWRealComplex& C1, const TOWRealComplex& C2) const {
  const Ext a = C1.Real, b = C1.Imaginary, c = C2.Real, d = C2.Imaginary;
  const Ext n = c * c + d * d;
  // Multiplying by the conjugate keeps the denominator real: (1+i)/(1-i) gives n = 2 and (0, 2)/2
  // = (0, 1).
  return Make((a * c + b * d) / n, (b * c - a * d) / n);
}

TOWRealComplex TComplexMath::Divide(double R, const TOWRealComplex& C) const {
  const double n = double(Ext(C.Real) * C.Real + Ext(C.Imaginary) * C.Imaginary);
  return Make(Ext(R) * C.Real / n, -Ext(R) * C.Imaginary / n);
}

TOWRealComplex TComplexMath::Conjugate(const TOWRealComplex& C1) const {
  return TOWRealComplex{C1.Real, -C1.Imaginary};
}

TOWRealComplex TComplexMath::Complex(float RealPart, float ImaginaryPart) const {
  return TOWRealComplex{double(RealPart), double(ImaginaryPart)};
}

TOWRealComplex TComplexMath::Becomes(double R) const { return TOWRealComplex{R, 0.0}; }

double TComplexMath::Becomes(const TOWRealComplex& C) const { return C.Real; }

double TComplexMath::RealPart(const TOWRealComplex& C1) const { return C1.Real; }

double TComplexMath::ImaginaryPart(const TOWRealComplex& C1) const { return C1.Imaginary; }

double TComplexMath::ComplexAbs(const TOWRealComplex& C1) const {
  return double(std::sqrt(Ext(C1.Real) * C1.Real + Ext(C1.Imaginary) * C1.Imaginary));
}

double TComplexMath::Arg(const TOWRealComplex& C1) const {
  // Only the quotient is used, so (-1, 1) and (1, -1) both give -pi/4.
  return double(std::atan(Ext(C1.Imaginary) / Ext(C1.Real)));
}

TOWRealComplex TComplexMath::Square(const TOWRealComplex& C1) const { return Multiply(C1, C1); }

TOWRealComplex TComplexMath::SquareRoot(const TOWRealComplex& C1) const {
  const Ext r = ComplexAbs(C1);
  const auto s = [](Ext x) { return x < 0 ? Ext(0) : std::sqrt(x); };
  // This is the half-angle form re = sqrt((|z|+x)/2), im = sqrt((|z|-x)/2), where the lambda turns
  // a negative argument into 0 instead of taking its root. For example, -4 gives r 4, re 0 and im
  // 2, so the result is 2i.
  const Ext re = s((r + C1.Real) / 2);
  const Ext im = s((r - C1.Real) / 2);
  return Make(re, C1.Imaginary < 0 ? -im : im);
}

TOWRealComplex TComplexMath::ComplexExp(const TOWRealComplex& C1) const {
  const Ext e = std::exp(Ext(C1.Real));
  return Make(e * std::cos(Ext(C1.Imaginary)), e * std::sin(Ext(C1.Imaginary)));
}

TOWRealComplex TComplexMath::ComplexLn(const TOWRealComplex& C1) const {
  return TOWRealComplex{double(std::log(Ext(ComplexAbs(C1)))), Arg(C1)};
}

TOWRealComplex TComplexMath::ComplexPower(const TOWRealComplex& Base, const TOWRealComplex& Exponent) const {
  // Computed as exp(Exponent·ln Base), so it takes ComplexLn's argument range and rounds to double
  // between the steps.
  return ComplexExp(Multiply(Exponent, ComplexLn(Base)));
}

TOWRealComplex TComplexMath::ComplexTanh(const TOWRealComplex& C1) const {
  const TOWRealComplex up = ComplexExp(C1);
  // Forms e^-z by multiplying by Complex(-1, 0); the result is (e^z - e^-z)/(e^z + e^-z).
  const TOWRealComplex down = ComplexExp(Multiply(C1, Complex(-1.0f, 0.0f)));
  return Divide(Subtract(up, down), Add(up, down));
}

TOWRealComplex TComplexMath::expj(double theta) const {
  return Complex(float(std::cos(Ext(theta))), float(std::sin(Ext(theta))));
}

TOWRealComplex TComplexMath::cexp(const TOWRealComplex& z) const {
  // Unlike ComplexExp, cos and sin pass through single precision in expj before the scaling.
  return Multiply(expj(z.Imaginary), double(std::exp(Ext(z.Real))));
}

TOWRealComplex TComplexMath::Reflect(const TOWRealComplex& z) const {
  const Ext abs = ComplexAbs(z);
  // This equals 1/conj(z); for example, z = 2 gives |z|² = 4 and the result 0.5.
  return Divide(z, Complex(float(abs * abs), 0.0f));
}

TOWRealComplex TComplexMath::eval(std::span<const TOWRealComplex> coeffs, int32_t npz,
                                  const TOWRealComplex& z) const {
  if (npz < 0) return TOWRealComplex{0.0, 0.0};
  // An npz past the last coefficient goes to RaiseIndexError before any term is added.
  if (size_t(npz) >= coeffs.size()) RaiseIndexError(npz);
  TOWRealComplex sum{0.0, 0.0};
  // Horner's rule runs from the highest index: coefficients (1, 2, 3), npz 2 and z 2 give 3, then
  // 3·2+2 = 8, then 8·2+1 = 17.
  for (int32_t i = npz; i >= 0; --i) sum = Add(Multiply(sum, z), coeffs[size_t(i)]);
  return sum;
}

TOWRealComplex TComplexMath::evaluate(std::span<const TOWRealComplex> topco, int32_t nz,
                                      std::span<const TOWRealComplex> botco, int32_t np,
                                      const TOWRealComplex& z) const {
  return Divide(eval(topco, nz, z), eval(botco, np, z));
}

std::string TComplexMath::ComplexToStringF(const TOWRealComplex& C1, TFloatFormat Format, int32_t Precision,
                                           int32_t Digits) const {
  // The threshold is computed in long double and stored as a float: Precision 5 makes parts below
  // 1e-5 count as zero.
  const float t = float(std::pow(Ext(10), -Ext(Precision)));
  const auto text = [&](double AValue) { return FloatToStrF(AValue, Format, Precision, Digits); };
  const bool realShown = std::fabs(C1.Real) >= t;
  const bool imagShown = std::fabs(C1.Imaginary) >= t;
  if (realShown) {
    if (!imagShown) return text(C1.Real);
    // The sign of a negative imaginary part moves into the joining text, so (1, -2) with ffGeneral
    // prints "1 - j2" and (0, -2) prints "-j2".
    if (C1.Imaginary < 0) return text(C1.Real) + " - j" + text(std::fabs(C1.Imaginary));
    return text(C1.Real) + " + j" + text(C1.Imaginary);
  }
  if (!imagShown) return "0";
  std::string imaginary(C1.Imaginary < 0 ? "-j" : "j");
  return imaginary.append(C1.Imaginary < 0 ? text(std::fabs(C1.Imaginary)) : text(C1.Imaginary));
}

std::string TComplexMath::ComplexToString(const TOWRealComplex& C1) const {
  return ComplexToStringF(C1, ffGeneral, 5, 5);
}

}  // namespace kv
