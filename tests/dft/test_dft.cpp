// Any-length DFT: plans (paths, radices, work sizes), the four transform
// entries against long double references, statuses and CCS layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "dft/DFTSpec.h"
#include "kernels/fft/FftInternal.h"
#include "kernels/ipps.h"
#include "kernels/test_fft_reference.h"

namespace own = kv::own::SLDispatcher;
using kvtest::cld;

namespace {

const IppHintAlgorithm kHint = ippAlgHintAccurate;

struct Plan {
  DFTSpec* p = nullptr;
  bool real;
  Plan(bool isReal, int n, int flag) : real(isReal) {
    const IppStatus st = real ? own::ippsDFTInitAlloc_R_64f(&p, n, flag, kHint)
                              : own::ippsDFTInitAlloc_C_64fc(&p, n, flag, kHint);
    EXPECT_EQ(st, ippStsNoErr) << n;
  }
  ~Plan() {
    if (p) {
      EXPECT_EQ(real ? own::ippsDFTFree_R_64f(p) : own::ippsDFTFree_C_64fc(p), ippStsNoErr);
    }
  }
};

double fwdScale(int flag, size_t n) {
  return flag == 1 ? 1.0 / n : flag == 4 ? 1.0 / std::sqrt(double(n)) : 1.0;
}
double invScale(int flag, size_t n) {
  return flag == 2 ? 1.0 / n : flag == 4 ? 1.0 / std::sqrt(double(n)) : 1.0;
}

// Bins 0..N/2 of the DFT of real x, long double.
std::vector<cld> naiveRealHalf(const std::vector<double>& x) {
  const size_t n = x.size();
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<long double> c(n), s(n);
  for (size_t k = 0; k < n; ++k) {
    c[k] = std::cos(2 * pi * k / n);
    s[k] = std::sin(2 * pi * k / n);
  }
  std::vector<cld> y(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) {
    long double re = 0, im = 0;
    size_t idx = 0;
    for (size_t j = 0; j < n; ++j) {
      re += x[j] * c[idx];
      im -= x[j] * s[idx];
      idx += k;
      if (idx >= n) idx -= n;
    }
    y[k] = cld(re, im);
  }
  return y;
}

// A few bins of the DFT of x (complex), long double, for long lengths.
struct BinReference {
  std::vector<long double> c, s;
  explicit BinReference(size_t n) : c(n), s(n) {
    const long double pi = 3.141592653589793238462643383279502884L;
    for (size_t k = 0; k < n; ++k) {
      c[k] = std::cos(2 * pi * k / n);
      s[k] = std::sin(2 * pi * k / n);
    }
  }
  cld bin(const std::vector<cld>& x, size_t k, int sign) const {
    const size_t n = x.size();
    long double re = 0, im = 0;
    size_t idx = 0;
    for (size_t j = 0; j < n; ++j) {
      const long double a = x[j].real(), b = x[j].imag(), wc = c[idx], ws = sign * s[idx];
      re += a * wc - b * ws;
      im += a * ws + b * wc;
      idx += k;
      if (idx >= n) idx -= n;
    }
    return cld(re, im);
  }
};

std::vector<Ipp64fc> toIpp(const std::vector<cld>& x) {
  std::vector<Ipp64fc> v(x.size());
  for (size_t i = 0; i < x.size(); ++i) v[i] = {double(x[i].real()), double(x[i].imag())};
  return v;
}

// Complex forward against the reference, inverse round trip back to N x.
void checkComplex(int n, int flag, bool inPlace, bool fullReference) {
  Plan plan(false, n, flag);
  const auto x = kvtest::randomComplex(n, 1000 + n);
  auto a = toIpp(x);
  std::vector<Ipp64fc> b(n);
  Ipp64fc* out = inPlace ? a.data() : b.data();
  ASSERT_EQ(own::ippsDFTFwd_CToC_64fc(a.data(), out, plan.p, nullptr), ippStsNoErr);
  const double fs = fwdScale(flag, n);
  if (fullReference) {
    auto ref = kvtest::naiveDft(x, -1);
    for (auto& v : ref) v *= fs;
    EXPECT_LT(kvtest::relError(ref, [&](size_t k) { return std::complex<double>(out[k].re, out[k].im); }),
              kvtest::tolerance(n))
        << "N " << n << " flag " << flag;
  } else {
    long double norm = 0;
    for (auto& v : x) norm += std::norm(v);
    const long double scale = std::sqrt(norm * n);  // norm of the spectrum
    const BinReference ref(n);
    for (size_t k : {size_t(0), size_t(1), size_t(7) % n, size_t(n / 3), size_t(n / 2), size_t(n - 1)}) {
      const cld want = ref.bin(x, k, -1) * static_cast<long double>(fs);
      const double err = double(std::abs(cld(out[k].re, out[k].im) - want) / (scale * fs));
      EXPECT_LT(err, kvtest::tolerance(n)) << "N " << n << " bin " << k;
    }
  }
  if (!inPlace) {
    EXPECT_EQ(0, std::memcmp(a.data(), toIpp(x).data(), n * sizeof(Ipp64fc)));
  }
  std::vector<Ipp64fc> back(n);
  ASSERT_EQ(own::ippsDFTInv_CToC_64fc(out, back.data(), plan.p, nullptr), ippStsNoErr);
  std::vector<cld> want(x);
  for (auto& v : want) v *= static_cast<long double>(fs * invScale(flag, n) * n);
  EXPECT_LT(kvtest::relError(want, [&](size_t k) { return std::complex<double>(back[k].re, back[k].im); }),
            kvtest::tolerance(n))
      << "round trip N " << n << " flag " << flag;
}

void checkReal(int n, int flag, bool inPlace, bool fullReference) {
  Plan plan(true, n, flag);
  const auto x = kvtest::randomReal(n, 2000 + n);
  const int ccs = n % 2 ? n + 1 : n + 2;
  std::vector<double> a(ccs + 1, 3.0), b(ccs + 1, 3.0);
  std::copy(x.begin(), x.end(), a.begin());
  double* out = inPlace ? a.data() : b.data();
  ASSERT_EQ(own::ippsDFTFwd_RToCCS_64f(a.data(), out, plan.p, nullptr), ippStsNoErr);
  EXPECT_EQ(out[ccs], 3.0) << "wrote past the CCS spectrum, N " << n;
  EXPECT_EQ(out[1], 0.0);
  if (n % 2 == 0) {
    EXPECT_EQ(out[n + 1], 0.0);
  }
  const double fs = fwdScale(flag, n);
  if (fullReference) {
    auto ref = naiveRealHalf(x);
    for (auto& v : ref) v *= fs;
    EXPECT_LT(kvtest::relError(ref, [&](size_t k) { return std::complex<double>(out[2 * k], out[2 * k + 1]); }),
              kvtest::tolerance(n))
        << "real N " << n << " flag " << flag;
  } else {
    std::vector<cld> xc(x.begin(), x.end());
    long double norm = 0;
    for (double v : x) norm += v * v;
    const long double scale = std::sqrt(norm * n);
    const BinReference ref(n);
    for (size_t k : {size_t(0), size_t(1), size_t(n / 3), size_t(n / 2)}) {
      const cld want = ref.bin(xc, k, -1) * static_cast<long double>(fs);
      const double err = double(std::abs(cld(out[2 * k], out[2 * k + 1]) - want) / (scale * fs));
      EXPECT_LT(err, kvtest::tolerance(n)) << "real N " << n << " bin " << k;
    }
  }
  std::vector<double> spec(out, out + ccs);
  spec[1] = 77.0;  // never read
  if (n % 2 == 0) spec[n + 1] = -55.0;
  std::vector<double> back(n);
  double* res = inPlace ? spec.data() : back.data();
  ASSERT_EQ(own::ippsDFTInv_CCSToR_64f(spec.data(), res, plan.p, nullptr), ippStsNoErr);
  const double total = fs * invScale(flag, n) * n;
  std::vector<cld> want(n);
  for (int i = 0; i < n; ++i) want[i] = x[i] * total;
  EXPECT_LT(kvtest::relError(want, [&](size_t k) { return std::complex<double>(res[k], 0); }),
            kvtest::tolerance(n))
      << "real round trip N " << n << " flag " << flag;
}

TEST(DftComplex, EveryLengthUpTo1024) {
  for (int n = 1; n <= 1024; ++n) checkComplex(n, n % 4 == 0 ? 8 : 1 << (n % 4 - 1), n % 3 == 0, true);
}

TEST(DftReal, EveryLengthUpTo1024) {
  for (int n = 1; n <= 1024; ++n) checkReal(n, n % 4 == 0 ? 8 : 1 << (n % 4 - 1), n % 3 == 1, true);
}

TEST(DftComplex, EveryFlagAndPlacementOnEachPath) {
  for (int n : {3, 4, 5, 6, 7, 64, 149, 150, 151, 302, 343, 600})
    for (int flag : {1, 2, 4, 8})
      for (bool inPlace : {false, true}) checkComplex(n, flag, inPlace, true);
}

TEST(DftReal, EveryFlagAndPlacementOnEachPath) {
  for (int n : {1, 2, 3, 4, 9, 27, 64, 179, 181, 298, 300, 302, 343, 1001})
    for (int flag : {1, 2, 4, 8})
      for (bool inPlace : {false, true}) checkReal(n, flag, inPlace, true);
}

// Long lengths: primes, prime powers, products of large primes (chirp-z),
// mixed radix, powers of 2; spot-checked bins and round trips.
TEST(DftLong, SpotBinsAndRoundTrips) {
  for (int n : {1009, 2003, 2187, 3125, 4096, 10007, 44100, 23707, 65536, 1 << 20}) {
    checkComplex(n, 8, n % 2 == 0, false);
    checkReal(n, 2, n % 2 == 1, false);
  }
  checkReal(2 * 10007, 8, false, false);  // even real over a chirp-z half
}

TEST(DftScalar, PlainKernelsMatchReference) {
  kv::fft::detail::ScalarOnly plain;
  for (int n = 1; n <= 200; ++n) {
    checkComplex(n, 8, n % 2 == 0, true);
    checkReal(n, 1, n % 2 == 1, true);
  }
  for (int n : {600, 1000, 1001, 2310, 44100, 1009}) {  // 1009: chirp-z over one radix-16 level
    checkComplex(n, 2, n % 2 == 1, false);
    checkReal(n, 4, false, false);
  }
}

struct PlanFact {
  bool real;
  int n;
  int pow2, mixed, direct, chirpM;
  std::vector<int> radices;  // mixed: r_0 .. r_(C+1)
  std::vector<int> blocks;   // mixed: B_0 .. B_C (empty: not checked)
  int work;
};

TEST(DftPlan, PathsRadicesAndWorkSizes) {
  const PlanFact facts[] = {
      {false, 1, 0, 0, 0, 0, {}, {}, 0},
      {false, 4, 0, 0, 0, 0, {}, {}, 0},
      {false, 5, 0, 0, 1, 0, {}, {}, 96},
      {false, 7, 0, 0, 1, 0, {}, {}, 128},
      {false, 6, 0, 1, 0, 0, {2, 3}, {1}, 16 * 6 + 16},
      {false, 12, 0, 1, 0, 0, {4, 3}, {1}, 16 * 12 + 16},
      {false, 24, 0, 1, 0, 0, {2, 4, 3}, {1, 2}, 16 * 24 + 16},
      {false, 45, 0, 1, 0, 0, {3, 3, 5}, {}, 16 * 45 + 16},
      {false, 600, 0, 1, 0, 0, {2, 4, 3, 5, 5}, {1, 1, 4, 12}, 16 * 600 + 16},
      {false, 1001, 0, 1, 0, 0, {7, 11, 13}, {}, 16240},
      {false, 152, 0, 1, 0, 0, {2, 4, 19}, {}, 2752},
      {false, 150, 0, 1, 0, 0, {2, 3, 5, 5}, {}, 2416},
      {false, 149, 0, 0, 1, 0, {}, {}, 16 * 149 + 16},
      {false, 151, 0, 0, 0, 512, {}, {}, 8208},
      {false, 302, 0, 0, 0, 1024, {}, {}, 1024 * 16 + 16},
      {false, 1024, 1, 0, 0, 0, {}, {}, 0},
      {false, 4096, 1, 0, 0, 0, {}, {}, 1040},
      {true, 181, 0, 0, 0, 512, {}, {}, 8208},
      {true, 179, 0, 0, 1, 0, {}, {}, 8 * 179 + 16},
      {true, 302, 0, 0, 0, 512, {}, {}, 8208},
      {true, 298, 0, 0, 1, 0, {}, {}, 16 * 149 + 16},
      {true, 300, 0, 1, 0, 0, {2, 3, 5, 5}, {}, 16 * 150 + 16},
      {true, 343, 0, 1, 0, 0, {7, 7, 7}, {}, 16 * (343 + 7) + 16},
      {true, 8192, 1, 0, 0, 0, {}, {}, 1040},
  };
  for (const auto& f : facts) {
    Plan plan(f.real, f.n, 8);
    const DFTSpec* p = plan.p;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, f.real ? 18 : 16);
    EXPECT_EQ(p->pow2, f.pow2) << f.n;
    EXPECT_EQ(p->mixed, f.mixed) << f.n;
    EXPECT_EQ(p->direct != nullptr, f.direct == 1) << f.n;
    EXPECT_EQ(p->chirpM, f.chirpM) << f.n;
    EXPECT_EQ(p->workSize, f.work) << f.n;
    if (f.mixed) {
      ASSERT_EQ(p->stageCount, int(f.radices.size()) - 2) << f.n;
      for (size_t i = 0; i < f.radices.size(); ++i) EXPECT_EQ(p->stages[i].radix, f.radices[i]) << f.n;
      for (size_t i = 0; i < f.blocks.size(); ++i) EXPECT_EQ(p->stages[i].blocks, f.blocks[i]) << f.n;
    }
  }
}

TEST(DftPlan, FactorisationFailures) {
  DFTSpec probe{};
  for (int n : {5, 7, 151, 302, 453, 22801, 1009}) EXPECT_EQ(kv::dft::dftFactorize(&probe, n), 0) << n;
  for (int n : {6, 24, 343, 1001, 2310}) EXPECT_EQ(kv::dft::dftFactorize(&probe, n), 1) << n;
}

TEST(DftStatus, CheckOrderAndKinds) {
  Plan c(false, 12, 8), r(true, 12, 8);
  std::vector<Ipp64fc> v(12);
  std::vector<double> d(14);
  DFTSpec* untouched = reinterpret_cast<DFTSpec*>(0x10);
  EXPECT_EQ(own::ippsDFTInitAlloc_C_64fc(nullptr, 5, 8, kHint), ippStsNullPtrErr);
  EXPECT_EQ(own::ippsDFTInitAlloc_C_64fc(&untouched, 0, 8, kHint), ippStsSizeErr);
  EXPECT_EQ(own::ippsDFTInitAlloc_R_64f(&untouched, 5, 0, kHint), ippStsFftFlagErr);
  EXPECT_EQ(own::ippsDFTInitAlloc_R_64f(&untouched, 5, 3, kHint), ippStsFftFlagErr);
  EXPECT_EQ(untouched, reinterpret_cast<DFTSpec*>(0x10));
  EXPECT_EQ(own::ippsDFTFwd_CToC_64fc(v.data(), v.data(), nullptr, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(own::ippsDFTFwd_CToC_64fc(nullptr, nullptr, r.p, nullptr), ippStsContextMatchErr);
  EXPECT_EQ(own::ippsDFTInv_CToC_64fc(nullptr, v.data(), c.p, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(own::ippsDFTInv_CToC_64fc(v.data(), nullptr, c.p, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(own::ippsDFTFwd_RToCCS_64f(nullptr, nullptr, c.p, nullptr), ippStsContextMatchErr);
  EXPECT_EQ(own::ippsDFTInv_CCSToR_64f(d.data(), nullptr, r.p, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(own::ippsDFTFree_C_64fc(nullptr), ippStsNullPtrErr);
  EXPECT_EQ(own::ippsDFTFree_R_64f(c.p), ippStsContextMatchErr);
  EXPECT_EQ(own::ippsDFTFree_C_64fc(r.p), ippStsContextMatchErr);
  EXPECT_EQ(own::ippsDFTFwd_CToC_64fc(v.data(), v.data(), c.p, nullptr), ippStsNoErr);  // still usable
}

// Tables that would pass the 32-bit byte range are refused, not wrapped.
TEST(DftPlan, HugeLengthsAreOutOfMemory) {
  DFTSpec* p = reinterpret_cast<DFTSpec*>(0x20);
  EXPECT_EQ(own::ippsDFTInitAlloc_C_64fc(&p, INT32_MAX, 8, kHint), ippStsMemAllocErr);
  EXPECT_EQ(own::ippsDFTInitAlloc_R_64f(&p, INT32_MAX - 1, 8, kHint), ippStsMemAllocErr);
  EXPECT_EQ(own::ippsDFTInitAlloc_C_64fc(&p, 3 * (1 << 28), 8, kHint), ippStsMemAllocErr);
  EXPECT_EQ(p, reinterpret_cast<DFTSpec*>(0x20));
}

TEST(DftReal, SmallCcsLayouts) {
  struct Case {
    int n;
    std::vector<double> x, ccs;
  } cases[] = {
      {1, {2.5}, {2.5, 0}},
      {3, {1, 2, 3}, {6, 0, -1.5, 0.8660254037844386}},
      {4, {1, 2, 3, 4}, {10, 0, -2, 2, -2, 0}},
  };
  for (const auto& c : cases) {
    Plan plan(true, c.n, 8);
    std::vector<double> out(c.ccs.size());
    ASSERT_EQ(own::ippsDFTFwd_RToCCS_64f(c.x.data(), out.data(), plan.p, nullptr), ippStsNoErr);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.ccs[i], 1e-14) << c.n << " " << i;
  }
}

// The chirp-z inverse is the forward run with its outputs 1..n-1 reversed.
TEST(DftComplex, ChirpInverseIsForwardReversed) {
  Plan plan(false, 151, 8);
  const auto x = toIpp(kvtest::randomComplex(151, 5));
  std::vector<Ipp64fc> f(151), i(151);
  ASSERT_EQ(own::ippsDFTFwd_CToC_64fc(x.data(), f.data(), plan.p, nullptr), ippStsNoErr);
  ASSERT_EQ(own::ippsDFTInv_CToC_64fc(x.data(), i.data(), plan.p, nullptr), ippStsNoErr);
  EXPECT_EQ(i[0].re, f[0].re);
  for (int k = 1; k < 151; ++k) {
    EXPECT_EQ(i[k].re, f[151 - k].re);
    EXPECT_EQ(i[k].im, f[151 - k].im);
  }
}

TEST(DftWork, UnalignedCallerBufferOfExactSize) {
  for (int n : {7, 150, 151, 600, 302}) {
    Plan plan(false, n, 8);
    // Exactly the work size from an address one past a 16-byte boundary:
    // the entry rounds it up and stays inside (new[] is 16-byte aligned).
    std::unique_ptr<Ipp8u[]> buf(new Ipp8u[plan.p->workSize + 1]);
    Ipp8u* work = buf.get() + 1;
    const auto x = kvtest::randomComplex(n, 7);
    auto a = toIpp(x);
    std::vector<Ipp64fc> b(n), c(n);
    ASSERT_EQ(own::ippsDFTFwd_CToC_64fc(a.data(), b.data(), plan.p, work), ippStsNoErr);
    ASSERT_EQ(own::ippsDFTFwd_CToC_64fc(a.data(), c.data(), plan.p, nullptr), ippStsNoErr);
    EXPECT_EQ(0, std::memcmp(b.data(), c.data(), n * sizeof(Ipp64fc))) << n;
  }
}

}  // namespace
