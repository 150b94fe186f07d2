// Kernel frame: aligned heap blocks, the caller work-buffer boundary, the
// C-runtime maths layer and the status codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "kernels/Aligned.h"
#include "kernels/LibC.h"
#include "kernels/ipps.h"

namespace {

// Converts a pointer to an integer so the tests can check alignment with a modulo and measure
// distances between addresses by subtraction.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Counts are in elements, so the typed forms multiply them by the element size. 2^29 doubles at 8
// bytes each and 2^28 complex values at 16 bytes each both come to 2^32 bytes, just past the
// 32-bit range, and each must give nullptr rather than a short block.
TEST(AlignedBlock, RefusesCountsBelowOneAndAboveThe32BitRange) {
  EXPECT_EQ(kv::alignedAlloc(0), nullptr);
  EXPECT_EQ(kv::alignedAlloc(-5), nullptr);
  EXPECT_EQ(kv::alignedAlloc(int64_t(INT32_MAX) + 1), nullptr);
  EXPECT_EQ(kv::alignedAlloc64f(0), nullptr);
  EXPECT_EQ(kv::alignedAlloc64f(-1), nullptr);
  EXPECT_EQ(kv::alignedAlloc64f(int64_t(1) << 29), nullptr);  // 2^32 bytes
  EXPECT_EQ(kv::alignedAlloc64fc(0), nullptr);
  EXPECT_EQ(kv::alignedAlloc64fc(int64_t(1) << 28), nullptr);  // 2^32 bytes
  kv::alignedFree(nullptr);                                   // ignored
}

TEST(AlignedBlock, PayloadIs32ByteAlignedWritableAndFreedThroughTheSlotBelow) {
  // The sizes fall below, at and above the 32-byte alignment and include a large block, so the
  // slack between the raw block and the payload is checked across many residues.
  for (int64_t n : {1, 7, 31, 32, 33, 1000, 65536}) {
    auto* p = static_cast<unsigned char*>(kv::alignedAlloc(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(addr(p) % 32, 0u) << n;
    // The slot just below the payload holds the raw block's address, which
    // lies below the payload by at most 31 bytes of slack plus the slot.
    void* raw;
    std::memcpy(&raw, p - sizeof(void*), sizeof raw);
    // The raw address must leave room for the pointer slot. For example, a raw block at 0x1001
    // with an 8-byte slot puts the payload at 0x1020, 31 bytes of slack plus the slot, which is
    // the largest distance the next check allows.
    EXPECT_LE(addr(raw), addr(p) - sizeof(void*));
    EXPECT_LE(addr(p) - addr(raw), 31 + sizeof(void*));
    std::memset(p, 0x5A, static_cast<size_t>(n));  // whole payload usable (ASan checks)
    kv::alignedFree(p);
  }
  double* d = kv::alignedAlloc64f(5);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(addr(d) % 32, 0u);
  // Writes every one of the five doubles, so a block sized in bytes instead of elements would be
  // caught by the memory checker.
  for (int i = 0; i < 5; ++i) d[i] = i;
  kv::alignedFree(d);
  auto* c = static_cast<Ipp64fc*>(kv::alignedAlloc64fc(3));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(addr(c) % 32, 0u);
  // Each complex element is written in full, both parts, so the 16-byte element size is exercised.
  for (int i = 0; i < 3; ++i) c[i] = {1.0 * i, -1.0 * i};
  kv::alignedFree(c);
}

TEST(WorkBuffer, UsedFromItsFirst16ByteBoundary) {
  alignas(16) unsigned char buf[64];
  for (int off = 0; off < 16; ++off) {
    // The pointer is rounded up to the next 16-byte boundary. An aligned pointer stays where it
    // is, while offsets 1 to 15 all land on buf + 16. At offset 5, that skips 11 bytes of the
    // caller's buffer.
    unsigned char* w = kv::alignWork16(buf + off);
    EXPECT_EQ(addr(w) % 16, 0u);
    EXPECT_EQ(w, off == 0 ? buf : buf + 16);
  }
}

// Pairs a readable label with the computed and expected values, so a failing case names itself in
// the test output.
struct MathCase {
  const char* name;
  double got;
  double want;
};

// The cases show that the result is truncated through a 32-bit integer and then adjusted.
// floor(-0.5) truncates to 0 and steps down to -1. 2^32 + 5 keeps only its low 32 bits, giving 5,
// and 2^31 wraps to -2^31.
TEST(LibC, FloorAndCeilTruncateThroughA32BitInteger) {
  const MathCase cases[] = {
      {"floor(-0.5)", kv::libc::floor(-0.5), -1.0},
      {"floor(2.0)", kv::libc::floor(2.0), 2.0},
      {"floor(2.75)", kv::libc::floor(2.75), 2.0},
      {"floor(-3.0)", kv::libc::floor(-3.0), -3.0},
      {"floor(-2147483647.5)", kv::libc::floor(-2147483647.5), -2147483648.0},
      {"ceil(-0.5)", kv::libc::ceil(-0.5), 0.0},
      {"ceil(2.25)", kv::libc::ceil(2.25), 3.0},
      {"ceil(-2.0)", kv::libc::ceil(-2.0), -2.0},
      {"ceil(2147483646.5)", kv::libc::ceil(2147483646.5), 2147483647.0},
      // Beyond 2^31 only the low 32 bits of the truncation survive.
      {"floor(2^32 + 5)", kv::libc::floor(4294967301.0), 5.0},
      {"floor(2^31)", kv::libc::floor(2147483648.0), -2147483648.0},
  };
  // EXPECT_EQ compares doubles exactly. Because -0.0 == 0.0, the sign of a zero result such as
  // ceil(-0.5) is not checked.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(LibC, TranscendentalsMatchClosedForms) {
  const double pi = std::numbers::pi;
  const MathCase cases[] = {
      {"log(1)", kv::libc::log(1.0), 0.0},
      {"log(e)", kv::libc::log(std::numbers::e), 1.0},
      {"log(8)", kv::libc::log(8.0), 3 * std::numbers::ln2},
      {"atan2(1,0)", kv::libc::atan2(1.0, 0.0), pi / 2},
      {"atan2(0,-1)", kv::libc::atan2(0.0, -1.0), pi},
      {"atan2(-1,0)", kv::libc::atan2(-1.0, 0.0), -pi / 2},
      {"sin(pi/6)", kv::libc::sin(pi / 6), 0.5},
      {"cos(pi/3)", kv::libc::cos(pi / 3), 0.5},
      {"sqrt(2)", kv::libc::sqrt(2.0), std::numbers::sqrt2},
      {"exp(1)", kv::libc::exp(1.0), std::numbers::e},
      {"exp(ln 2)", kv::libc::exp(std::numbers::ln2), 2.0},
  };
  // The relative bound of 4.5e-16 is about two units in the last place at 1.0. The 1e-300 term
  // keeps the bound above zero when the expected value is 0, as for log(1).
  for (const auto& c : cases) EXPECT_NEAR(c.got, c.want, 4.5e-16 * std::fabs(c.want) + 1e-300) << c.name;
  // A coarse independent check: 3 ln 2 is 2.07944 to five decimals, so this still holds even if
  // the std::numbers constants were wrong.
  EXPECT_NEAR(kv::libc::log(8.0), 2.0794, 1e-4);
}

TEST(StatusCodes, CarryIppValues) {
  // Each status constant is compared with a fixed integer. Negative values are errors, and
  // positive ones such as ippStsDivByZero are warnings that the division tests get back while the
  // output is still written.
  const std::pair<int, int> codes[] = {
      {ippStsNoErr, 0},          {ippStsSqrtNegArg, 3},       {ippStsDivByZero, 6},
      {ippStsLnZeroArg, 7},      {ippStsLnNegArg, 8},         {ippStsSizeErr, -6},
      {ippStsNullPtrErr, -8},    {ippStsMemAllocErr, -9},     {ippStsDivByZeroErr, -10},
      {ippStsStepErr, -14},      {ippStsFftOrderErr, -15},    {ippStsFftFlagErr, -16},
      {ippStsContextMatchErr, -17}, {ippStsThresholdErr, -18}, {ippStsThreshNegLevelErr, -19},
      {ippStsIIROrderErr, -25},  {ippStsFIRLenErr, -26},      {ippStsShiftErr, -32},
      {ippStsJaehneErr, -38},    {ippStsHugeWinErr, -39},     {ippStsTrnglAsymErr, -40},
      {ippStsTrnglPhaseErr, -41}, {ippStsTrnglFreqErr, -42},  {ippStsTrnglMagnErr, -43},
      {ippStsTonePhaseErr, -44}, {ippStsToneFreqErr, -45},    {ippStsToneMagnErr, -46},
  };
  for (auto [got, want] : codes) EXPECT_EQ(got, want);
}

}  // namespace
