// 16-bit test-signal kernels: sine tone, triangle, uniform and Gaussian noise,
// ramp and two-sided threshold.
#include <cmath>
#include <cstdint>

#include "kernels/SLKernelUtil.h"
#include "kernels/ipps.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double k2Pi = 6.283185307179586;
constexpr double k4Pi = 12.566370614359172;
constexpr double kInv2Pi = 0.15915494309189535;

// The maths shims: computed wide, rounded once to double.
double Cos(double x) { return static_cast<double>(std::cos(static_cast<long double>(x))); }
// Computed in long double and rounded once to double, like the other shims.
double Ln(double x) { return static_cast<double>(std::log(static_cast<long double>(x))); }
double Sqrt(double x) { return static_cast<double>(std::sqrt(static_cast<long double>(x))); }
// Largest integer not above x, formed as a 32-bit integer.
double Floor32(double x) {
  const double f = std::floor(x);
  // A floor outside the int32 range, or NaN, gives -2^31. EndPhase then finds its remainder
  // outside [0, 2pi) and returns phase 0.
  if (!(f >= -2147483648.0 && f <= 2147483647.0)) return -2147483648.0;
  return f;
}

// A value truncated toward zero to a 32-bit integer, stored as its low 16
// bits.  A value outside the 32-bit range (or NaN) gives the integer
// indefinite 0x80000000, whose low bits are 0.
Ipp16s TruncLow16(long double v) {
  // Only values that truncate into int32 take the cast; everything else, NaN included, yields 0.
  // Example: 40000.7 truncates to 40000 = 0x9C40, which wraps to -25536.
  if (!(v > -2147483649.0L && v < 2147483648.0L)) return 0;
  const auto i = static_cast<int32_t>(kv::own::util::truncExt(v));
  return static_cast<Ipp16s>(static_cast<uint16_t>(static_cast<uint32_t>(i)));
}

// Truncated and saturated to the 16-bit range.
Ipp16s TruncSat16(long double v) {
  // NaN gives 0; values at or past either bound are clamped, and the rest truncate toward zero.
  if (std::isnan(v)) return 0;
  if (v >= 32767.0L) return 32767;
  if (v <= -32768.0L) return -32768;
  return static_cast<Ipp16s>(v);
}

// The phase of the sample after a block, reduced into [0, 2pi).  A reduced
// value that rounds up to 2pi in single precision would be refused by every
// later call and silence the signal; it is the phase 0.
float EndPhase(long double p, double fl) {
  // fl is the floor of p / 2pi, so r is the remainder of p after whole periods. A NaN or
  // out-of-range fl fails the range test below.
  const long double r = p - k2Pi * static_cast<long double>(fl);
  if (r < 0 || r >= k2Pi) return 0.0f;
  const float f = static_cast<float>(r);
  if (static_cast<double>(f) >= k2Pi) return 0.0f;
  return f;
}

// The combined generator of the noise kernels: a subtract-with-borrow sequence
// plus a linear congruential one, rebuilt from the seed on every call.
struct TCombinedGen {
  static uint32_t Lcg(uint32_t x) { return x * 69069u + 1013904243u; }
  // The three lags start from the seed and two successive Lcg steps of it.
  explicit TCombinedGen(uint32_t seed) : A(seed), B(Lcg(seed)), C(Lcg(Lcg(seed))) {}
  int32_t Next() {
    G = Lcg(G);
    // An all-ones Borrow adds -1 modulo 2^32. A result with the sign bit set sets the borrow for
    // the next step and is lowered by 18.
    uint32_t t = B - C + Borrow;
    if (static_cast<int32_t>(t) < 0) {
      Borrow = 0xFFFFFFFFu;
      t -= 18u;
    } else {
      Borrow = 0;
    }
    C = B;
    B = A;
    A = t;
    // Output is the subtract-with-borrow value plus the LCG value G, both modulo 2^32.
    return static_cast<int32_t>(t + G);
  }
  uint32_t A, B, C;
  uint32_t Borrow = 0xFFFFFFFFu;
  uint32_t G = 1131199209u;
};

}  // namespace

IppStatus kv::own::ALDispatcher::ippsTone_Direct_16s(Ipp16s* pDst, int len, Ipp16s magn, float rFreq,
                                                     float* pPhase, IppHintAlgorithm) {
  // The phase is validated before pDst and len, so a bad phase is reported even when pDst is null.
  if (!pPhase) return ippStsNullPtrErr;
  if (magn <= 0) return ippStsToneMagnErr;
  // A NaN frequency or phase is outside its range too.
  if (!(rFreq >= 0.0f && rFreq < 0.5f)) return ippStsToneFreqErr;
  const float phase = *pPhase;
  if (!(phase >= 0.0f && static_cast<double>(phase) < k2Pi)) return ippStsTonePhaseErr;
  if (!pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;

  const long double w = static_cast<long double>(k2Pi) * rFreq;
  // p is the phase after len samples. Example: phase 0, rFreq 0.25, len 10 gives w = pi/2 and p =
  // 5pi; p / 2pi = 2.5 floors to 2, so the stored phase is pi.
  const long double p = phase + w * len;
  *pPhase = EndPhase(p, Floor32(static_cast<double>(p * kInv2Pi)));

  const double wd = static_cast<double>(w);
  // Only the first two samples use cos directly; the rest follow from the recurrence y[n] =
  // 2cos(w) y[n-1] - y[n-2].
  const double y0 = static_cast<double>(magn * static_cast<long double>(Cos(phase)));
  pDst[0] = TruncLow16(y0);
  if (len == 1) return ippStsNoErr;
  const double y1 = static_cast<double>(magn * static_cast<long double>(Cos(static_cast<double>(phase + w))));
  pDst[1] = TruncLow16(y1);
  if (len == 2) return ippStsNoErr;
  const long double k = 2.0L * Cos(wd);
  long double y[4];  // y(n-4) .. y(n-1)
  y[0] = y0;
  y[1] = y1;
  y[2] = k * y[1] - y[0];
  pDst[2] = TruncLow16(y[2]);
  if (len == 3) return ippStsNoErr;
  y[3] = k * y[2] - y[1];
  pDst[3] = TruncLow16(y[3]);
  // Applying the recurrence twice gives y[n] = (k^2 - 2) y[n-2] - y[n-4], so the loop makes an
  // even and an odd sample per pass from samples four back.
  const long double kk = k * k - 2.0L;
  // even rounds len down to even; the loop fills indices 4 to even - 1.
  const int even = len & ~1;
  int n = 4;
  for (; n < even; n += 2) {
    const long double e = kk * y[2] - y[0];
    const long double o = kk * y[3] - y[1];
    y[0] = y[2];
    y[1] = y[3];
    y[2] = e;
    y[3] = o;
    pDst[n] = TruncLow16(e);
    pDst[n + 1] = TruncLow16(o);
  }
  // For odd len, y[2] and y[0] hold samples len-3 and len-5, which is exactly the pair the step
  // for index len-1 needs.
  if (len & 1) pDst[len - 1] = TruncLow16(kk * y[2] - y[0]);
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsTriangle_Direct_16s(Ipp16s* pDst, int len, Ipp16s magn, float rFreq,
                                                         float asym, float* pPhase) {
  if (!pPhase) return ippStsNullPtrErr;
  if (magn <= 0) return ippStsTrnglMagnErr;
  if (!(rFreq >= 0.0f && rFreq < 0.5f)) return ippStsTrnglFreqErr;
  if (!(static_cast<double>(asym) >= -kPi && static_cast<double>(asym) < kPi)) return ippStsTrnglAsymErr;
  const float phase = *pPhase;
  if (!(phase >= 0.0f && static_cast<double>(phase) < k2Pi)) return ippStsTrnglPhaseErr;
  if (!pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;

  const long double f = rFreq;
  const long double p = phase + static_cast<long double>(k2Pi) * f * len;
  // Floor of the wide value itself: nearest integer, one less when above.
  const long double q = p * kInv2Pi;
  // nearbyint rounds in the current mode, and taking one off when it lands above q gives the floor
  // of the long double value with no 32-bit limit.
  long double fl = std::nearbyint(q);
  if (fl > q) fl -= 1.0L;
  {
    const long double r = p - k2Pi * fl;
    float out = 0.0f;
    if (r >= 0 && r < k2Pi) {
      out = static_cast<float>(r);
      if (static_cast<double>(out) >= k2Pi) out = 0.0f;  // as for the tone
    }
    *pPhase = out;
  }

  const long double m = magn;
  // lf is the phase span of the falling edge and lr that of the rising edge; they sum to 2pi, and
  // asym moves the peak.
  const long double lf = kPi + static_cast<long double>(asym);
  const long double lr = kPi - static_cast<long double>(asym);
  // Each sample advances the phase by 2pi f. Over lf radians the wave falls 2m, so the step is 4pi
  // m f / lf; the rising step uses lr the same way.
  const long double down = -k4Pi * m * f / lf;
  const long double up = k4Pi * m * f / lr;
  // These ratios convert an overshoot past a peak into the distance already covered on the other
  // slope.
  const long double qr = -lr / lf;  // rising onto falling
  const long double rf = -lf / lr;  // falling onto rising
  // pr and pf are the change over a full 2pi of phase at the rising and falling slopes; they
  // remove whole periods when the overshoot outruns the opposite edge.
  const long double pr = k4Pi * m / lr;
  const long double pf = k4Pi * m / lf;

  long double y, step;
  // The starting value and direction come from where the phase falls: at 0 the wave is at +m and
  // falling, and at lf it is at -m and rising.
  if (phase < lf) {
    y = m * (1.0L - 2.0L * phase / lf);
    step = down;
  } else {
    y = m * (2.0L * (phase - lf) / lr - 1.0L);
    step = up;
  }
  for (int i = 0; i < len; ++i) {
    pDst[i] = TruncLow16(y);
    y += step;
    if (step > 0) {
      if (y > m) {
        // The overshoot past +m is reflected onto the falling slope. If the result is still below
        // -m, the step crossed more than the falling edge, so a whole period is removed and the
        // slope is kept.
        const long double y2 = m + qr * (y - m);
        if (y2 >= -m) {
          y = y2;
          step = down;
        } else {
          y -= pr;
        }
      }
    } else if (y < -m) {
      const long double y2 = -m + rf * (y + m);
      if (y2 <= m) {
        y = y2;
        step = up;
      } else {
        y += pf;
      }
    }
  }
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsRandUniform_Direct_16s(Ipp16s* pDst, int len, Ipp16s low, Ipp16s high,
                                                            unsigned int* pSeed) {
  if (!pDst || !pSeed) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // The generator restarts from the caller's seed on each call. Only A is written back, so the
  // next call rebuilds B and C from it.
  TCombinedGen gen(*pSeed);
  const long double mid = (static_cast<long double>(low) + high) * 0.5L;
  const long double span = (static_cast<long double>(high) - low) * 2.3283064365386963e-10L;
  // mid centres the draws between low and high, and span scales the signed 32-bit draw. The sum is
  // truncated and wrapped to 16 bits, not saturated.
  for (int i = 0; i < len; ++i) pDst[i] = TruncLow16(mid + span * gen.Next());
  *pSeed = gen.A;
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsRandGauss_Direct_16s(Ipp16s* pDst, int len, Ipp16s mean, Ipp16s stdev,
                                                          unsigned int* pSeed) {
  if (!pDst || !pSeed) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  TCombinedGen gen(*pSeed);
  long double u1 = 0, u2 = 0, f = 0;
  // Polar rejection: a pair is drawn again until it lies strictly inside the unit circle and is
  // not at its centre, which keeps the log finite and the division defined.
  auto draw = [&] {
    long double s;
    do {
      u1 = gen.Next() * 4.656612873077393e-10L;
      u2 = gen.Next() * 4.656612873077393e-10L;
      s = u1 * u1 + u2 * u2;
    } while (s >= 1.0L || s == 0.0L);
    // f = sqrt(-2 ln s / s) turns the accepted pair into two independent normal deviates, u1 * f
    // and u2 * f.
    f = Sqrt(static_cast<double>(-2.0L * Ln(static_cast<double>(s)) / s));
  };
  const long double sd = stdev;
  int i = 0;
  draw();
  // Each accepted pair fills two samples, u2 first, before the next draw.
  while (len - i >= 2) {
    pDst[i++] = TruncSat16(mean + sd * f * u2);
    pDst[i++] = TruncSat16(mean + sd * f * u1);
    draw();
  }
  // For odd len, the last sample takes u2 of a fresh pair, and its u1 is discarded.
  if (i < len) pDst[i] = TruncSat16(mean + sd * f * u2);
  *pSeed = gen.A;
  return ippStsNoErr;
}

IppStatus kv::own::ALRampDispatcher::ippsVectorRamp_16s(Ipp16s* pDst, int len, float offset, float slope) {
  if (!pDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) {
    // Each value is formed directly from i, not by accumulating slope, so no rounding error builds
    // up along the ramp.
    const long double v = static_cast<long double>(offset) + static_cast<long double>(i) * slope;
    if (std::isnan(v)) {
      pDst[i] = 0;
      continue;
    }
    // Rounds half away from zero before clamping to the 16-bit range. Example: 2.5 gives 3 and
    // -2.5 gives -3.
    const long double r = std::trunc(v > 0 ? v + 0.5L : v - 0.5L);
    pDst[i] = r >= 32767.0L ? Ipp16s(32767) : r <= -32768.0L ? Ipp16s(-32768) : static_cast<Ipp16s>(r);
  }
  return ippStsNoErr;
}

IppStatus kv::own::ALDispatcher::ippsThreshold_LTValGTVal_16s_I(Ipp16s* pSrcDst, int len, Ipp16s levelLT,
                                                                Ipp16s valueLT, Ipp16s levelGT, Ipp16s valueGT) {
  if (!pSrcDst) return ippStsNullPtrErr;
  if (len < 1) return ippStsSizeErr;
  // Equal levels are accepted. Since both tests are strict, a value equal to either level is left
  // as it is.
  if (levelGT < levelLT) return ippStsThresholdErr;
  for (int i = 0; i < len; ++i) {
    if (pSrcDst[i] < levelLT)
      pSrcDst[i] = valueLT;
    else if (pSrcDst[i] > levelGT)
      pSrcDst[i] = valueGT;
  }
  return ippStsNoErr;
}
