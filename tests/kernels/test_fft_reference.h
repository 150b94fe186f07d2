// Independent references for the transform tests: a long double naive DFT,
// a long double recursive radix-2 FFT for long power-of-2 lengths, and the
// error measure used throughout (error norm relative to the reference norm).
// The two transforms live in the test-support library (fft_reference.cpp),
// which compiles with optimisation in every tree: they are the bulk of these
// tests' work, and the sanitizer trees build the test programs themselves
// without it.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace kvtest {

using cld = std::complex<long double>;

// X[k] = sum x[n] exp(sign * 2 pi i n k / N); sign -1 forward, +1 inverse.
std::vector<cld> naiveDft(const std::vector<cld>& x, int sign);

// Reference DFT of any length: naive up to 1024 points, recursive radix-2
// above (power-of-2 lengths only).
std::vector<cld> referenceDft(std::vector<cld> x, int sign);

inline std::vector<cld> randomComplex(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cld> x(n);
  for (auto& v : x) v = cld(u(g), u(g));
  return x;
}

inline std::vector<double> randomReal(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(n);
  for (auto& v : x) v = u(g);
  return x;
}

// ||got - ref|| / ||ref|| over complex values.
template <class Get>
double relError(const std::vector<cld>& ref, Get got) {
  long double e = 0, r = 0;
  for (size_t k = 0; k < ref.size(); ++k) {
    const cld d = cld(got(k)) - ref[k];
    e += std::norm(d);
    r += std::norm(ref[k]);
  }
  if (r == 0) return static_cast<double>(std::sqrt(e));
  return static_cast<double>(std::sqrt(e / r));
}

inline double tolerance(size_t n) {
  const double l = n > 1 ? std::log2(static_cast<double>(n)) : 1.0;
  return 1e-13 * (l < 1 ? 1 : l);
}

}  // namespace kvtest
