#include "components/SLComplexMath.h"

namespace kv {

std::string FloatToStrF(double, TFloatFormat, int32_t, int32_t) { return {}; }

TComplexMath::TComplexMath(TLockComponent* AOwner) : TLockComponent(AOwner) {}

TOWRealComplex TComplexMath::Add(const TOWRealComplex&, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Add(const TOWRealComplex&, const TOWRealComplex&, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Add(const TOWRealComplex&, const TOWRealComplex&, const TOWRealComplex&,
                                 const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Add(double, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Subtract(const TOWRealComplex&, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Subtract(double, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Multiply(const TOWRealComplex&, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Multiply(const TOWRealComplex&, const TOWRealComplex&, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Multiply(const TOWRealComplex&, const TOWRealComplex&, const TOWRealComplex&,
                                      const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Multiply(const TOWRealComplex&, double) const { return {}; }
TOWRealComplex TComplexMath::Divide(const TOWRealComplex&, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Divide(double, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Conjugate(const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Complex(float, float) const { return {}; }
TOWRealComplex TComplexMath::Becomes(double) const { return {}; }
double TComplexMath::Becomes(const TOWRealComplex&) const { return 0; }
double TComplexMath::RealPart(const TOWRealComplex&) const { return 0; }
double TComplexMath::ImaginaryPart(const TOWRealComplex&) const { return 0; }
double TComplexMath::ComplexAbs(const TOWRealComplex&) const { return 0; }
double TComplexMath::Arg(const TOWRealComplex&) const { return 0; }
TOWRealComplex TComplexMath::Square(const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::SquareRoot(const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::ComplexExp(const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::ComplexLn(const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::ComplexPower(const TOWRealComplex&, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::ComplexTanh(const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::expj(double) const { return {}; }
TOWRealComplex TComplexMath::cexp(const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::Reflect(const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::eval(std::span<const TOWRealComplex>, int32_t, const TOWRealComplex&) const { return {}; }
TOWRealComplex TComplexMath::evaluate(std::span<const TOWRealComplex>, int32_t, std::span<const TOWRealComplex>,
                                      int32_t, const TOWRealComplex&) const { return {}; }
std::string TComplexMath::ComplexToStringF(const TOWRealComplex&, TFloatFormat, int32_t, int32_t) const { return {}; }
std::string TComplexMath::ComplexToString(const TOWRealComplex&) const { return {}; }

}  // namespace kv
