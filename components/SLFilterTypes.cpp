/*
 * Turns a window choice into the time-domain factors, the 1/N-scaled kernel and the gain for a
 * frame of N = 2^Order samples, using IPP transforms. CalculateWindowForMult fills the factors
 * with ones, applies the chosen window in place and forward-transforms the result into the kernel.
 * The cosine-sum type works the other way: it builds the kernel from a coefficient set and
 * inverse-transforms it into the factors. TLocalPlan ties each transform plan to one calculation,
 * and CalculateOldWindow maps the six-valued enumeration onto the extended one.
 */
#include "components/SLFilterTypes.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "data/SLExceptions.h"
#include "kernels/ipps.h"

namespace kv {

namespace {

// Minimum-sidelobe cosine-sum sets, K = 4..11 terms.
constexpr double kCosSum4[] = {0.3635819267707608, 0.4891774371450171, 0.1365995139786921, 0.01064112210553003};
constexpr double kCosSum5[] = {0.3232153788877343, 0.471492143957626, 0.1755341299601972, 0.02849699010614994,
                               0.001261357088292677};
constexpr double kCosSum6[] = {0.2935578950102797,  0.4519357723474506,   0.2014164714263962,
                               0.04792610922105837, 0.005026196426859393, 0.0001375555679558877};
constexpr double kCosSum7[] = {0.2712203605850388,  0.4334446123274422,  0.2180041228929303,
                               0.06578534329560609, 0.01076186730534183, 0.0007700127105808265,
                               1.368088305992921e-05};
constexpr double kCosSum8[] = {0.2533176817029088,   0.4163269305810218,    0.2288396213719708,
                               0.08157508425925879,  0.01773592450349622,   0.002096702749032688,
                               0.0001067741302205525, 1.280702090361482e-06};
constexpr double kCosSum9[] = {0.2384331152777942,   0.400554534864382,    0.2358242530472107,
                               0.09527918858383112,  0.02537395516617152,  0.004152432907505835,
                               0.000368560416329818, 1.38435559391703e-05, 1.161808358932861e-07};
constexpr double kCosSum10[] = {0.2257345387130214,    0.3860122949150963,   0.2401294214106057,
                                0.1070542338664613,    0.03325916184016952,  0.006873374952321475,
                                0.000875167323803516,  6.008598932721187e-05, 1.710716472110202e-06,
                                1.027272130265191e-08};
constexpr double kCosSum11[] = {0.2151527506679809,    0.3731348357785249,    0.242424335844666,
                                0.1166907592689211,    0.04077422105878731,   0.01000904500852923,
                                0.001639806917362033,  0.0001651660820997142, 8.88466316854148e-06,
                                1.938617116029048e-07, 8.48248559933047e-10};

// A power-of-2 plan made and freed inside one calculation.
class TLocalPlan {
public:
  // Both plan kinds are made with IPP_FFT_NODIV_BY_ANY, so neither direction scales; the 1/N of
  // the kernel is applied afterwards by CalculateWindowForMult.
  TLocalPlan(bool AComplex, int32_t AOrder) : FComplex(AComplex) {
    const IppStatus st = AComplex ? ippsFFTInitAlloc_C_64fc(&FPlan, AOrder, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate)
                                  : ippsFFTInitAlloc_R_64f(&FPlan, AOrder, IPP_FFT_NODIV_BY_ANY, ippAlgHintAccurate);
    // A success status that still returns no plan counts as a failure. Because the constructor
    // throws, the destructor never runs for this object.
    if (st != ippStsNoErr || !FPlan) {
      FPlan = nullptr;
      throw EOutOfMemory();
    }
  }
  ~TLocalPlan() {
    if (!FPlan) return;
    if (FComplex) ippsFFTFree_C_64fc(FPlan);
    else ippsFFTFree_R_64f(FPlan);
  }
  // Copying is deleted so that each plan is freed exactly once.
  TLocalPlan(const TLocalPlan&) = delete;
  TLocalPlan& operator=(const TLocalPlan&) = delete;
  FFTSpec* Get() const noexcept { return FPlan; }

private:
  // Selects the free routine that matches the init routine used, real or complex.
  bool FComplex;
  FFTSpec* FPlan = nullptr;
};

// A transform that could not get its work memory leaves nothing usable.
void CheckTransform(IppStatus AStatus) {
  // Any status other than ippStsNoErr, not only a memory failure, becomes EOutOfMemory.
  if (AStatus != ippStsNoErr) throw EOutOfMemory();
}

// Flat-top factor at n of a window symmetric over ALast = N - 1.
double FlatTop(int64_t An, int64_t ALast) {
  // step = 2 pi n/(N - 1); for N = 1 the divisor is taken as 1, so step is 0. For example, n = 0
  // gives w = 1 - 1.93 + 1.29 - 0.388 + 0.032 = 0.004, and the midpoint (step = pi) gives 1 + 1.93
  // + 1.29 + 0.388 + 0.032 = 4.64, so the peak is not scaled to 1.
  const long double step = 2.0L * std::numbers::pi_v<long double> * static_cast<long double>(An) /
                           static_cast<long double>(ALast > 0 ? ALast : 1);
  const long double w = 1.0L - 1.93L * std::cos(step) + 1.29L * std::cos(2.0L * step) -
                        0.388L * std::cos(3.0L * step) + 0.032L * std::cos(4.0L * step);
  return static_cast<double>(w);
}

// The cosine-sum kernel, built directly; then the factors as its unscaled
// inverse transform.  A coefficient whose bin lies beyond the frame (orders
// too small for the term count) folds onto the bin it aliases to, so the
// factors are always 1 + sum (-1)^k (a_k/a0) cos(2 pi k n/N).
void CosSumWindow(bool AComplex, int32_t ANumTerms, void* AFactors, int32_t AOrder, int64_t AN,
                  Ipp64fc* AKernel) {
  // A term count outside 4..11 gives null coefficients, so the kernel stays zero and the inverse
  // transform below yields zero factors.
  ippsZero_64fc(AKernel, int(AN));
  int32_t count = 0;
  const double* a = SLWindowCalculator::CosSumCoefficients(ANumTerms, count);
  if (a) {
    AKernel[0].re += a[0];
    for (int32_t k = 1; k < count; ++k) {
      // Each cosine splits into two bins, +k and -k, at half weight, and the sign alternates with
      // k.
      const double v = (k % 2 ? -a[k] : a[k]) / 2;
      // Folding: with N = 4 and k = 5, lo = 1 and the halves go to bins 1 and 3. With k = 2, both
      // halves land on bin 2, and with k = 4 both land on bin 0. The kernel stays real and
      // symmetric in every case.
      const int64_t lo = k % AN;
      AKernel[lo].re += v;
      AKernel[(AN - lo) % AN].re += v;
    }
    // Dividing by a0 makes kernel bin 0 exactly 1, so the factors average 1.
    const double recip = 1.0 / a[0];
    for (int64_t i = 0; i < AN; ++i) AKernel[i].re *= recip;
  }
  // For complex output the real factors are computed in a scratch vector and then copied into both
  // parts.
  std::vector<double> temp;
  double* w = static_cast<double*>(AFactors);
  if (AComplex) {
    temp.resize(size_t(AN));
    w = temp.data();
  }
  if (AN == 1) {
    w[0] = AKernel[0].re;  // the one-point transform is the identity
  } else {
    TLocalPlan plan(false, AOrder);
    // The kernel is read as packed CCS, that is, bins 0..N/2 as complex pairs. Since the kernel is
    // real and symmetric, those bins fix the whole transform, and the unscaled inverse gives
    // factor[n] = sum over k of K[k] e^(2 pi i k n/N).
    CheckTransform(ippsFFTInv_CCSToR_64f(reinterpret_cast<const Ipp64f*>(AKernel), w, plan.Get(), nullptr));
  }
  if (AComplex) {
    auto* c = static_cast<Ipp64fc*>(AFactors);
    for (int64_t i = 0; i < AN; ++i) c[i] = Ipp64fc{w[i], w[i]};
  }
}

}  // namespace

const double* SLWindowCalculator::CosSumCoefficients(int32_t ANumTerms, int32_t& ACount) {
  // Indexed by K - 4, so only K = 4..11 can reach it.
  static const double* const sets[] = {kCosSum4, kCosSum5, kCosSum6, kCosSum7,
                                       kCosSum8, kCosSum9, kCosSum10, kCosSum11};
  if (ANumTerms < 4 || ANumTerms > 11) {
    ACount = 0;
    return nullptr;
  }
  ACount = ANumTerms;
  return sets[ANumTerms - 4];
}

void SLWindowCalculator::CalculateWindowForMult(bool IsComplex, TSLExtendedWindowType AWinType, int32_t ANumTerms,
                                                double Alpha, void* TimeDomainWindowFactors, int32_t Order,
                                                double& WindowGain, POWRealComplex FreqDomainWindow) {
  // An out-of-range Order returns before anything is written, WindowGain included.
  if (Order < 0 || Order > 30 || !TimeDomainWindowFactors || !FreqDomainWindow) return;
  const int64_t n = static_cast<int64_t>(std::trunc(std::pow(2.0, Order)));
  const int len = static_cast<int>(n);
  double* rf = static_cast<double*>(TimeDomainWindowFactors);
  auto* cf = static_cast<Ipp64fc*>(TimeDomainWindowFactors);
  auto* kernel = reinterpret_cast<Ipp64fc*>(FreqDomainWindow);

  // The IPP window routines multiply in place, so starting from ones leaves the bare window.
  // xwtNone keeps the ones, whose kernel comes out as bin 0 = N/N = 1 with gain 1.
  if (IsComplex) ippsSet_64fc(Ipp64fc{1.0, 1.0}, cf, len);
  else ippsSet_64f(1.0, rf, len);

  // Window statuses (a Kaiser window too large, a length below 3) leave the
  // factors at 1.
  switch (AWinType) {
    case xwtNone:
      break;
    // This gives the same result as transforming the ones (factors 1, a delta kernel, gain 1),
    // without running a transform.
    case xwtRect:
      ippsZero_64fc(kernel, len);
      kernel[0] = Ipp64fc{1.0, 0.0};
      WindowGain = 1.0;
      return;
    case xwtBartlett:
      IsComplex ? ippsWinBartlett_64fc_I(cf, len) : ippsWinBartlett_64f_I(rf, len);
      break;
    case xwtHamming:
      IsComplex ? ippsWinHamming_64fc_I(cf, len) : ippsWinHamming_64f_I(rf, len);
      break;
    case xwtHanning:
      IsComplex ? ippsWinHann_64fc_I(cf, len) : ippsWinHann_64f_I(rf, len);
      break;
    case xwtBlackman:
      // The alpha is passed to IPP negated.
      IsComplex ? ippsWinBlackman_64fc_I(cf, len, -Alpha) : ippsWinBlackman_64f_I(rf, len, -Alpha);
      break;
    case xwtKaiser:
      // Alpha is narrowed to float for the IPP Kaiser routine.
      IsComplex ? ippsWinKaiser_64fc_I(cf, len, static_cast<float>(Alpha))
                : ippsWinKaiser_64f_I(rf, len, static_cast<float>(Alpha));
      break;
    case xwtFlatTop:
      for (int64_t i = 0; i < n; ++i) {
        const double w = FlatTop(i, n - 1);
        if (IsComplex) cf[i] = Ipp64fc{w, w};
        else rf[i] = w;
      }
      break;
    case xwtCosSum:
      // This path skips the 1/N step: the kernel was built directly with bin 0 = 1, and the
      // factors are its unscaled inverse.
      CosSumWindow(IsComplex, ANumTerms, TimeDomainWindowFactors, Order, n, kernel);
      ippsNorm_L2_64fc64f(kernel, len, &WindowGain);
      return;
  }

  if (n == 1) {
    // The one-point transform is the identity (the real form's packed output
    // would not fit one bin).
    kernel[0] = IsComplex ? cf[0] : Ipp64fc{rf[0], 0.0};
  } else if (IsComplex) {
    TLocalPlan plan(true, Order);
    CheckTransform(ippsFFTFwd_CToC_64fc(cf, kernel, plan.Get(), nullptr));
  } else {
    TLocalPlan plan(false, Order);
    CheckTransform(ippsFFTFwd_RToCCS_64f(rf, reinterpret_cast<Ipp64f*>(kernel), plan.Get(), nullptr));
    // Expands the packed CCS output into all N bins, with the conjugates in the upper half, so
    // real and complex windows share the layout bin k at index k.
    ippsConjCcs_64fc_I(kernel, len);
  }
  // With the 1/N scaling, bin 0 is the mean of the factors; all ones gives bin 0 = 1.
  ippsMulC_64fc(kernel, Ipp64fc{1.0 / static_cast<double>(n), 0.0}, kernel, len);
  // By Parseval this norm equals the RMS of the factors.
  ippsNorm_L2_64fc64f(kernel, len, &WindowGain);
}

void SLWindowCalculator::CalculateOldWindow(bool IsComplex, TSLWindowType AWinType, double Alpha,
                                            void* TimeDomainWindowFactors, int32_t Order, double& WindowGain,
                                            POWRealComplex FreqDomainWindow) {
  const int ordinal = static_cast<int>(AWinType);
  // Only ordinals 0..wtKaiser are mapped; any other value leaves every output untouched.
  if (ordinal < 0 || ordinal > static_cast<int>(wtKaiser)) return;
  // The six-valued enumeration has no "none": each type selects its namesake.
  const auto extended = static_cast<TSLExtendedWindowType>(ordinal + 1);
  // A term count of 0 is never used, because no old type maps to xwtCosSum.
  CalculateWindowForMult(IsComplex, extended, 0, Alpha, TimeDomainWindowFactors, Order, WindowGain,
                         FreqDomainWindow);
}

int32_t BitCount(int32_t AValue) {
  if (AValue <= 0) return 0;
  int32_t count = 0;
  // A power of two 2^k with k >= 1 gives k: 8 halves to 4, 2 and 1, which counts 3.
  do {
    AValue /= 2;
    ++count;
  } while (AValue > 1);
  return count;
}

}  // namespace kv
