// The long double reference transforms of the transform tests
// (kernels/test_fft_reference.h).
#include "kernels/test_fft_reference.h"

namespace kvtest {

namespace {

// Radix-2 decimation in time; tw holds exp(sign 2 pi i k / top) for k < top/2.
void recursiveFft(const cld* x, size_t n, size_t stride, cld* out, const cld* tw, size_t top) {
  if (n == 1) {
    out[0] = x[0];
    return;
  }
  recursiveFft(x, n / 2, stride * 2, out, tw, top);
  recursiveFft(x + stride, n / 2, stride * 2, out + n / 2, tw, top);
  const size_t step = top / n;
  for (size_t k = 0; k < n / 2; ++k) {
    const cld e = out[k], o = tw[k * step] * out[k + n / 2];
    out[k] = e + o;
    out[k + n / 2] = e - o;
  }
}

}  // namespace

// X[k] = sum x[n] exp(sign * 2 pi i n k / N); sign -1 forward, +1 inverse.
std::vector<cld> naiveDft(const std::vector<cld>& x, int sign) {
  const size_t n = x.size();
  std::vector<cld> tw(n);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (size_t k = 0; k < n; ++k) {
    const long double a = 2 * pi * static_cast<long double>(k) / static_cast<long double>(n);
    tw[k] = cld(std::cos(a), sign * std::sin(a));
  }
  std::vector<cld> y(n);
  for (size_t k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    size_t idx = 0;
    for (size_t j = 0; j < n; ++j) {
      const long double a = x[j].real(), b = x[j].imag(), c = tw[idx].real(), d = tw[idx].imag();
      re += a * c - b * d;
      im += a * d + b * c;
      idx += k;
      if (idx >= n) idx -= n;
    }
    y[k] = cld(re, im);
  }
  return y;
}

// Reference DFT of any length: naive up to 1024 points, recursive radix-2
// above (power-of-2 lengths only).
std::vector<cld> referenceDft(std::vector<cld> x, int sign) {
  const size_t n = x.size();
  if (n <= 1024 || (n & (n - 1)) != 0) return naiveDft(x, sign);
  std::vector<cld> y(n), tw(n / 2);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (size_t k = 0; k < n / 2; ++k) {
    const long double a = 2 * pi * static_cast<long double>(k) / static_cast<long double>(n);
    tw[k] = cld(std::cos(a), sign * std::sin(a));
  }
  recursiveFft(x.data(), n, 1, y.data(), tw.data(), n);
  return y;
}

}  // namespace kvtest
