// Window functions (Bartlett, Blackman, Hamming, Hann, Kaiser) applied in
// place or out of place to doubles and complex doubles.
#include <cmath>
#include <cstdint>

#include "kernels/ipps.h"

namespace {

using Ext = long double;

constexpr double kTwoPi = 6.283185307179586;
// Up to this many steps the cosines come from the plain rotation recurrence
// seeded by cos(theta); beyond it (long windows) the rotation is formed in
// extended precision and re-seeded from a direct cosine every kReseed steps,
// since the plain recurrence loses all accuracy once cos(theta) rounds to 1.
constexpr int64_t kPlainSteps = 1024;
constexpr int64_t kReseed = 1024;

// Applies the value w to the mirrored pair (n, N-1-n) of an element type.
struct Real {
  static void apply(const double* src, double* dst, int64_t i, Ext w) {
    dst[i] = static_cast<double>(src[i] * w);
  }
  static void copy(const double* src, double* dst, int64_t i) { dst[i] = src[i]; }
};
struct Cplx {
  static void apply(const double* src, double* dst, int64_t i, Ext w) {
    dst[2 * i] = static_cast<double>(src[2 * i] * w);
    dst[2 * i + 1] = static_cast<double>(src[2 * i + 1] * w);
  }
  static void copy(const double* src, double* dst, int64_t i) {
    dst[2 * i] = src[2 * i];
    dst[2 * i + 1] = src[2 * i + 1];
  }
};

// Walks the pairs n = 0 .. N/2-1 with w(n) and copies an odd centre when
// out of place.
template <class E, class F>
void applySymmetric(const double* src, double* dst, int64_t N, F&& w) {
  const int64_t pairs = N / 2;
  for (int64_t n = 0; n < pairs; ++n) {
    const Ext v = w(n);
    E::apply(src, dst, n, v);
    E::apply(src, dst, N - 1 - n, v);
  }
  if ((N & 1) && src != dst) E::copy(src, dst, pairs);
}

// Cosine generator cos(2*pi*n/(N-1)) for n = 0, 1, 2, ... in order.  Short
// windows use the rotation by (cos(theta), sqrt(1 - cos(theta)^2)) rounded to
// doubles; long windows an extended-precision rotation re-seeded from a direct
// cosine every kReseed steps.
class CosWalk {
 public:
  explicit CosWalk(int64_t N) : accurate_(N / 2 > kPlainSteps) {
    if (!accurate_) {
      const double theta = static_cast<double>(static_cast<Ext>(kTwoPi) / static_cast<Ext>(N - 1));
      C_ = static_cast<double>(std::cos(static_cast<Ext>(theta)));
      const double arg = static_cast<double>(1.0L - static_cast<Ext>(C_) * C_);
      S_ = static_cast<double>(std::sqrt(static_cast<Ext>(arg)));
    } else {
      thetaL_ = 6.28318530717958647692528676655900577L / static_cast<Ext>(N - 1);
      CL_ = std::cos(thetaL_);
      SL_ = std::sin(thetaL_);
    }
  }
  // Returns c(n) and advances to n + 1.
  Ext next() {
    const Ext cur = c_;
    ++n_;
    if (!accurate_) {
      const Ext c = C_ * c_ - S_ * s_;
      const Ext s = C_ * s_ + S_ * c_;
      c_ = c;
      s_ = s;
    } else if (n_ % kReseed == 0) {
      const Ext a = thetaL_ * static_cast<Ext>(n_);
      c_ = std::cos(a);
      s_ = std::sin(a);
    } else {
      const Ext c = CL_ * c_ - SL_ * s_;
      const Ext s = CL_ * s_ + SL_ * c_;
      c_ = c;
      s_ = s;
    }
    return cur;
  }

 private:
  bool accurate_;
  int64_t n_ = 0;
  double C_ = 1, S_ = 0;
  Ext thetaL_ = 0, CL_ = 1, SL_ = 0;
  Ext c_ = 1, s_ = 0;
};

template <class E>
void bartlett(const double* src, double* dst, int64_t N) {
  const Ext e = 2.0L / static_cast<Ext>(N - 1);
  // Repeated addition keeps the triangle's steps; for long windows the sum
  // is re-seeded from n*e so the rounding does not pile up.
  Ext c = 0;
  applySymmetric<E>(src, dst, N, [&](int64_t n) -> Ext {
    if (n == 0) return 0.0L;
    if (n > kPlainSteps && n % kReseed == 0)
      c = e * static_cast<Ext>(n);
    else
      c += e;
    return c;
  });
}

template <class E, class F>
void cosineWindow(const double* src, double* dst, int64_t N, F&& f) {
  CosWalk walk(N);
  applySymmetric<E>(src, dst, N, [&](int64_t) -> Ext { return f(walk.next()); });
}

template <class E>
void hamming(const double* src, double* dst, int64_t N) {
  cosineWindow<E>(src, dst, N, [](Ext c) { return static_cast<Ext>(0.54) - static_cast<Ext>(0.46) * c; });
}

template <class E>
void hann(const double* src, double* dst, int64_t N) {
  cosineWindow<E>(src, dst, N, [](Ext c) { return 0.5L - 0.5L * c; });
}

template <class E>
void blackman(const double* src, double* dst, int64_t N, double alpha) {
  if (N == 3) {
    applySymmetric<E>(src, dst, N, [](int64_t) -> Ext { return 0.0L; });
    return;
  }
  const double a0 = static_cast<double>((static_cast<Ext>(alpha) + 1.0L) / 2.0L);
  const double a1 = static_cast<double>(static_cast<Ext>(alpha) / 2.0L);
  cosineWindow<E>(src, dst, N, [&](Ext c) {
    return static_cast<Ext>(a0) - 0.5L * c - static_cast<Ext>(a1) * (2.0L * c * c - 1.0L);
  });
}

// Modified Bessel function of the first kind, order 0, by polynomial
// approximation.
Ext besselI0(Ext x) {
  const Ext ax = std::fabs(x);
  if (ax < 4.0L) {
    const Ext q = 0.25L * ax;
    const Ext y = q * q;
    return ((((((static_cast<Ext>(0.0008267816) * y + static_cast<Ext>(0.0075942968)) * y +
                static_cast<Ext>(0.0713758187)) * y + static_cast<Ext>(0.4443189384)) * y +
              static_cast<Ext>(1.777809969)) * y + static_cast<Ext>(3.9999959541)) * y +
            static_cast<Ext>(4.0000001935)) * y + static_cast<Ext>(0.9999999985);
  }
  static const double c[13] = {0.3989422809,  0.0124667783, 0.0017623668,  0.00026,       0.0022585672,
                               -0.0128314822, 0.0495811118, -0.1209940805, 0.1895476618,  -0.1867783276,
                               0.1113315511,  -0.0366694767, 0.0051246015};
  const Ext t = 4.0L / ax;
  Ext p = c[12];
  for (int k = 11; k >= 0; --k) p = static_cast<Ext>(c[k]) + t * p;
  const double P = static_cast<double>(p);
  const double axd = static_cast<double>(ax);
  const double E = static_cast<double>(std::exp(static_cast<Ext>(axd)));
  return static_cast<Ext>(P) * E / std::sqrt(static_cast<Ext>(axd));
}

template <class E>
void kaiser(const double* src, double* dst, int64_t N, float alpha) {
  const Ext a = alpha;
  const double D = static_cast<double>(1.0L / besselI0(0.5L * a * static_cast<Ext>(N - 1)));
  applySymmetric<E>(src, dst, N, [&](int64_t n) -> Ext {
    const int64_t m = n * (N - 1 - n);
    const double r = std::sqrt(static_cast<double>(m));
    return besselI0(a * r) * D;
  });
}

// Checks of the Bartlett, Blackman, Hamming and Hann forms.
inline IppStatus checkCommon(const void* p1, const void* p2, int len) {
  if (!p1 || !p2) return ippStsNullPtrErr;
  if (len < 3) return ippStsSizeErr;
  return ippStsNoErr;
}

inline IppStatus checkKaiser(const void* p1, const void* p2, int len, float alpha) {
  if (!p1 || !p2) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // Written so that a NaN alpha (NaN product) fails the test too.
  if (!(0.5L * std::fabs(static_cast<Ext>(alpha)) * static_cast<Ext>(len - 1) <= 308.0L)) return ippStsHugeWinErr;
  return ippStsNoErr;
}

inline double* D(Ipp64fc* p) { return reinterpret_cast<double*>(p); }

}  // namespace

namespace own = kv::own::SLBasicDispatcher;

#define KV_WIN_CHECK(expr)                 \
  do {                                     \
    const IppStatus st_ = (expr);          \
    if (st_ != ippStsNoErr) return st_;    \
  } while (0)

IppStatus own::ippsWinBartlett_64f_I(Ipp64f* pSrcDst, int len) {
  KV_WIN_CHECK(checkCommon(pSrcDst, pSrcDst, len));
  bartlett<Real>(pSrcDst, pSrcDst, len);
  return ippStsNoErr;
}
IppStatus own::ippsWinBartlett_64fc_I(Ipp64fc* pSrcDst, int len) {
  KV_WIN_CHECK(checkCommon(pSrcDst, pSrcDst, len));
  bartlett<Cplx>(D(pSrcDst), D(pSrcDst), len);
  return ippStsNoErr;
}
IppStatus own::ippsWinBartlett_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  KV_WIN_CHECK(checkCommon(pSrc, pDst, len));
  bartlett<Real>(pSrc, pDst, len);
  return ippStsNoErr;
}

IppStatus own::ippsWinBlackman_64f_I(Ipp64f* pSrcDst, int len, Ipp64f alpha) {
  KV_WIN_CHECK(checkCommon(pSrcDst, pSrcDst, len));
  blackman<Real>(pSrcDst, pSrcDst, len, alpha);
  return ippStsNoErr;
}
IppStatus own::ippsWinBlackman_64fc_I(Ipp64fc* pSrcDst, int len, Ipp64f alpha) {
  KV_WIN_CHECK(checkCommon(pSrcDst, pSrcDst, len));
  blackman<Cplx>(D(pSrcDst), D(pSrcDst), len, alpha);
  return ippStsNoErr;
}
IppStatus own::ippsWinBlackman_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, Ipp64f alpha) {
  KV_WIN_CHECK(checkCommon(pSrc, pDst, len));
  blackman<Real>(pSrc, pDst, len, alpha);
  return ippStsNoErr;
}

IppStatus own::ippsWinHamming_64f_I(Ipp64f* pSrcDst, int len) {
  KV_WIN_CHECK(checkCommon(pSrcDst, pSrcDst, len));
  hamming<Real>(pSrcDst, pSrcDst, len);
  return ippStsNoErr;
}
IppStatus own::ippsWinHamming_64fc_I(Ipp64fc* pSrcDst, int len) {
  KV_WIN_CHECK(checkCommon(pSrcDst, pSrcDst, len));
  hamming<Cplx>(D(pSrcDst), D(pSrcDst), len);
  return ippStsNoErr;
}
IppStatus own::ippsWinHamming_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  KV_WIN_CHECK(checkCommon(pSrc, pDst, len));
  hamming<Real>(pSrc, pDst, len);
  return ippStsNoErr;
}

IppStatus own::ippsWinHann_64f_I(Ipp64f* pSrcDst, int len) {
  KV_WIN_CHECK(checkCommon(pSrcDst, pSrcDst, len));
  hann<Real>(pSrcDst, pSrcDst, len);
  return ippStsNoErr;
}
IppStatus own::ippsWinHann_64fc_I(Ipp64fc* pSrcDst, int len) {
  KV_WIN_CHECK(checkCommon(pSrcDst, pSrcDst, len));
  hann<Cplx>(D(pSrcDst), D(pSrcDst), len);
  return ippStsNoErr;
}
IppStatus own::ippsWinHann_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len) {
  KV_WIN_CHECK(checkCommon(pSrc, pDst, len));
  hann<Real>(pSrc, pDst, len);
  return ippStsNoErr;
}

IppStatus own::ippsWinKaiser_64f_I(Ipp64f* pSrcDst, int len, Ipp32f alpha) {
  KV_WIN_CHECK(checkKaiser(pSrcDst, pSrcDst, len, alpha));
  if (len == 1) return ippStsNoErr;
  kaiser<Real>(pSrcDst, pSrcDst, len, alpha);
  return ippStsNoErr;
}
IppStatus own::ippsWinKaiser_64fc_I(Ipp64fc* pSrcDst, int len, Ipp32f alpha) {
  KV_WIN_CHECK(checkKaiser(pSrcDst, pSrcDst, len, alpha));
  if (len == 1) return ippStsNoErr;
  kaiser<Cplx>(D(pSrcDst), D(pSrcDst), len, alpha);
  return ippStsNoErr;
}
IppStatus own::ippsWinKaiser_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, Ipp32f alpha) {
  KV_WIN_CHECK(checkKaiser(pSrc, pDst, len, alpha));
  if (len == 1) {
    pDst[0] = pSrc[0];
    return ippStsNoErr;
  }
  kaiser<Real>(pSrc, pDst, len, alpha);
  return ippStsNoErr;
}
