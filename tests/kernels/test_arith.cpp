// Elementwise real and complex kernels: argument checks, the specified
// shortcuts and special values, and values against long double references.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "kernels/SLDirect.h"
#include "kernels/ipps.h"

namespace {

namespace K = kv::own::SLBasicDispatcher;
using LD = long double;
using CLD = std::complex<LD>;
const double kArithInf = std::numeric_limits<double>::infinity();
const double kArithNaN = std::numeric_limits<double>::quiet_NaN();
// Tests compare through these bit patterns because plain equality treats -0 and +0 as equal and
// makes every NaN unequal, so neither the sign of zero nor a NaN payload could be checked.
uint64_t arithBits(double x) { return std::bit_cast<uint64_t>(x); }
// This is the exact pattern the kernels are expected to write for 0/0 and for the square root of a
// negative number; it is checked with arithBits, never with ==.
const uint64_t kNegNaNBits = 0xFFF8000000000000ull;

// ------------------------------------------------------------ argument checks

// A kernel seen through untyped buffers: up to two sources and a destination.
using ArithCall = std::function<IppStatus(const void* s1, const void* s2, void* d, int len)>;
// One row of the argument-check table: the name shown in the trace, how many source pointers the
// kernel takes, the kernel behind a common untyped signature, and an optional status for a refused
// constant.
struct ArithCheckCase {
  const char* name;
  // The check loop nulls only source pointers the kernel actually has; with 0 both source slots
  // are ignored and only the destination is nulled.
  int sources;  // 0, 1 or 2 required sources (in parameter order before dst)
  ArithCall call;
  // When set, the case is also called with valid buffers and length 4 and must return exactly this
  // status and leave the destination unwritten, which shows the constant is checked before any
  // element is written.
  IppStatus valueStatus = ippStsNoErr;  // the refusal of a bad constant, if the case has one
};

// These casts let each lambda turn the untyped buffers into the element type its kernel expects;
// they only reinterpret the fixture's byte arrays.
#define S64(p) static_cast<const Ipp64f*>(p)
#define D64(p) static_cast<Ipp64f*>(p)
#define S32F(p) static_cast<const Ipp32f*>(p)
#define D32F(p) static_cast<Ipp32f*>(p)
#define SC(p) static_cast<const Ipp64fc*>(p)
#define DC(p) static_cast<Ipp64fc*>(p)

// A nonzero constant with a negative imaginary part for the complex kernels that take one; the
// zero-divisor cases pass {0, 0} instead.
const Ipp64fc kC{2.0, -1.0};

// Builds a fresh table on each call; each lambda ignores the pointers its kernel does not take.
// The rows named with a trailing 0 pass a zero constant, so the zero-constant paths of AddC and
// MulC also have to check pointers and length first.
std::vector<ArithCheckCase> arithCheckCases() {
  return {
      {"Add_64f", 2, [](auto a, auto b, auto d, int n) { return K::ippsAdd_64f(S64(a), S64(b), D64(d), n); }},
      {"Add_64f_I", 1, [](auto a, auto, auto d, int n) { return K::ippsAdd_64f_I(S64(a), D64(d), n); }},
      {"Sub_64f_I", 1, [](auto a, auto, auto d, int n) { return K::ippsSub_64f_I(S64(a), D64(d), n); }},
      {"Sub_32f_I", 1, [](auto a, auto, auto d, int n) { return K::ippsSub_32f_I(S32F(a), D32F(d), n); }},
      {"Mul_64f", 2, [](auto a, auto b, auto d, int n) { return K::ippsMul_64f(S64(a), S64(b), D64(d), n); }},
      {"Mul_64f_I", 1, [](auto a, auto, auto d, int n) { return K::ippsMul_64f_I(S64(a), D64(d), n); }},
      {"Mul_32f", 2, [](auto a, auto b, auto d, int n) { return K::ippsMul_32f(S32F(a), S32F(b), D32F(d), n); }},
      {"Mul_32f_I", 1, [](auto a, auto, auto d, int n) { return K::ippsMul_32f_I(S32F(a), D32F(d), n); }},
      {"Div_64f_I", 1, [](auto a, auto, auto d, int n) { return K::ippsDiv_64f_I(S64(a), D64(d), n); }},
      {"AddC_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsAddC_64f(S64(a), 3.0, D64(d), n); }},
      {"AddC_64f 0", 1, [](auto a, auto, auto d, int n) { return K::ippsAddC_64f(S64(a), 0.0, D64(d), n); }},
      {"AddC_64f_I", 0, [](auto, auto, auto d, int n) { return K::ippsAddC_64f_I(3.0, D64(d), n); }},
      {"SubC_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsSubC_64f(S64(a), 3.0, D64(d), n); }},
      {"SubC_64f_I", 0, [](auto, auto, auto d, int n) { return K::ippsSubC_64f_I(3.0, D64(d), n); }},
      {"SubCRev_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsSubCRev_64f(S64(a), 3.0, D64(d), n); }},
      {"MulC_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsMulC_64f(S64(a), 3.0, D64(d), n); }},
      {"MulC_64f 0", 1, [](auto a, auto, auto d, int n) { return K::ippsMulC_64f(S64(a), 0.0, D64(d), n); }},
      {"MulC_64f_I", 0, [](auto, auto, auto d, int n) { return K::ippsMulC_64f_I(3.0, D64(d), n); }},
      {"MulC_64f_I 0", 0, [](auto, auto, auto d, int n) { return K::ippsMulC_64f_I(0.0, D64(d), n); }},
      {"MulC_32f_I", 0, [](auto, auto, auto d, int n) { return K::ippsMulC_32f_I(3.0f, D32F(d), n); }},
      {"DivC_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsDivC_64f(S64(a), 0.0, D64(d), n); }, ippStsDivByZeroErr},
      {"DivC_64f_I", 0, [](auto, auto, auto d, int n) { return K::ippsDivC_64f_I(0.0, D64(d), n); }, ippStsDivByZeroErr},
      {"Mul_64fc_I", 1, [](auto a, auto, auto d, int n) { return K::ippsMul_64fc_I(SC(a), DC(d), n); }},
      {"Div_64fc_I", 1, [](auto a, auto, auto d, int n) { return K::ippsDiv_64fc_I(SC(a), DC(d), n); }},
      {"AddC_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsAddC_64fc(SC(a), kC, DC(d), n); }},
      {"AddC_64fc_I", 0, [](auto, auto, auto d, int n) { return K::ippsAddC_64fc_I(kC, DC(d), n); }},
      {"SubC_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsSubC_64fc(SC(a), kC, DC(d), n); }},
      {"SubC_64fc_I", 0, [](auto, auto, auto d, int n) { return K::ippsSubC_64fc_I(kC, DC(d), n); }},
      {"SubCRev_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsSubCRev_64fc(SC(a), kC, DC(d), n); }},
      {"MulC_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsMulC_64fc(SC(a), kC, DC(d), n); }},
      {"MulC_64fc_I", 0, [](auto, auto, auto d, int n) { return K::ippsMulC_64fc_I(kC, DC(d), n); }},
      {"DivC_64fc 0", 1, [](auto a, auto, auto d, int n) { return K::ippsDivC_64fc(SC(a), {0, 0}, DC(d), n); }, ippStsDivByZeroErr},
      {"DivC_64fc_I 0", 0, [](auto, auto, auto d, int n) { return K::ippsDivC_64fc_I({0, 0}, DC(d), n); }, ippStsDivByZeroErr},
      {"Set_32f", 0, [](auto, auto, auto d, int n) { return K::ippsSet_32f(1.0f, D32F(d), n); }},
      {"Set_64f", 0, [](auto, auto, auto d, int n) { return K::ippsSet_64f(1.0, D64(d), n); }},
      {"Set_64fc", 0, [](auto, auto, auto d, int n) { return K::ippsSet_64fc(kC, DC(d), n); }},
      {"Zero_32f", 0, [](auto, auto, auto d, int n) { return K::ippsZero_32f(D32F(d), n); }},
      {"Zero_64f", 0, [](auto, auto, auto d, int n) { return K::ippsZero_64f(D64(d), n); }},
      {"Zero_64fc", 0, [](auto, auto, auto d, int n) { return K::ippsZero_64fc(DC(d), n); }},
      {"Copy_32f", 1, [](auto a, auto, auto d, int n) { return K::ippsCopy_32f(S32F(a), D32F(d), n); }},
      {"Copy_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsCopy_64f(S64(a), D64(d), n); }},
      {"Move_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsMove_64f(S64(a), D64(d), n); }},
      {"Abs_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsAbs_64f(S64(a), D64(d), n); }},
      {"Abs_64f_I", 0, [](auto, auto, auto d, int n) { return K::ippsAbs_64f_I(D64(d), n); }},
      {"Sqr_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsSqr_64f(S64(a), D64(d), n); }},
      {"Sqr_64f_I", 0, [](auto, auto, auto d, int n) { return K::ippsSqr_64f_I(D64(d), n); }},
      {"Sqrt_64f", 1, [](auto a, auto, auto d, int n) { return K::ippsSqrt_64f(S64(a), D64(d), n); }},
      {"Sqrt_64f_I", 0, [](auto, auto, auto d, int n) { return K::ippsSqrt_64f_I(D64(d), n); }},
      {"Threshold_32f_I", 0,
       [](auto, auto, auto d, int n) { return K::ippsThreshold_32f_I(D32F(d), n, 1.0f, ippCmpLess); }},
      {"Threshold_64f_I", 0,
       [](auto, auto, auto d, int n) { return K::ippsThreshold_64f_I(D64(d), n, 1.0, ippCmpGreater); }},
      {"Threshold_64f", 1,
       [](auto a, auto, auto d, int n) { return K::ippsThreshold_64f(S64(a), D64(d), n, 1.0, ippCmpLess); }},
      {"Threshold_64fc_I -1", 0,
       [](auto, auto, auto d, int n) { return K::ippsThreshold_64fc_I(DC(d), n, -1.0, ippCmpLess); }, ippStsThreshNegLevelErr},
      {"Threshold_64fc -1", 1,
       [](auto a, auto, auto d, int n) { return K::ippsThreshold_64fc(SC(a), DC(d), n, -1.0, ippCmpGreater); }, ippStsThreshNegLevelErr},
      {"Normalize_64f 0", 1,
       [](auto a, auto, auto d, int n) { return K::ippsNormalize_64f(S64(a), D64(d), n, 1.0, 0.0); }, ippStsDivByZeroErr},
      {"Normalize_32f 0", 1,
       [](auto a, auto, auto d, int n) { return K::ippsNormalize_32f(S32F(a), D32F(d), n, 1.0f, 0.0f); }, ippStsDivByZeroErr},
      {"Normalize_64fc 0", 1,
       [](auto a, auto, auto d, int n) { return K::ippsNormalize_64fc(SC(a), DC(d), n, kC, 0.0); }, ippStsDivByZeroErr},
      {"Real_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsReal_64fc(SC(a), D64(d), n); }},
      {"Imag_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsImag_64fc(SC(a), D64(d), n); }},
      {"Magnitude_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsMagnitude_64fc(SC(a), D64(d), n); }},
      {"Phase_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsPhase_64fc(SC(a), D64(d), n); }},
      {"PowerSpectr_64fc", 1,
       [](auto a, auto, auto d, int n) { return K::ippsPowerSpectr_64fc(SC(a), D64(d), n); }},
      {"Sqr_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsSqr_64fc(SC(a), DC(d), n); }},
      {"Sqr_64fc_I", 0, [](auto, auto, auto d, int n) { return K::ippsSqr_64fc_I(DC(d), n); }},
      {"Sqrt_64fc", 1, [](auto a, auto, auto d, int n) { return K::ippsSqrt_64fc(SC(a), DC(d), n); }},
      {"Sqrt_64fc_I", 0, [](auto, auto, auto d, int n) { return K::ippsSqrt_64fc_I(DC(d), n); }},
      {"Convert_32f64f", 1, [](auto a, auto, auto d, int n) { return K::ippsConvert_32f64f(S32F(a), D64(d), n); }},
      {"Convert_64f32f", 1, [](auto a, auto, auto d, int n) { return K::ippsConvert_64f32f(S64(a), D32F(d), n); }},
  };
}

// The buffers hold 256 bytes, enough for four elements of any type here, including four Ipp64fc at
// 16 bytes each.
class ArithChecks : public ::testing::Test {
 protected:
  // The 32-byte alignment keeps every cast to Ipp64f, Ipp32f or a complex type correctly aligned.
  alignas(32) unsigned char s1[256], s2[256], dst[256];
  void SetUp() override {
    // Both sources get the same nonzero, varied byte pattern, so kernels read finite or at least
    // defined bit patterns whatever element type they read.
    for (int i = 0; i < 256; ++i) s1[i] = s2[i] = static_cast<unsigned char>(i * 7 + 3);
    // The 0xA5 sentinel fills the destination so that any byte a refused call writes is detected.
    std::memset(dst, 0xA5, sizeof dst);
  }
  // Checks every byte against the sentinel; a single changed byte, even from writing +0, makes it
  // false.
  bool dstUntouched() const {
    for (unsigned char b : dst)
      if (b != 0xA5) return false;
    return true;
  }
};

// Checks that null pointers come before the length check: a call with every pointer null and
// length 0 must report the null pointer, not the size.
TEST_F(ArithChecks, NullPointersThenLengthAreRefusedBeforeAnyWrite) {
  for (const auto& c : arithCheckCases()) {
    SCOPED_TRACE(c.name);
    // Each row gives the four call arguments and the wanted status. The first two rows null one
    // source only if the kernel takes it, and otherwise mark the row to be skipped. Then come a
    // null destination, all pointers null with length 0, and lengths 0 and -1 with valid pointers.
    struct {
      const void* a;
      const void* b;
      void* d;
      int len;
      IppStatus want;
    } runs[] = {
        {c.sources >= 1 ? nullptr : s1, s2, dst, 4, c.sources >= 1 ? ippStsNullPtrErr : IppStatus(1)},
        {s1, c.sources >= 2 ? nullptr : s2, dst, 4, c.sources >= 2 ? ippStsNullPtrErr : IppStatus(1)},
        {s1, s2, nullptr, 4, ippStsNullPtrErr},
        {nullptr, nullptr, nullptr, 0, ippStsNullPtrErr},  // pointers come before the length
        {s1, s2, dst, 0, ippStsSizeErr},
        {s1, s2, dst, -1, ippStsSizeErr},
    };
    for (const auto& r : runs) {
      // IppStatus(1) serves only as the skip marker, since no row expects it as a real result.
      if (r.want == IppStatus(1)) continue;  // the kernel has no such pointer
      // SetUp is rerun before each call so the destination sentinel and the sources are restored
      // whatever the previous call did.
      SetUp();
      EXPECT_EQ(c.call(r.a, r.b, r.d, r.len), r.want) << "len " << r.len;
      EXPECT_TRUE(dstUntouched());
    }
    // Only cases with a refused constant run this extra call. All pointers and the length are
    // valid there, so the status can come only from the constant.
    if (c.valueStatus != ippStsNoErr) {
      SetUp();
      EXPECT_EQ(c.call(s1, s2, dst, 4), c.valueStatus);
      EXPECT_TRUE(dstUntouched());
    }
  }
}

// The complex additions and the in-place subtraction use the opposite order: a bad length is
// reported even when a pointer is null, and a null pointer is reported only once the length is
// valid.
TEST_F(ArithChecks, ComplexAdditionsTestTheLengthBeforeThePointers) {
  // The byte buffer is read as complex elements; only its address is used with length 0 and 2.
  const auto* a = reinterpret_cast<const Ipp64fc*>(s1);
  auto* d = reinterpret_cast<Ipp64fc*>(dst);
  EXPECT_EQ(K::ippsAdd_64fc(nullptr, a, d, 0), ippStsSizeErr);
  EXPECT_EQ(K::ippsAdd_64fc(a, a, nullptr, 2), ippStsNullPtrErr);
  EXPECT_EQ(K::ippsAdd_64fc_I(nullptr, d, -1), ippStsSizeErr);
  EXPECT_EQ(K::ippsAdd_64fc_I(nullptr, d, 2), ippStsNullPtrErr);
  EXPECT_EQ(K::ippsSub_64fc_I(a, nullptr, 0), ippStsSizeErr);
  EXPECT_EQ(K::ippsSub_64fc_I(a, nullptr, 2), ippStsNullPtrErr);
  EXPECT_TRUE(dstUntouched());
}

// Expected order: the destination is checked first, so all-null with length 0 gives NullPtrErr;
// then the length; then a null pointer only when both sources are null. A single null source is
// accepted, and its part is written as zero.
TEST_F(ArithChecks, RealToCplxChecksDestinationLengthThenBothSources) {
  const auto* re = reinterpret_cast<const Ipp64f*>(s1);
  auto* d = reinterpret_cast<Ipp64fc*>(dst);
  EXPECT_EQ(K::ippsRealToCplx_64f(nullptr, nullptr, nullptr, 0), ippStsNullPtrErr);
  EXPECT_EQ(K::ippsRealToCplx_64f(nullptr, nullptr, d, 0), ippStsSizeErr);
  EXPECT_EQ(K::ippsRealToCplx_64f(nullptr, nullptr, d, 3), ippStsNullPtrErr);
  EXPECT_EQ(K::ippsRealToCplx_32f(nullptr, nullptr, reinterpret_cast<Ipp32fc*>(dst), 3), ippStsNullPtrErr);
  EXPECT_TRUE(dstUntouched());
  // With only the real source given, each real part must be a bit copy of the source and each
  // imaginary part exactly +0.
  EXPECT_EQ(K::ippsRealToCplx_64f(re, nullptr, d, 3), ippStsNoErr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(arithBits(d[i].re), arithBits(re[i]));
    EXPECT_EQ(arithBits(d[i].im), arithBits(0.0));
  }
  const float im32[2] = {1.5f, -2.5f};
  Ipp32fc d32[2];
  // The mirror case for 32-bit floats: only the imaginary source is given, so the real parts must
  // be zero.
  EXPECT_EQ(K::ippsRealToCplx_32f(nullptr, im32, d32, 2), ippStsNoErr);
  EXPECT_EQ(d32[1].re, 0.0f);
  EXPECT_EQ(d32[1].im, -2.5f);
}

// --------------------------------------------------- shortcuts, special values

TEST(ArithValues, ConstantShortcutsKeepOrClearSpecialValues) {
  // Multiplying by zero is a shortcut that writes +0 everywhere. IEEE multiplication would give
  // NaN for inf and NaN, and -0 for -2, so only the shortcut yields three +0 bit patterns.
  double v[3] = {kArithInf, kArithNaN, -2.0};
  EXPECT_EQ(K::ippsMulC_64f_I(0.0, v, 3), ippStsNoErr);
  for (double x : v) EXPECT_EQ(arithBits(x), arithBits(0.0));

  // The second source value is a quiet NaN with a nonzero payload, so a copy can be told apart
  // from a recomputed NaN.
  const double src[2] = {-0.0, std::bit_cast<double>(0x7FF8000000000123ull)};
  double d[2];
  // Multiplying by 1 must leave each element's bits unchanged, including the sign of -0 and the
  // NaN payload.
  EXPECT_EQ(K::ippsMulC_64f(src, 1.0, d, 2), ippStsNoErr);
  EXPECT_EQ(arithBits(d[0]), arithBits(-0.0));
  EXPECT_EQ(arithBits(d[1]), arithBits(src[1]));  // NaN payload kept
  EXPECT_EQ(K::ippsMulC_64f(src, kArithNaN, d, 2), ippStsNoErr);  // NaN takes the shortcut for 1
  EXPECT_EQ(arithBits(d[0]), arithBits(-0.0));

  double w[2] = {-0.0, 1.0};
  // Adding a NaN constant is treated like adding 0, so elements are kept, not turned into NaN.
  EXPECT_EQ(K::ippsAddC_64f_I(kArithNaN, w, 2), ippStsNoErr);  // NaN takes the shortcut for 0
  EXPECT_EQ(arithBits(w[0]), arithBits(-0.0));
  EXPECT_EQ(K::ippsAddC_64f_I(0.0, w, 2), ippStsNoErr);
  EXPECT_EQ(arithBits(w[0]), arithBits(-0.0));  // -0 + 0 would give +0
  // Subtracting a zero constant also keeps each element as it is, so -0 stays -0.
  EXPECT_EQ(K::ippsSubC_64f(w, 0.0, d, 2), ippStsNoErr);
  EXPECT_EQ(arithBits(d[0]), arithBits(-0.0));

  // The 32-bit in-place form applies the same zero shortcut: infinity times 0 becomes +0, whose
  // bits are all zero.
  float f[2] = {INFINITY, 3.0f};
  EXPECT_EQ(K::ippsMulC_32f_I(0.0f, f, 2), ippStsNoErr);
  EXPECT_EQ(std::bit_cast<uint32_t>(f[0]), 0u);
}

// Division by a constant forms the reciprocal once and multiplies each element by it; a zero or
// NaN constant is refused before anything is written.
TEST(ArithValues, ConstantDivisionIsMultiplicationByTheReciprocal) {
  double v[3] = {1.0, -8.0, 3.0};
  // Both refusals return the error status, and v keeps its values, as the check on v[0] confirms.
  EXPECT_EQ(K::ippsDivC_64f_I(0.0, v, 3), ippStsDivByZeroErr);
  EXPECT_EQ(K::ippsDivC_64f_I(kArithNaN, v, 3), ippStsDivByZeroErr);
  EXPECT_EQ(v[0], 1.0);
  // The reciprocal of 4 is exact, so 1, -8 and 3 become exactly 0.25, -2 and 0.75.
  EXPECT_EQ(K::ippsDivC_64f_I(4.0, v, 3), ippStsNoErr);
  EXPECT_EQ(v[0], 0.25);
  EXPECT_EQ(v[1], -2.0);
  EXPECT_EQ(v[2], 0.75);
  // 1/3 rounded first, then multiplied: 3 * (1/3 rounded) differs from 1.
  const double x[1] = {3.0};
  double d[1];
  EXPECT_EQ(K::ippsDivC_64f(x, 3.0, d, 1), ippStsNoErr);
  // The expected value is the rounded reciprocal times 3, not 1.0, so this line pins the
  // reciprocal method itself.
  EXPECT_EQ(d[0], 3.0 * (1.0 / 3.0));
}

// The in-place division divides each destination element by the matching source element. Zero
// divisors give +inf, -inf, or the fixed NaN pattern for 0/0, and the call warns but still writes
// every element.
TEST(ArithValues, DivisionByZeroElementsGetFixedValuesAndWarn) {
  // The NaN divisor in the last slot is expected to act like a zero divisor: 7 divided by it gives
  // +inf.
  const double div[5] = {2, 0, 0, 0, kArithNaN};
  double v[5] = {1, 5, 0, -5, 7};
  EXPECT_EQ(K::ippsDiv_64f_I(div, v, 5), ippStsDivByZero);
  EXPECT_EQ(v[0], 0.5);
  EXPECT_EQ(v[1], kArithInf);
  EXPECT_EQ(arithBits(v[2]), kNegNaNBits);
  EXPECT_EQ(v[3], -kArithInf);
  EXPECT_EQ(v[4], kArithInf);
  const double ok[2] = {4, -2};
  double w[2] = {1, 3};
  // Without any zero divisor the status is NoErr; 3 / -2 gives -1.5.
  EXPECT_EQ(K::ippsDiv_64f_I(ok, w, 2), ippStsNoErr);
  EXPECT_EQ(w[1], -1.5);
}

// Negative inputs write the fixed NaN pattern and raise a warning. Zero keeps its sign, so -0 maps
// to -0 and raises no warning.
TEST(ArithValues, SquareRootsOfNegativesWriteNaNAndWarn) {
  double v[4] = {4, 0, -0.0, -1};
  EXPECT_EQ(K::ippsSqrt_64f_I(v, 4), ippStsSqrtNegArg);
  EXPECT_EQ(v[0], 2.0);
  EXPECT_EQ(arithBits(v[1]), arithBits(0.0));
  EXPECT_EQ(arithBits(v[2]), arithBits(-0.0));
  EXPECT_EQ(arithBits(v[3]), kNegNaNBits);
  double n[1] = {kArithNaN};
  EXPECT_EQ(K::ippsSqrt_64f_I(n, 1), ippStsNoErr);  // in place: NaN passes, no warning
  EXPECT_TRUE(std::isnan(n[0]));
  double d[1];
  EXPECT_EQ(K::ippsSqrt_64f(n, d, 1), ippStsSqrtNegArg);  // out of place: NaN is a warning
  EXPECT_EQ(arithBits(d[0]), kNegNaNBits);
  // Without negatives the status is NoErr; -0 stays -0 out of place, and sqrt(2) must match
  // std::sqrt exactly.
  const double s[3] = {9, -0.0, 2};
  double e[3];
  EXPECT_EQ(K::ippsSqrt_64f(s, e, 3), ippStsNoErr);
  EXPECT_EQ(e[0], 3.0);
  EXPECT_EQ(arithBits(e[1]), arithBits(-0.0));
  EXPECT_EQ(e[2], std::sqrt(2.0));
}

// The real threshold replaces elements beyond the level with the level. A NaN compares false
// either way, so how it is treated is pinned separately for each form and operator.
TEST(ArithValues, RealThresholdsClampAndTreatNaNAsSpecified) {
  // Traced for input (0.5, 2, NaN, 1) and level 1. In place with Less, 0.5 becomes 1 and NaN is
  // kept; with Greater, 2 becomes 1 and NaN also becomes 1. Out of place it is the reverse: Less
  // replaces NaN with 1 and Greater keeps it.
  struct Case {
    bool inPlace;
    IppCmpOp op;
    double want[4];  // for input (0.5, 2, NaN, 1) with level 1
  } cases[] = {
      {true, ippCmpLess, {1, 2, kArithNaN, 1}},
      {true, ippCmpGreater, {0.5, 1, 1, 1}},
      {true, ippCmpEq, {1, 2, kArithNaN, 1}},  // any other operator means less
      {false, ippCmpLess, {1, 2, 1, 1}},
      {false, ippCmpGreater, {0.5, 1, kArithNaN, 1}},
  };
  for (const auto& c : cases) {
    double v[4] = {0.5, 2, kArithNaN, 1};
    double d[4];
    // The in-place result is copied into d, so one loop checks both forms.
    if (c.inPlace) {
      ASSERT_EQ(K::ippsThreshold_64f_I(v, 4, 1.0, c.op), ippStsNoErr);
      std::memcpy(d, v, sizeof d);
    } else {
      ASSERT_EQ(K::ippsThreshold_64f(v, d, 4, 1.0, c.op), ippStsNoErr);
    }
    for (int i = 0; i < 4; ++i) {
      // NaN expectations use isnan because EXPECT_EQ never matches a NaN.
      if (std::isnan(c.want[i]))
        EXPECT_TRUE(std::isnan(d[i])) << c.inPlace << " op " << c.op << " i " << i;
      else
        EXPECT_EQ(d[i], c.want[i]) << c.inPlace << " op " << c.op << " i " << i;
    }
  }
  // The 32-bit in-place form with Greater: 0.5 is kept and 2 is clamped to 1.
  float f[3] = {0.5f, 2.0f, 1.0f};
  EXPECT_EQ(K::ippsThreshold_32f_I(f, 3, 1.0f, ippCmpGreater), ippStsNoErr);
  EXPECT_EQ(f[0], 0.5f);
  EXPECT_EQ(f[1], 1.0f);
}

// The complex threshold compares the magnitude with the level and rescales the element to that
// magnitude along its own direction. Zero has no direction and becomes (level, 0).
TEST(ArithValues, ComplexThresholdsClampTheMagnitude) {
  // The magnitudes are 0, 1, 5 and 2, so with level 2 and Less the first two are replaced, 5 is
  // above the level, and 2 is equal to it.
  const Ipp64fc src[4] = {{0, 0}, {1, 0}, {3, 4}, {0, -2}};
  Ipp64fc d[4];
  EXPECT_EQ(K::ippsThreshold_64fc(src, d, 4, 2.0, ippCmpLess), ippStsNoErr);
  EXPECT_EQ(d[0].re, 2.0);
  EXPECT_EQ(d[0].im, 0.0);
  EXPECT_EQ(d[1].re, 2.0);
  EXPECT_EQ(d[1].im, 0.0);
  EXPECT_EQ(d[2].re, 3.0);  // above the level: kept
  EXPECT_EQ(d[3].im, -2.0);  // equal: kept
  // With Greater, (3, 4) of magnitude 5 is scaled by 2/5 to (1.2, 1.6), while (1, 0) of magnitude
  // 1 is left alone.
  EXPECT_EQ(K::ippsThreshold_64fc(src, d, 4, 2.0, ippCmpGreater), ippStsNoErr);
  EXPECT_EQ(d[1].re, 1.0);
  EXPECT_NEAR(d[2].re, 1.2, 1e-15);
  EXPECT_NEAR(d[2].im, 1.6, 1e-15);
  // 0.5 + 0.5i has magnitude about 0.707. In place it must be scaled up to magnitude 2 and keep
  // equal parts, which checks the direction.
  Ipp64fc v[2] = {{0.0, -0.0}, {0.5, 0.5}};
  EXPECT_EQ(K::ippsThreshold_64fc_I(v, 2, 2.0, ippCmpLess), ippStsNoErr);
  EXPECT_EQ(v[0].re, 2.0);
  EXPECT_EQ(arithBits(v[0].im), arithBits(-0.0));  // in place the zero imaginary part stays
  EXPECT_NEAR(std::hypot(v[1].re, v[1].im), 2.0, 1e-15);
  EXPECT_NEAR(v[1].re, v[1].im, 1e-15);
}

// Normalize computes (x - sub) times the reciprocal of the divisor. A divisor below DBL_MIN in
// size, such as the subnormal 1e-310, or a NaN divisor is refused before anything is written.
// DBL_MIN itself is accepted.
TEST(ArithValues, NormalizeRefusesTinyDivisorsAndScalesTheDifference) {
  const double s[3] = {1, 4, -2};
  double d[3] = {7, 7, 7};
  EXPECT_EQ(K::ippsNormalize_64f(s, d, 3, 0.0, 1e-310), ippStsDivByZeroErr);
  EXPECT_EQ(K::ippsNormalize_64f(s, d, 3, 0.0, kArithNaN), ippStsDivByZeroErr);
  // After both refusals d still holds its 7s.
  EXPECT_EQ(d[0], 7.0);
  EXPECT_EQ(K::ippsNormalize_64f(s, d, 3, 1.0, DBL_MIN), ippStsNoErr);
  EXPECT_EQ(K::ippsNormalize_64f(s, d, 3, 1.0, -3.0), ippStsNoErr);
  // The reference is formed in long double, the difference times the reciprocal, and rounded once.
  // For example s = 4 gives (4 - 1) * (1 / -3), about -1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i], static_cast<double>((LD(s[i]) - 1) * (1 / LD(-3))));
  const float fs[2] = {1, 3};
  float fd[2];
  // In 32 bits, 1e-39f is subnormal and below FLT_MIN, so it is refused the same way; (3 - 1) *
  // (1/4) then gives 0.5.
  EXPECT_EQ(K::ippsNormalize_32f(fs, fd, 2, 1.0f, 1e-39f), ippStsDivByZeroErr);
  EXPECT_EQ(K::ippsNormalize_32f(fs, fd, 2, 1.0f, 4.0f), ippStsNoErr);
  EXPECT_EQ(fd[1], 0.5f);
  const Ipp64fc cs[1] = {{3, 5}};
  Ipp64fc cd[1];
  // The complex form subtracts the complex value and divides by a real one: ((3,5) - (1,1)) / 2 =
  // (1, 2).
  EXPECT_EQ(K::ippsNormalize_64fc(cs, cd, 1, {1, 1}, 2.0), ippStsNoErr);
  EXPECT_EQ(cd[0].re, 1.0);
  EXPECT_EQ(cd[0].im, 2.0);
}

// Narrowing saturates: values beyond the float range, and -inf, go to plus or minus FLT_MAX. A NaN
// goes to -FLT_MAX, not to a float NaN. In-range values such as 0.1 round like a plain conversion.
TEST(ArithValues, FloatConversionSaturatesAndMapsNaNToTheNegativeLimit) {
  const double s[6] = {kArithNaN, 1e39, -1e39, 3.4028234663852886e+38, 0.1, -kArithInf};
  float d[6];
  EXPECT_EQ(K::ippsConvert_64f32f(s, d, 6), ippStsNoErr);
  EXPECT_EQ(d[0], -FLT_MAX);
  EXPECT_EQ(d[1], FLT_MAX);
  EXPECT_EQ(d[2], -FLT_MAX);
  EXPECT_EQ(d[3], FLT_MAX);
  EXPECT_EQ(d[4], 0.1f);
  EXPECT_EQ(d[5], -FLT_MAX);
  const float f[2] = {0.1f, -3.5f};
  double w[2];
  // Widening from float is exact, so 0.1f becomes the double of 0.1f, not 0.1.
  EXPECT_EQ(K::ippsConvert_32f64f(f, w, 2), ippStsNoErr);
  EXPECT_EQ(w[0], double(0.1f));
  EXPECT_EQ(w[1], -3.5);
}

// Move behaves like memmove, so overlap in either direction gives the plain shifted copy.
TEST(ArithValues, MoveHandlesOverlapCopyRunsForward) {
  double v[6] = {1, 2, 3, 4, 5, 6};
  // Destination one ahead: v[1..5] receive the old v[0..4], giving 1,1,2,3,4,5.
  EXPECT_EQ(K::ippsMove_64f(v, v + 1, 5), ippStsNoErr);
  const double shifted[6] = {1, 1, 2, 3, 4, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], shifted[i]);
  // Destination one behind: v[0..4] receive v[1..5], giving 1,2,3,4,5, while the last slot keeps
  // its 5.
  EXPECT_EQ(K::ippsMove_64f(v + 1, v, 5), ippStsNoErr);
  const double back[6] = {1, 2, 3, 4, 5, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], back[i]);
  double c[4] = {1, 2, 3, 4};
  // Copy is expected to run forward one element at a time. With the destination one ahead, c[1]
  // takes c[0], then c[2] takes the new c[1], and so on, so every slot ends as 1.
  EXPECT_EQ(K::ippsCopy_64f(c, c + 1, 3), ippStsNoErr);  // forward copy smears
  for (double x : c) EXPECT_EQ(x, 1.0);
}

TEST(ArithValues, SetStoresBitPatternsAndZeroWritesPositiveZeros) {
  // The signalling NaN must be stored with its exact bits, not quieted, which shows Set copies the
  // pattern without arithmetic.
  const double nan = std::bit_cast<double>(0x7FF0000000000001ull);  // signalling NaN
  double v[3];
  EXPECT_EQ(K::ippsSet_64f(nan, v, 3), ippStsNoErr);
  for (double x : v) EXPECT_EQ(arithBits(x), arithBits(nan));
  Ipp64fc c[2];
  // The complex Set keeps the -0 imaginary part bit for bit.
  EXPECT_EQ(K::ippsSet_64fc({1.5, -0.0}, c, 2), ippStsNoErr);
  EXPECT_EQ(arithBits(c[1].im), arithBits(-0.0));
  // Zero writes +0 bit patterns, so the -0 left by Set is cleared to all-zero bits.
  EXPECT_EQ(K::ippsZero_64fc(c, 2), ippStsNoErr);
  EXPECT_EQ(arithBits(c[1].re), 0u);
  float f[2];
  EXPECT_EQ(K::ippsSet_32f(2.5f, f, 2), ippStsNoErr);
  EXPECT_EQ(f[1], 2.5f);
}

// The elementwise complex division gives NaN in both parts for a zero divisor and warns, but still
// computes the other elements normally.
TEST(ArithValues, ComplexDivisionByZeroGivesNaNAndWarns) {
  const Ipp64fc div[2] = {{0, 0}, {0, 2}};
  Ipp64fc v[2] = {{1, 1}, {4, 2}};
  EXPECT_EQ(K::ippsDiv_64fc_I(div, v, 2), ippStsDivByZero);
  EXPECT_TRUE(std::isnan(v[0].re) && std::isnan(v[0].im));
  EXPECT_EQ(v[1].re, 1.0);  // (4 + 2i) / 2i = 1 - 2i
  EXPECT_EQ(v[1].im, -2.0);
  Ipp64fc w[1] = {{1, 1}};
  // The complex constant division refuses a zero constant and a constant with a NaN part, leaving
  // w unchanged.
  EXPECT_EQ(K::ippsDivC_64fc_I({0, 0}, w, 1), ippStsDivByZeroErr);
  EXPECT_EQ(K::ippsDivC_64fc_I({kArithNaN, 0}, w, 1), ippStsDivByZeroErr);
  EXPECT_EQ(w[0].re, 1.0);
}

// --------------------------------------------- values against references

class ComplexValues : public ::testing::Test {
 protected:
  // The first 257 entries are random, and the special values follow them at the end.
  std::vector<Ipp64fc> a, b;
  void SetUp() override {
    // The fixed seed makes every run use the same values, so a reported index can be reproduced.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> u(-10, 10);
    for (int i = 0; i < 257; ++i) {
      a.push_back({u(rng), u(rng)});
      b.push_back({u(rng), u(rng)});
    }
    // Axis and sign cases of the square root and the phase.
    const Ipp64fc special[] = {{0, 0}, {0, 2}, {0, -2}, {-4, 0}, {4, 0}, {-3, 4}, {-3, -4}, {1e-100, -1e-100}};
    // Each special value is paired with b = 1 + 1i, so dividing by b stays defined for it.
    for (auto s : special) a.push_back(s), b.push_back({1, 1});
  }
  int n() const { return static_cast<int>(a.size()); }
  // Widens a kernel value to long double, the precision the references use.
  static CLD c(const Ipp64fc& x) { return {x.re, x.im}; }
  // The tolerance is relative to |want|, with a floor of 1e-300. A zero reference therefore allows
  // only an error of about relTol * 1e-300, which in practice means an exact zero.
  static void near(double got, LD want, LD relTol, const char* what, int i) {
    const LD tol = relTol * std::max<LD>(fabsl(want), 1e-300L);
    EXPECT_LE(fabsl(got - want), tol) << what << " at " << i << ": " << got << " vs " << static_cast<double>(want);
  }
};

// Each check compares every part separately against the long double result, with looser tolerances
// for the quotients than for the products.
TEST_F(ComplexValues, ProductsQuotientsAndConstantsMatchLongDouble) {
  // d starts as a copy of a, so the in-place product gives a[i] * b[i].
  std::vector<Ipp64fc> d(a);
  ASSERT_EQ(K::ippsMul_64fc_I(b.data(), d.data(), n()), ippStsNoErr);
  for (int i = 0; i < n(); ++i) {
    const CLD w = c(a[i]) * c(b[i]);
    near(d[i].re, w.real(), 1e-15L, "mul re", i);
    near(d[i].im, w.imag(), 1e-15L, "mul im", i);
  }
  // d is reset to a before each in-place call, because the previous call overwrote it.
  d = a;
  ASSERT_EQ(K::ippsDiv_64fc_I(b.data(), d.data(), n()), ippStsNoErr);
  for (int i = 0; i < n(); ++i) {
    const CLD w = c(a[i]) / c(b[i]);
    near(d[i].re, w.real(), 1e-14L, "div re", i);
    near(d[i].im, w.imag(), 1e-14L, "div im", i);
  }
  const Ipp64fc k{0.75, -2.5};
  ASSERT_EQ(K::ippsMulC_64fc(a.data(), k, d.data(), n()), ippStsNoErr);
  for (int i = 0; i < n(); ++i) near(d[i].im, (c(a[i]) * c(k)).imag(), 1e-15L, "mulc im", i);
  ASSERT_EQ(K::ippsDivC_64fc(a.data(), k, d.data(), n()), ippStsNoErr);
  for (int i = 0; i < n(); ++i) {
    const CLD w = c(a[i]) / c(k);
    near(d[i].re, w.real(), 1e-14L, "divc re", i);
    near(d[i].im, w.imag(), 1e-14L, "divc im", i);
  }
  // SubCRev computes the constant minus each element; one element is checked exactly, since one
  // subtraction rounds the same in double.
  ASSERT_EQ(K::ippsSubCRev_64fc(a.data(), k, d.data(), n()), ippStsNoErr);
  EXPECT_EQ(d[3].re, k.re - a[3].re);
  d = a;
  // Add then Sub in place on the same d: the sum's imaginary part must match exactly, and the
  // subtraction is only required to succeed.
  ASSERT_EQ(K::ippsAdd_64fc_I(b.data(), d.data(), n()), ippStsNoErr);
  EXPECT_EQ(d[5].im, a[5].im + b[5].im);
  ASSERT_EQ(K::ippsSub_64fc_I(b.data(), d.data(), n()), ippStsNoErr);
}

// The complex product by a constant as its formula reads, in long double:
// re = v.re x.re - v.im x.im, im = v.im x.re + v.re x.im, each rounded once
// to double.
Ipp64fc ProductReference(Ipp64fc v, Ipp64fc x) {
  // The first product is widened to long double and the other factor is promoted with it, so both
  // products and the difference are done in extended precision before the single rounding.
  const LD re = static_cast<LD>(v.re) * x.re - static_cast<LD>(v.im) * x.im;
  const LD im = static_cast<LD>(v.im) * x.re + static_cast<LD>(v.re) * x.im;
  return {static_cast<double>(re), static_cast<double>(im)};
}

// Real and complex constants (imaginary parts +0 and -0 among them) times
// every pair of parts from a table of signed zeros, denormals, the ends of
// the range, infinities and NaNs, then full-width values whose extended
// products round differently when rounded again; bit for bit against the
// formula, out of place and in place.  Division by a constant multiplies by
// v* / |v|^2 formed in long double.
TEST(ComplexConstants, ProductsAndQuotientsMatchTheFormulaBitForBit) {
  // Twenty values covering signed zeros, subnormals, the smallest normal, range ends, infinities,
  // NaNs and ordinary numbers; every pair of them forms one complex test input, 400 in all.
  const double parts[] = {0.0,      -0.0,     5e-324,   -5e-324, 2.2250738585072014e-308, -1e-310, DBL_MAX,
                          -DBL_MAX, 1e300,    -1e-300,  kArithInf,    -kArithInf,                   kArithNaN,    -kArithNaN,
                          1.0,      -3.5,     std::numbers::pi,     1.0 / 3, 0.1,                     -12345.678};
  std::vector<Ipp64fc> x;
  for (double re : parts)
    for (double im : parts) x.push_back({re, im});
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Real parts are random in [-1, 1) scaled by 2 to a power from -20 to 19, and imaginary parts
  // reach about ±8.4e6.
  for (int i = 0; i < 3000; ++i) x.push_back({std::ldexp(u(rng), int(rng() % 40) - 20), u(rng) * 8388607.0});
  for (int i = 0; i < 2 * 64; ++i) x.push_back({u(rng), u(rng)});  // two runs of ordinary values at the end
  // In total 400 table pairs, 3000 scaled values and 128 ordinary ones.
  const int n = static_cast<int>(x.size());
  // Constants with +0 and -0 imaginary parts, 1, tiny and huge values, zero, infinity, NaN and
  // general complex numbers.
  const Ipp64fc constants[] = {{std::numbers::sqrt2, 0.0},    {std::numbers::sqrt2, -0.0}, {1.0, 0.0},       {1.0, -0.0},
                               {-0.75, 0.0},      {1e-300, -0.0},  {1e300, 0.0},     {DBL_MAX, 0.0},
                               {5e-324, 0.0},     {1.0 / 8388607.5, 0.0}, {0.0, 0.0}, {-0.0, -0.0},
                               {kArithInf, 0.0},       {kArithNaN, 0.0},     {2.0, 3.0},       {0.5, -1e-20}};
  // Both forms against the long-double product by AFactor, bit for bit.
  const auto expect = [&](const char* AWhat, const Ipp64fc& AFactor, const std::vector<Ipp64fc>& AOut,
                          const std::vector<Ipp64fc>& AInPlace) {
    // Both the out-of-place and the in-place result must equal the reference bit for bit, which
    // also makes each matching NaN pattern count.
    for (int i = 0; i < n; ++i) {
      const Ipp64fc want = ProductReference(AFactor, x[i]);
      ASSERT_EQ(arithBits(AOut[i].re), arithBits(want.re)) << AWhat << " re " << i << ": " << x[i].re << " " << x[i].im;
      ASSERT_EQ(arithBits(AOut[i].im), arithBits(want.im)) << AWhat << " im " << i << ": " << x[i].re << " " << x[i].im;
      ASSERT_EQ(arithBits(AInPlace[i].re), arithBits(want.re)) << AWhat << " in place re " << i;
      ASSERT_EQ(arithBits(AInPlace[i].im), arithBits(want.im)) << AWhat << " in place im " << i;
    }
  };
  for (const Ipp64fc& v : constants) {
    SCOPED_TRACE(testing::Message() << v.re << " " << v.im << "i");
    // out is overwritten and in starts as a copy of x, because the in-place call consumes its
    // input.
    std::vector<Ipp64fc> out(x.size()), in = x;
    ASSERT_EQ(K::ippsMulC_64fc(x.data(), v, out.data(), n), ippStsNoErr);
    ASSERT_EQ(K::ippsMulC_64fc_I(v, in.data(), n), ippStsNoErr);
    expect("mul", v, out, in);
    // An ASSERT inside the lambda only leaves the lambda, so the test checks for a fatal failure
    // here and stops.
    if (HasFatalFailure()) return;
    // |v|^2 in long double; for an infinite part it is infinite, not NaN, so such constants still
    // reach the division checks.
    const LD d = static_cast<LD>(v.re) * v.re + static_cast<LD>(v.im) * v.im;
    // A zero or NaN |v|^2 is skipped, because DivC refuses those constants with an error.
    if (d == 0 || std::isnan(d)) continue;  // refused (a test above)
    const LD r = 1 / d;
    // The expected multiplier is conj(v) / |v|^2, each part rounded to double, and the quotient
    // must equal the product by it through the same reference formula.
    const Ipp64fc m{static_cast<double>(v.re * r), static_cast<double>(-v.im * r)};
    in = x;
    ASSERT_EQ(K::ippsDivC_64fc(x.data(), v, out.data(), n), ippStsNoErr);
    ASSERT_EQ(K::ippsDivC_64fc_I(v, in.data(), n), ippStsNoErr);
    expect("div", m, out, in);
    if (HasFatalFailure()) return;
  }
}

// Each kernel is checked against long double hypot, atan2, the sum of squares, the square and the
// principal square root, within relative tolerances of a few ulps.
TEST_F(ComplexValues, MagnitudePhasePowerSquareAndRootMatchLongDouble) {
  std::vector<double> m(n()), p(n()), ps(n());
  std::vector<Ipp64fc> sq(n()), rt(n());
  ASSERT_EQ(K::ippsMagnitude_64fc(a.data(), m.data(), n()), ippStsNoErr);
  ASSERT_EQ(K::ippsPhase_64fc(a.data(), p.data(), n()), ippStsNoErr);
  ASSERT_EQ(K::ippsPowerSpectr_64fc(a.data(), ps.data(), n()), ippStsNoErr);
  ASSERT_EQ(K::ippsSqr_64fc(a.data(), sq.data(), n()), ippStsNoErr);
  ASSERT_EQ(K::ippsSqrt_64fc(a.data(), rt.data(), n()), ippStsNoErr);
  for (int i = 0; i < n(); ++i) {
    near(m[i], hypotl(a[i].re, a[i].im), 3e-16L, "magnitude", i);
    near(p[i], atan2l(a[i].im, a[i].re), 3e-16L, "phase", i);
    near(ps[i], LD(a[i].re) * a[i].re + LD(a[i].im) * a[i].im, 2e-16L, "power", i);
    const CLD s = c(a[i]) * c(a[i]);
    near(sq[i].re, s.real(), 1e-14L, "sqr re", i);
    near(sq[i].im, s.imag(), 1e-15L, "sqr im", i);
    // std::sqrt of a complex number gives the principal root, with a nonnegative real part; the
    // axis and sign cases in the fixture test that branch.
    const CLD r = std::sqrt(c(a[i]));
    near(rt[i].re, r.real(), 1e-15L, "sqrt re", i);
    near(rt[i].im, r.imag(), 1e-15L, "sqrt im", i);
  }
  // In place forms agree with the out-of-place ones.
  std::vector<Ipp64fc> v(a);
  ASSERT_EQ(K::ippsSqrt_64fc_I(v.data(), n()), ippStsNoErr);
  // The in-place forms must match the out-of-place ones byte for byte, not just within a
  // tolerance.
  EXPECT_EQ(std::memcmp(v.data(), rt.data(), v.size() * sizeof(Ipp64fc)), 0);
  v = a;
  ASSERT_EQ(K::ippsSqr_64fc_I(v.data(), n()), ippStsNoErr);
  EXPECT_EQ(std::memcmp(v.data(), sq.data(), v.size() * sizeof(Ipp64fc)), 0);
  // Magnitude overflows above about 1.34e154 (the sum of squares is a double).
  const Ipp64fc big[1] = {{1e155, 0}};
  double mb[1];
  ASSERT_EQ(K::ippsMagnitude_64fc(big, mb, 1), ippStsNoErr);
  EXPECT_EQ(mb[0], kArithInf);
  // Parts are bit copies.
  const Ipp64fc parts[1] = {{std::bit_cast<double>(0x7FF8000000000042ull), -0.0}};
  double re[1], im[1];
  ASSERT_EQ(K::ippsReal_64fc(parts, re, 1), ippStsNoErr);
  ASSERT_EQ(K::ippsImag_64fc(parts, im, 1), ippStsNoErr);
  EXPECT_EQ(arithBits(re[0]), 0x7FF8000000000042ull);
  EXPECT_EQ(arithBits(im[0]), arithBits(-0.0));
}

// Each reference is a single IEEE operation in double, so the kernels must match it exactly.
TEST(ArithRealValues, ElementwiseOpsMatchDirectArithmetic) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-100, 100);
  const int n = 103;
  std::vector<double> a(n), b(n), d(n);
  for (int i = 0; i < n; ++i) a[i] = u(rng), b[i] = u(rng);
  // Each entry pairs a kernel call writing d with a reference; the unary and constant references
  // ignore their second argument.
  struct Op {
    const char* name;
    std::function<IppStatus()> run;
    std::function<double(double, double)> ref;
  } ops[] = {
      {"Add", [&] { return K::ippsAdd_64f(a.data(), b.data(), d.data(), n); }, [](double x, double y) { return x + y; }},
      {"Mul", [&] { return K::ippsMul_64f(a.data(), b.data(), d.data(), n); }, [](double x, double y) { return x * y; }},
      {"AddC", [&] { return K::ippsAddC_64f(a.data(), 1.25, d.data(), n); }, [](double x, double) { return x + 1.25; }},
      {"SubC", [&] { return K::ippsSubC_64f(a.data(), 1.25, d.data(), n); }, [](double x, double) { return x - 1.25; }},
      {"SubCRev", [&] { return K::ippsSubCRev_64f(a.data(), 1.25, d.data(), n); },
       [](double x, double) { return 1.25 - x; }},
      {"MulC", [&] { return K::ippsMulC_64f(a.data(), -3.5, d.data(), n); }, [](double x, double) { return -3.5 * x; }},
      {"Abs", [&] { return K::ippsAbs_64f(a.data(), d.data(), n); }, [](double x, double) { return std::fabs(x); }},
      {"Sqr", [&] { return K::ippsSqr_64f(a.data(), d.data(), n); }, [](double x, double) { return x * x; }},
  };
  for (const auto& op : ops) {
    ASSERT_EQ(op.run(), ippStsNoErr) << op.name;
    for (int i = 0; i < n; ++i) ASSERT_EQ(d[i], op.ref(a[i], b[i])) << op.name << " " << i;
  }
  // In place forms: srcDst op src.
  std::vector<double> v(a);
  // Subtract, add, multiply and divide by b in turn should bring v back near a, within a relative
  // 1e-12 plus an absolute 1e-12.
  ASSERT_EQ(K::ippsSub_64f_I(b.data(), v.data(), n), ippStsNoErr);
  for (int i = 0; i < n; ++i) ASSERT_EQ(v[i], a[i] - b[i]);
  ASSERT_EQ(K::ippsAdd_64f_I(b.data(), v.data(), n), ippStsNoErr);
  ASSERT_EQ(K::ippsMul_64f_I(b.data(), v.data(), n), ippStsNoErr);
  ASSERT_EQ(K::ippsDiv_64f_I(b.data(), v.data(), n), ippStsNoErr);
  for (int i = 0; i < n; ++i) ASSERT_NEAR(v[i], a[i], 1e-12 * std::fabs(a[i]) + 1e-12);
  // The float vectors are a and b converted to float, and Mul_32f must equal the plain float
  // product exactly.
  std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end()), fd(n);
  ASSERT_EQ(K::ippsMul_32f(fa.data(), fb.data(), fd.data(), n), ippStsNoErr);
  for (int i = 0; i < n; ++i) ASSERT_EQ(fd[i], fa[i] * fb[i]);
}

// ---------------------------------------------------------- direct routines

TEST(DirectRoutines, IntegerDivisionNeverTraps) {
  // The last argument is 0 in every call here. With divisor 2 the quotients truncate toward zero:
  // 7 gives 3, -7 gives -3, 5 gives 2 and -5 gives -2.
  const Ipp32s src[6] = {7, -7, INT32_MIN, 5, -5, 0};
  Ipp32s d[6];
  kv::DivC_32s(src, 2, d, 6, 0);
  const Ipp32s half[6] = {3, -3, INT32_MIN / 2, 2, -2, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d[i], half[i]);
  // Dividing by -1 negates each element, except INT32_MIN, whose negation does not fit and which
  // therefore saturates.
  kv::DivC_32s(src, -1, d, 6, 0);
  EXPECT_EQ(d[2], INT32_MAX);  // INT32_MIN / -1 saturates
  EXPECT_EQ(d[0], -7);
  Ipp32s v[6];
  std::memcpy(v, src, sizeof v);
  // A zero divisor gives INT32_MAX for positive elements, INT32_MIN for negative ones, and 0 for
  // zero.
  kv::DivC_32s_I(0, v, 6, 0);  // zero divisor: saturated by the sign
  const Ipp32s byZero[6] = {INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], byZero[i]);
  // Count 0 writes nothing, so v keeps INT32_MAX from the previous call.
  kv::DivC_32s_I(3, v, 0, 0);  // count 0 does nothing
  EXPECT_EQ(v[0], INT32_MAX);
}

// UINT64_MAX cannot be held in a double and rounds up to 2^64. 2^53 + 1 lies halfway between 2^53
// and 2^53 + 2, and the tie goes to the even 2^53.
TEST(DirectRoutines, SixtyFourBitIntegersRoundOnceToDouble) {
  const Ipp64u u[3] = {UINT64_MAX, 0, (1ull << 53) + 1};
  double d[3];
  kv::Convert_64u64f(u, d, 3);
  EXPECT_EQ(d[0], 18446744073709551616.0);
  EXPECT_EQ(d[1], 0.0);
  EXPECT_EQ(d[2], 9007199254740992.0);  // tie to even
  // INT64_MIN is exactly -2^63. -(2^53 + 3) lies halfway between -(2^53 + 2) and -(2^53 + 4); ties
  // go to the even mantissa, which gives -(2^53 + 4).
  const Ipp64s s[3] = {INT64_MIN, -((1ll << 53) + 3), 42};
  kv::Convert_64s64f(s, d, 3);
  EXPECT_EQ(d[0], -9223372036854775808.0);
  EXPECT_EQ(d[1], -9007199254740996.0);
  EXPECT_EQ(d[2], 42.0);
}

// The global kernel names resolve to the same addresses as the dispatcher's own kernels, and a
// call through a global name gives the kernel's result: 2 * 2 = 4.
TEST(ArithBinding, GlobalNamesStartBoundToTheOwnKernels) {
  EXPECT_EQ(ippsAdd_64f, &K::ippsAdd_64f);
  EXPECT_EQ(ippsMagnitude_64fc, &K::ippsMagnitude_64fc);
  const double a[2] = {1, 2};
  double d[2];
  EXPECT_EQ(ippsMulC_64f(a, 2.0, d, 2), ippStsNoErr);
  EXPECT_EQ(d[1], 4.0);
}

}  // namespace
