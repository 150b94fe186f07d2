// Power-of-2 FFT: plans, complex and real transforms behind the IPP names,
// checked against long double references.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/Aligned.h"
#include "kernels/fft/FftInternal.h"
#include "kernels/ipps.h"
#include "test_fft_reference.h"

namespace slBasic = kv::own::SLBasicDispatcher;
using kvtest::cld;

namespace {

// Every plan in these tests is made with this hint.
const IppHintAlgorithm kHint = ippAlgHintAccurate;

// Owns a complex plan and frees it at scope end. If creation fails, the failure is reported and p
// stays null, so nothing is freed.
struct PlanC {
  FFTSpec* p = nullptr;
  PlanC(int order, int flag) { EXPECT_EQ(slBasic::ippsFFTInitAlloc_C_64fc(&p, order, flag, kHint), ippStsNoErr); }
  ~PlanC() { if (p) slBasic::ippsFFTFree_C_64fc(p); }
};
// Owns a real plan, on the same terms as PlanC.
struct PlanR {
  FFTSpec* p = nullptr;
  PlanR(int order, int flag) { EXPECT_EQ(slBasic::ippsFFTInitAlloc_R_64f(&p, order, flag, kHint), ippStsNoErr); }
  ~PlanR() { if (p) slBasic::ippsFFTFree_R_64f(p); }
};

// Expected scale of forward / inverse by flag.
double fwdScale(int flag, size_t n) {
  // Flag 1 scales the forward transform by 1/N and flag 4 scales both ways by 1/√N (N = 16 gives
  // 0.25); other flags leave the forward transform unscaled.
  if (flag == 1) return 1.0 / n;
  if (flag == 4) return 1.0 / std::sqrt(static_cast<double>(n));
  return 1.0;
}
double invScale(int flag, size_t n) {
  // Flag 2 scales only the inverse by 1/N; flag 4 is as for the forward transform.
  if (flag == 2) return 1.0 / n;
  if (flag == 4) return 1.0 / std::sqrt(static_cast<double>(n));
  return 1.0;
}

// Rounds the long double test signal to the doubles the kernels take.
std::vector<Ipp64fc> toIpp(const std::vector<cld>& x) {
  std::vector<Ipp64fc> v(x.size());
  for (size_t i = 0; i < x.size(); ++i) v[i] = {double(x[i].real()), double(x[i].imag())};
  return v;
}

// Orders checked with every flag and both placements; the long ones once.
void checkComplex(int order, int flag, bool inPlace) {
  const size_t n = size_t(1) << order;
  PlanC plan(order, flag);
  int bufSize = -1;
  // The work buffer is sized by the plan's own query.
  ASSERT_EQ(kv::fft::fftGetBufSizeComplex(plan.p, &bufSize), ippStsNoErr);
  std::vector<Ipp8u> buf(bufSize + 8);
  // When no work bytes are needed, null is passed, so the transforms must accept a null work
  // buffer.
  Ipp8u* work = bufSize ? buf.data() + 8 : nullptr;  // not 16-aligned on purpose
  // The seed depends on the order, so each size gets different data.
  const auto x = kvtest::randomComplex(n, 17 + order);
  for (int sign : {-1, 1}) {
    auto ref = kvtest::referenceDft(x, sign);
    // Sign -1 is the forward direction; the reference is scaled by the factor that direction
    // should apply.
    const double s = sign < 0 ? fwdScale(flag, n) : invScale(flag, n);
    for (auto& v : ref) v *= s;
    auto src = toIpp(x);
    std::vector<Ipp64fc> dst(n);
    // In place, the output overwrites the input vector.
    Ipp64fc* out = inPlace ? src.data() : dst.data();
    const IppStatus st = sign < 0 ? slBasic::ippsFFTFwd_CToC_64fc(src.data(), out, plan.p, work)
                                  : slBasic::ippsFFTInv_CToC_64fc(src.data(), out, plan.p, work);
    ASSERT_EQ(st, ippStsNoErr);
    const double err = kvtest::relError(ref, [&](size_t k) { return std::complex<double>(out[k].re, out[k].im); });
    EXPECT_LT(err, kvtest::tolerance(n)) << "order " << order << " flag " << flag << " sign " << sign
                                         << " inPlace " << inPlace;
    if (!inPlace) {
      // Out of place, the source must come back bit for bit unchanged.
      const auto orig = toIpp(x);
      EXPECT_EQ(0, std::memcmp(orig.data(), src.data(), n * sizeof(Ipp64fc)));
    }
  }
}

void checkReal(int order, int flag, bool inPlace) {
  const size_t n = size_t(1) << order;
  PlanR plan(order, flag);
  const auto x = kvtest::randomReal(n, 99 + order);
  std::vector<cld> xc(x.begin(), x.end());
  auto ref = kvtest::referenceDft(xc, -1);
  // forward to CCS
  std::vector<double> a(n + 2, 7.0), b(n + 2, 7.0);
  std::copy(x.begin(), x.end(), a.begin());
  double* out = inPlace ? a.data() : b.data();
  ASSERT_EQ(slBasic::ippsFFTFwd_RToCCS_64f(a.data(), out, plan.p, nullptr), ippStsNoErr);
  // Only bins 0..N/2 are stored; the rest are conjugates of these.
  std::vector<cld> half(ref.begin(), ref.begin() + n / 2 + 1);
  const double fs = fwdScale(flag, n);
  for (auto& v : half) v *= fs;
  const double err = kvtest::relError(half, [&](size_t k) { return std::complex<double>(out[2 * k], out[2 * k + 1]); });
  EXPECT_LT(err, kvtest::tolerance(n)) << "order " << order << " flag " << flag;
  // The imaginary parts of X[0] and X[N/2] must be exactly zero.
  EXPECT_EQ(out[1], 0.0);
  // For N = 1, X[N/2] is X[0], so slot n+1 is not part of the output and keeps its fill.
  if (n > 1) {
    EXPECT_EQ(out[n + 1], 0.0);
  }
  if (!inPlace) {
    EXPECT_TRUE(std::equal(x.begin(), x.end(), a.begin()));
  }
  // inverse back: the round trip gives x times the product of the two scales
  std::vector<double> c(n + 2, 5.0);
  // The spectrum is copied so an in-place inverse works on its own buffer.
  std::vector<double> spec(out, out + n + 2);
  double* in = spec.data();
  double* back = inPlace ? spec.data() : c.data();
  ASSERT_EQ(slBasic::ippsFFTInv_CCSToR_64f(in, back, plan.p, nullptr), ippStsNoErr);
  // An unscaled forward then inverse multiplies by N: flag 1 with N = 8 gives 1/8 · 1 · 8 = 1,
  // flag 8 gives 8.
  const double total = fs * invScale(flag, n) * static_cast<double>(n);
  std::vector<cld> want(n);
  for (size_t i = 0; i < n; ++i) want[i] = x[i] * total;
  const double err2 = kvtest::relError(want, [&](size_t k) { return std::complex<double>(back[k], 0); });
  EXPECT_LT(err2, kvtest::tolerance(n)) << "inverse order " << order << " flag " << flag;
}

TEST(FftComplex, MatchesReferenceEveryFlagAndPlacement) {
  // Orders 0 to 12 with each flag, in place and out of place.
  for (int order = 0; order <= 12; ++order)
    for (int flag : {1, 2, 4, 8})
      for (bool inPlace : {false, true}) checkComplex(order, flag, inPlace);
}

TEST(FftComplex, LongOrdersMatchRecursiveReference) {
  // Odd orders use flag 8 and even ones flag 1; orders divisible by 3 run in place.
  for (int order = 13; order <= 20; ++order) checkComplex(order, order % 2 ? 8 : 1, order % 3 == 0);
}

TEST(FftReal, MatchesReferenceEveryFlagAndPlacement) {
  for (int order = 0; order <= 13; ++order)
    for (int flag : {1, 2, 4, 8})
      for (bool inPlace : {false, true}) checkReal(order, flag, inPlace);
}

TEST(FftReal, LongOrdersRoundTrip) {
  // Odd orders use flag 8 and even ones flag 2; even orders run in place.
  for (int order = 14; order <= 20; ++order) checkReal(order, order % 2 ? 8 : 2, order % 2 == 0);
}

// The plain kernels (the fallback where AVX2 is missing) give the same
// transforms.
TEST(FftScalar, PlainKernelsMatchReference) {
  // Held for the whole test, so every plan below is made while it exists.
  kv::fft::detail::ScalarOnly plain;
  for (int order = 0; order <= 14; ++order) {
    checkComplex(order, order % 2 ? 4 : 8, order % 3 == 0);
    checkReal(order, order % 2 ? 8 : 1, order % 3 == 1);
  }
  checkComplex(17, 8, false);  // two blocked levels' worth of columns
  checkReal(19, 2, true);      // rows that are leaves
}

// Plans made where AVX-512 is not used run the AVX2 passes throughout; they
// give the same transforms (on a processor without AVX-512 this repeats the
// main tests).
TEST(FftAvx2, Avx2KernelsMatchReference) {
  // Held for the whole loop, like the scalar guard above.
  kv::fft::detail::Avx2Only avx2;
  for (int order = 4; order <= 18; ++order) {
    checkComplex(order, order % 2 ? 4 : 8, order % 3 == 0);
    checkReal(order, order % 2 ? 8 : 1, order % 3 == 1);
  }
}

// Plan facts: work bytes, buffer-size query, table presence.
TEST(FftPlan, WorkSizesAndTables) {
  // workBytes is what the plan stores; query is what the size function reports, which is workBytes
  // + 16 when nonzero and 0 otherwise. Complex orders up to 11 and real orders up to 12 need no
  // work bytes; order 21 needs less than 20.
  struct Case {
    bool real;
    int order;
    int workBytes;
    int query;
  } cases[] = {{false, 0, 0, 0},       {false, 3, 0, 0},       {false, 4, 0, 0},       {false, 11, 0, 0},
               {false, 12, 1024, 1040}, {false, 13, 2048, 2064}, {false, 14, 4096, 4112}, {false, 16, 8192, 8208},
               {false, 17, 16384, 16400}, {false, 20, 32768, 32784}, {false, 21, 16384, 16400},
               {true, 3, 0, 0},         {true, 12, 0, 0},       {true, 13, 1024, 1040}, {true, 4, 0, 0}};
  for (const auto& c : cases) {
    FFTSpec* p = nullptr;
    ASSERT_EQ(c.real ? slBasic::ippsFFTInitAlloc_R_64f(&p, c.order, 8, kHint) : slBasic::ippsFFTInitAlloc_C_64fc(&p, c.order, 8, kHint),
              ippStsNoErr);
    // The kind word tells real plans (9) from complex ones (7).
    EXPECT_EQ(p->kind, c.real ? 9 : 7);
    EXPECT_EQ(p->order, c.order);
    EXPECT_EQ(p->workBytes, c.workBytes) << c.order;
    int q = -1;
    EXPECT_EQ(c.real ? kv::fft::fftGetBufSizeReal(p, &q) : kv::fft::fftGetBufSizeComplex(p, &q), ippStsNoErr);
    EXPECT_EQ(q, c.query) << c.order;
    // Only orders up to 3 lack the pair table; only real plans of order 4 and up carry splitA.
    EXPECT_EQ(p->pairTable == nullptr, c.order <= 3);
    EXPECT_EQ(p->splitA != nullptr, c.real && c.order >= 4);
    EXPECT_EQ(c.real ? slBasic::ippsFFTFree_R_64f(p) : slBasic::ippsFFTFree_C_64fc(p), ippStsNoErr);
  }
}

TEST(FftPlan, ScalingFieldsByFlag) {
  struct Case {
    // fwd and inv are the plan's scaling switches; factor is the scale, zero when unscaled. Flag 4
    // gives 1/√N: 0.5 for order 2, 1 for order 0.
    int order, flag, fwd, inv;
    double factor;
  } cases[] = {{3, 8, 0, 0, 0.0}, {2, 4, 1, 1, 0.5}, {0, 4, 1, 1, 1.0}, {5, 1, 1, 0, 1.0 / 32}, {5, 2, 0, 1, 1.0 / 32}};
  for (const auto& c : cases) {
    FFTSpec* p = nullptr;
    ASSERT_EQ(slBasic::ippsFFTInitAlloc_C_64fc(&p, c.order, c.flag, kHint), ippStsNoErr);
    EXPECT_EQ(p->scaleFwd, c.fwd);
    EXPECT_EQ(p->scaleInv, c.inv);
    EXPECT_EQ(p->factor, c.factor);
    slBasic::ippsFFTFree_C_64fc(p);
  }
}

TEST(FftPlan, TwiddleRecordsOfOrder4AndSplitOrders) {
  PlanC plan(4, 8);
  const double* t = plan.p->twiddle;  // 5 records of w^k, w^2k, w^3k
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t[2 * i], 1.0);
    EXPECT_EQ(t[2 * i + 1], 0.0);
  }
  // Each record is three complex values, or six doubles, so record 4 starts at 24 and holds w^4,
  // w^8, w^12 for the 16-point root w.
  const double* r4 = t + 4 * 6;
  EXPECT_NEAR(r4[0], 0.0, 1e-16);
  EXPECT_EQ(r4[1], -1.0);  // w^4 = -i
  EXPECT_EQ(r4[2], -1.0);  // w^8 = -1
  EXPECT_NEAR(r4[3], 0.0, 1e-16);
  EXPECT_NEAR(r4[4], 0.0, 1e-16);
  EXPECT_EQ(r4[5], 1.0);  // w^12 = i
  EXPECT_EQ(kv::fft::kSplitOrders[19], 9);
  EXPECT_EQ(kv::fft::kSplitOrders[16], 7);
  EXPECT_EQ(kv::fft::kSplitOrders[21], 8);
  EXPECT_EQ(kv::fft::kSplitOrders[10], 0);
}

// Status order: plan pointer, kind word, source, destination.
TEST(FftStatus, CheckOrder) {
  PlanC c(4, 8);
  PlanR r(4, 8);
  std::vector<Ipp64fc> v(16);
  std::vector<double> d(18);
  // A non-null marker shows that failed creations leave the output pointer alone.
  FFTSpec* p = reinterpret_cast<FFTSpec*>(0x1);
  EXPECT_EQ(slBasic::ippsFFTInitAlloc_C_64fc(nullptr, 4, 8, kHint), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsFFTInitAlloc_C_64fc(&p, -1, 8, kHint), ippStsFftOrderErr);
  EXPECT_EQ(slBasic::ippsFFTInitAlloc_R_64f(&p, 31, 8, kHint), ippStsFftOrderErr);
  EXPECT_EQ(slBasic::ippsFFTInitAlloc_C_64fc(&p, 4, 3, kHint), ippStsFftFlagErr);
  EXPECT_EQ(slBasic::ippsFFTInitAlloc_R_64f(&p, 4, 0, kHint), ippStsFftFlagErr);
  EXPECT_EQ(p, reinterpret_cast<FFTSpec*>(0x1));  // untouched on failure
  EXPECT_EQ(slBasic::ippsFFTFwd_CToC_64fc(v.data(), v.data(), nullptr, nullptr), ippStsNullPtrErr);
  // A real plan in a complex call is refused before the null buffers are looked at, so the kind
  // word comes before the data pointers.
  EXPECT_EQ(slBasic::ippsFFTFwd_CToC_64fc(nullptr, nullptr, r.p, nullptr), ippStsContextMatchErr);
  // With a matching plan, the source is checked, then the destination.
  EXPECT_EQ(slBasic::ippsFFTInv_CToC_64fc(nullptr, v.data(), c.p, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsFFTInv_CToC_64fc(v.data(), nullptr, c.p, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsFFTFwd_RToCCS_64f(nullptr, nullptr, c.p, nullptr), ippStsContextMatchErr);
  EXPECT_EQ(slBasic::ippsFFTInv_CCSToR_64f(nullptr, nullptr, c.p, nullptr), ippStsContextMatchErr);
  EXPECT_EQ(slBasic::ippsFFTInv_CCSToR_64f(d.data(), nullptr, r.p, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(slBasic::ippsFFTFree_C_64fc(nullptr), ippStsNullPtrErr);
  // A free of the wrong kind is refused and the plan survives, so the guards below still free it
  // correctly.
  EXPECT_EQ(slBasic::ippsFFTFree_R_64f(c.p), ippStsContextMatchErr);
  EXPECT_EQ(slBasic::ippsFFTFree_C_64fc(r.p), ippStsContextMatchErr);
  // plans refused by the free of the other kind still work
  EXPECT_EQ(slBasic::ippsFFTFwd_RToCCS_64f(d.data(), d.data(), r.p, nullptr), ippStsNoErr);
  int q;
  EXPECT_EQ(kv::fft::fftGetBufSizeComplex(r.p, &q), ippStsContextMatchErr);
  // A null size output is refused.
  EXPECT_EQ(kv::fft::fftGetBufSizeComplex(c.p, nullptr), ippStsNullPtrErr);
}

TEST(FftPlan, TablesTooLargeAreRefused) {
  FFTSpec* p = nullptr;
  // Orders 27, 28 and 30 pass the order check but fail allocation, and p stays null.
  EXPECT_EQ(slBasic::ippsFFTInitAlloc_C_64fc(&p, 27, 8, kHint), ippStsMemAllocErr);
  EXPECT_EQ(slBasic::ippsFFTInitAlloc_R_64f(&p, 28, 8, kHint), ippStsMemAllocErr);
  EXPECT_EQ(slBasic::ippsFFTInitAlloc_C_64fc(&p, 30, 8, kHint), ippStsMemAllocErr);
  EXPECT_EQ(p, nullptr);
}

// Closed forms of small cases.
TEST(FftReal, CcsLayoutClosedForms) {
  PlanR r3(3, 8);
  std::vector<double> x(10, 1.0), y(10, 9.0);
  // All ones: only the DC bin gets N = 8; each other slot, including both spare ones, is zero.
  ASSERT_EQ(slBasic::ippsFFTFwd_RToCCS_64f(x.data(), y.data(), r3.p, nullptr), ippStsNoErr);
  EXPECT_EQ(y, (std::vector<double>{8, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // cos(2pi i/8) puts N/2 = 4 into the real part of bin 1, slot 2.
  for (int i = 0; i < 8; ++i) x[i] = std::cos(2 * M_PI * i / 8);
  ASSERT_EQ(slBasic::ippsFFTFwd_RToCCS_64f(x.data(), y.data(), r3.p, nullptr), ippStsNoErr);
  const double want[10] = {0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(y[i], want[i], 1e-15) << i;
  // alternating vector: everything in X[N/2] = N
  PlanR r6(6, 8);
  std::vector<double> alt(66);
  for (int i = 0; i < 64; ++i) alt[i] = (i % 2) ? -1.0 : 1.0;
  // In place; bin 32 sits at slots 64 and 65.
  ASSERT_EQ(slBasic::ippsFFTFwd_RToCCS_64f(alt.data(), alt.data(), r6.p, nullptr), ippStsNoErr);
  EXPECT_NEAR(alt[64], 64.0, 1e-12);
  EXPECT_EQ(alt[65], 0.0);
  EXPECT_NEAR(alt[0], 0.0, 1e-12);
}

// The real inverse: N = 1, in place, and the imaginary parts of X[0] and
// X[N/2] are never read.
TEST(FftReal, InverseIgnoresEndImaginaryPartsAndHandlesOneSample) {
  // Order 0 with flag 2 scales the inverse by 1/1, so the output is X[0]'s real part; the 123
  // imaginary part is ignored, in place too.
  PlanR one(0, 2);
  double s1[2] = {3.5, 123.0}, d1[1] = {0};
  ASSERT_EQ(slBasic::ippsFFTInv_CCSToR_64f(s1, d1, one.p, nullptr), ippStsNoErr);
  EXPECT_EQ(d1[0], 3.5);
  ASSERT_EQ(slBasic::ippsFFTInv_CCSToR_64f(s1, s1, one.p, nullptr), ippStsNoErr);
  EXPECT_EQ(s1[0], 3.5);
  for (int order : {1, 2, 3, 4, 10}) {
    const int n = 1 << order;
    PlanR p(order, 8);
    auto x = kvtest::randomReal(n, order);
    std::vector<double> spec(n + 2);
    ASSERT_EQ(slBasic::ippsFFTFwd_RToCCS_64f(x.data(), spec.data(), p.p, nullptr), ippStsNoErr);
    auto garbage = spec;
    // Only the imaginary parts of X[0] and X[N/2] are altered; flag 8 leaves the inverse unscaled,
    // so the output is N times x.
    garbage[1] = 1e3;
    garbage[n + 1] = -7e2;
    std::vector<double> a(n), b(n);
    ASSERT_EQ(slBasic::ippsFFTInv_CCSToR_64f(spec.data(), a.data(), p.p, nullptr), ippStsNoErr);
    ASSERT_EQ(slBasic::ippsFFTInv_CCSToR_64f(garbage.data(), b.data(), p.p, nullptr), ippStsNoErr);
    EXPECT_EQ(a, b) << order;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(a[i], n * x[i], 1e-12 * n) << order;
  }
}

TEST(FftComplex, ClosedFormsOfCodelets) {
  PlanC p3(3, 8);
  std::vector<Ipp64fc> x(8, {0, 0}), y(8);
  // An impulse at 1 gives X[1] = exp(-2pi i/8), (√2/2, -√2/2) rounded to double.
  x[1] = {1, 0};
  ASSERT_EQ(slBasic::ippsFFTFwd_CToC_64fc(x.data(), y.data(), p3.p, nullptr), ippStsNoErr);
  EXPECT_EQ(y[1].re, 0.7071067811865476);
  EXPECT_EQ(y[1].im, -0.7071067811865476);
  // Order 1 with flag 1 halves the forward sums: z0 = ((1+3)/2, (2+5)/2) = (2, 3.5) and z1 =
  // ((1-3)/2, (2-5)/2) = (-1, -1.5).
  PlanC p1(1, 1);
  Ipp64fc z[2] = {{1, 2}, {3, 5}};
  ASSERT_EQ(slBasic::ippsFFTFwd_CToC_64fc(z, z, p1.p, nullptr), ippStsNoErr);
  EXPECT_EQ(z[0].re, 2.0);
  EXPECT_EQ(z[0].im, 3.5);
  EXPECT_EQ(z[1].re, -1.0);
  EXPECT_EQ(z[1].im, -1.5);
}

TEST(FftConjCcs, UnfoldsEvenAndOddLengths) {
  // Bins 0..len/2 stay unchanged and each later bin k becomes the conjugate of bin len-k; for len
  // 7, bins 4..6 come from bins 3..1.
  for (int len : {1, 2, 7, 8}) {
    std::vector<Ipp64fc> v(len);
    for (int i = 0; i < len; ++i) v[i] = {double(i + 1), double(10 * (i + 1))};
    auto orig = v;
    ASSERT_EQ(slBasic::ippsConjCcs_64fc_I(v.data(), len), ippStsNoErr);
    for (int k = 0; k <= len / 2; ++k) {
      EXPECT_EQ(v[k].re, orig[k].re);
      EXPECT_EQ(v[k].im, orig[k].im);
    }
    for (int k = len / 2 + 1; k < len; ++k) {
      EXPECT_EQ(v[k].re, orig[len - k].re) << len << " " << k;
      EXPECT_EQ(v[k].im, -orig[len - k].im);
    }
  }
  // A null vector is refused.
  EXPECT_EQ(slBasic::ippsConjCcs_64fc_I(nullptr, 4), ippStsNullPtrErr);
  Ipp64fc one{};
  // Length 0 is a size error.
  EXPECT_EQ(slBasic::ippsConjCcs_64fc_I(&one, 0), ippStsSizeErr);
}

}  // namespace
