// Complex-number arithmetic on TOWRealComplex: arithmetic, mixed complex and
// real operations, elementary functions, polynomial and rational evaluation
// and formatting as text.
//
// TComplexMath is a component without state: every function depends on its
// arguments only.  Arithmetic runs in extended precision (long double) and
// each result part is rounded to double once, except where a function states
// single precision.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "data/SLSimpleDataBuffer.h"
#include "platform/LockComponent.h"

namespace kv {

// Formats of FloatToStrF.
enum TFloatFormat : uint8_t { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// Locale-independent float formatting ('.' decimal point, ',' thousands):
// - ffGeneral: APrecision significant digits (clamped to 1..18), trailing
//   zeros removed; fixed notation when the digits before the point are at
//   most APrecision and |AValue| >= 0.0001, else "d.dddE-dd" with an
//   exponent of at least ADigits (0..4) digits and a sign only when negative.
// - ffExponent: "-d.ddddE+dddd": APrecision digits, the exponent's sign
//   always shown, at least ADigits (0..4) exponent digits.
// - ffFixed: ADigits (0..18) decimals; ffGeneral's scientific form when the
//   digits before the point exceed APrecision.
// - ffNumber: ffFixed with thousands separators.
// - ffCurrency: as ffNumber (no currency symbol: the text does not depend on
//   the user's locale).
// Decimal ties round away from zero.  NaN gives "NAN", infinities "INF" and
// "-INF".
std::string FloatToStrF(double AValue, TFloatFormat AFormat, int32_t APrecision, int32_t ADigits);

class TComplexMath : public TLockComponent {
public:
  explicit TComplexMath(TLockComponent* AOwner);
  std::string ClassName() const override { return "TComplexMath"; }

  TOWRealComplex Add(const TOWRealComplex& C1, const TOWRealComplex& C2) const;
  TOWRealComplex Add(const TOWRealComplex& C1, const TOWRealComplex& C2, const TOWRealComplex& C3) const;
  TOWRealComplex Add(const TOWRealComplex& C1, const TOWRealComplex& C2, const TOWRealComplex& C3,
                     const TOWRealComplex& C4) const;
  // (R + C.Real, C.Imaginary)
  TOWRealComplex Add(double R, const TOWRealComplex& C) const;
  TOWRealComplex Subtract(const TOWRealComplex& C1, const TOWRealComplex& C2) const;
  // (R - C.Real, -C.Imaginary)
  TOWRealComplex Subtract(double R, const TOWRealComplex& C) const;
  TOWRealComplex Multiply(const TOWRealComplex& C1, const TOWRealComplex& C2) const;
  // (C1·C2)·C3, the inner product rounded to double.
  TOWRealComplex Multiply(const TOWRealComplex& C1, const TOWRealComplex& C2, const TOWRealComplex& C3) const;
  TOWRealComplex Multiply(const TOWRealComplex& C1, const TOWRealComplex& C2, const TOWRealComplex& C3,
                          const TOWRealComplex& C4) const;
  TOWRealComplex Multiply(const TOWRealComplex& C, double R) const;
  // C1·Conjugate(C2), each part divided by |C2|².  No guard against 0.
  TOWRealComplex Divide(const TOWRealComplex& C1, const TOWRealComplex& C2) const;
  // n = |C|² rounded to double: (R·C.Real / n, -R·C.Imaginary / n).
  TOWRealComplex Divide(double R, const TOWRealComplex& C) const;
  TOWRealComplex Conjugate(const TOWRealComplex& C1) const;
  // The parts arrive in single precision.
  TOWRealComplex Complex(float RealPart, float ImaginaryPart) const;
  TOWRealComplex Becomes(double R) const;
  double Becomes(const TOWRealComplex& C) const;
  double RealPart(const TOWRealComplex& C1) const;
  double ImaginaryPart(const TOWRealComplex& C1) const;
  double ComplexAbs(const TOWRealComplex& C1) const;
  // arctan(Imaginary / Real): the plain arctangent, in (-pi/2, pi/2).
  double Arg(const TOWRealComplex& C1) const;
  TOWRealComplex Square(const TOWRealComplex& C1) const;
  // The imaginary part is negative only when C1.Imaginary < 0.
  TOWRealComplex SquareRoot(const TOWRealComplex& C1) const;
  TOWRealComplex ComplexExp(const TOWRealComplex& C1) const;
  // (ln |C1|, Arg(C1))
  TOWRealComplex ComplexLn(const TOWRealComplex& C1) const;
  TOWRealComplex ComplexPower(const TOWRealComplex& Base, const TOWRealComplex& Exponent) const;
  TOWRealComplex ComplexTanh(const TOWRealComplex& C1) const;
  // Complex(cos theta, sin theta): both parts rounded to single precision.
  TOWRealComplex expj(double theta) const;
  // expj(z.Imaginary) times e^(z.Real).
  TOWRealComplex cexp(const TOWRealComplex& z) const;
  // z over its squared modulus, the squared modulus rounded to single.
  TOWRealComplex Reflect(const TOWRealComplex& z) const;
  // Σ coeffs[i]·z^i for i = 0..npz by Horner's rule; 0 when npz < 0.  An npz
  // beyond the coefficients raises ERangeError.
  TOWRealComplex eval(std::span<const TOWRealComplex> coeffs, int32_t npz, const TOWRealComplex& z) const;
  // eval(topco, nz, z) / eval(botco, np, z)
  TOWRealComplex evaluate(std::span<const TOWRealComplex> topco, int32_t nz, std::span<const TOWRealComplex> botco,
                          int32_t np, const TOWRealComplex& z) const;
  // "re", "re - jim", "re + jim", "0", "-jim" or "jim", parts below
  // 10^-Precision (single precision) in magnitude counting as zero; each
  // number through FloatToStrF(Format, Precision, Digits).
  std::string ComplexToStringF(const TOWRealComplex& C1, TFloatFormat Format, int32_t Precision,
                               int32_t Digits) const;
  // ComplexToStringF(C1, ffGeneral, 5, 5)
  std::string ComplexToString(const TOWRealComplex& C1) const;
};

}  // namespace kv
